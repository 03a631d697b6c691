"""Reads the running applications' accessible trees the way a screen reader
does: over AT-SPI on the session bus's accessibility bus. Shared by the
accessible_*.py scripts next to this file."""
from gi.repository import Gio, GLib

SHOWING = 1 << 25  # ATSPI_STATE_SHOWING in the first word of the state set
SCREEN = 0  # ATSPI_COORD_TYPE_SCREEN
TIMEOUT_MS = 3000


def call(bus, name, path, interface, method, args, reply):
    return bus.call_sync(name, path, interface, method, args, GLib.VariantType(reply), Gio.DBusCallFlags.NONE,
                         TIMEOUT_MS, None).unpack()


class Tree:
    """One connection to the accessibility bus; objects are (name, path) pairs."""

    def __init__(self):
        session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        address = call(session, 'org.a11y.Bus', '/org/a11y/bus', 'org.a11y.Bus', 'GetAddress', None, '(s)')[0]
        self.bus = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)

    def applications(self):
        return self.children('org.a11y.atspi.Registry', '/org/a11y/atspi/accessible/root')

    def children(self, name, path):
        return call(self.bus, name, path, 'org.a11y.atspi.Accessible', 'GetChildren', None, '(a(so))')[0]

    def text(self, name, path):
        return call(self.bus, name, path, 'org.freedesktop.DBus.Properties', 'Get',
                    GLib.Variant('(ss)', ('org.a11y.atspi.Accessible', 'Name')), '(v)')[0]

    def showing(self, name, path):
        states = call(self.bus, name, path, 'org.a11y.atspi.Accessible', 'GetState', None, '(au)')[0]
        return bool(states) and bool(states[0] & SHOWING)

    def extents(self, name, path):
        """(x, y, width, height) in screen pixels."""
        return call(self.bus, name, path, 'org.a11y.atspi.Component', 'GetExtents', GLib.Variant('(u)', (SCREEN,)),
                    '((iiii))')[0]
