#!/usr/bin/python3
"""Prints the texts a screen reader gets from the running Mirel's windows:
the name of every showing accessible object, one per line, read over AT-SPI
on the session bus's accessibility bus. Exits 1 while Mirel has not
registered there yet.

    accessible_texts.py [WINDOW_TITLE]   only that window's texts
"""
import sys

from gi.repository import Gio, GLib

SHOWING = 1 << 25  # ATSPI_STATE_SHOWING in the first word of the state set
TIMEOUT_MS = 3000


def call(bus, name, path, interface, method, args, reply):
    return bus.call_sync(name, path, interface, method, args, GLib.VariantType(reply), Gio.DBusCallFlags.NONE,
                         TIMEOUT_MS, None).unpack()


def main():
    only = sys.argv[1] if len(sys.argv) > 1 else None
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

    def walk(name, path, out):
        if not showing(name, path):
            return
        label = text(name, path)
        if label:
            out.append(label)
        for child in children(name, path):
            walk(*child, out)

    found = False
    for app in children('org.a11y.atspi.Registry', '/org/a11y/atspi/accessible/root'):
        if text(*app) != 'Mirel':
            continue
        found = True
        for window in children(*app):
            if only is not None and text(*window) != only:
                continue
            out = []
            walk(*window, out)
            for line in out:
                print(line.replace('\n', ' '))
    return 0 if found else 1


if __name__ == '__main__':
    try:
        sys.exit(main())
    except GLib.Error as e:
        print('accessible_texts.py:', e.message, file=sys.stderr)
        sys.exit(1)
