#!/usr/bin/python3
"""Prints where the running Mirel draws a control, as a screen reader gets
it over AT-SPI on the session bus's accessibility bus: "x y width height" in
screen pixels of every showing accessible object with that name, one per
line (an alert may hold a button of the same name). Exits 1 while there is
none (Mirel not registered yet, or the control not showing).

    accessible_place.py NAME [WINDOW_TITLE]   only inside that window
"""
import sys

from gi.repository import Gio, GLib

SHOWING = 1 << 25  # ATSPI_STATE_SHOWING in the first word of the state set
SCREEN = 0  # ATSPI_COORD_TYPE_SCREEN
TIMEOUT_MS = 3000


def call(bus, name, path, interface, method, args, reply):
    return bus.call_sync(name, path, interface, method, args, GLib.VariantType(reply), Gio.DBusCallFlags.NONE,
                         TIMEOUT_MS, None).unpack()


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    wanted = sys.argv[1]
    only = sys.argv[2] if len(sys.argv) > 2 else None
    session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    address = call(session, 'org.a11y.Bus', '/org/a11y/bus', 'org.a11y.Bus', 'GetAddress', None, '(s)')[0]
    bus = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)

    def children(name, path):
        return call(bus, name, path, 'org.a11y.atspi.Accessible', 'GetChildren', None, '(a(so))')[0]

    def text(name, path):
        return call(bus, name, path, 'org.freedesktop.DBus.Properties', 'Get',
                    GLib.Variant('(ss)', ('org.a11y.atspi.Accessible', 'Name')), '(v)')[0]

    def showing(name, path):
        states = call(bus, name, path, 'org.a11y.atspi.Accessible', 'GetState', None, '(au)')[0]
        return bool(states) and bool(states[0] & SHOWING)

    def find(name, path, out):
        if not showing(name, path):
            return
        if text(name, path) == wanted:
            place = call(bus, name, path, 'org.a11y.atspi.Component', 'GetExtents', GLib.Variant('(u)', (SCREEN,)),
                         '((iiii))')[0]
            if place[2] > 0 and place[3] > 0:
                out.append(place)
            return
        for child in children(name, path):
            find(*child, out)

    places = []
    for app in children('org.a11y.atspi.Registry', '/org/a11y/atspi/accessible/root'):
        # The registry may still list an application that has just ended
        # (an earlier run's): it no longer answers.
        try:
            if text(*app) != 'Mirel':
                continue
            for window in children(*app):
                if only is None or text(*window) == only:
                    find(*window, places)
        except GLib.Error:
            continue
    for place in places:
        print(*place)
    return 0 if places else 1


if __name__ == '__main__':
    try:
        sys.exit(main())
    except GLib.Error as e:
        print('accessible_place.py:', e.message, file=sys.stderr)
        sys.exit(1)
