#!/usr/bin/python3
"""A stand-in for the desktop portal's FileChooser on the session bus: owns
org.freedesktop.portal.Desktop and answers every OpenFile with the file
named on the command line, as a user who picks it in the dialog. Prints
"serving" once it owns the name; runs until killed.

    file_chooser_portal.py FILE
"""
import os
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    uri = GLib.filename_to_uri(os.path.abspath(sys.argv[1]), None)
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]

    def method(connection, sender, path, interface, name, args, invocation):
        options = args.unpack()[2]
        token = options.get('handle_token', 'request')
        caller = sender[1:].replace('.', '_')
        request = '/org/freedesktop/portal/desktop/request/%s/%s' % (caller, token)
        invocation.return_value(GLib.Variant('(o)', (request,)))

        def answer():
            results = GLib.Variant('(ua{sv})', (0, {'uris': GLib.Variant('as', [uri])}))
            connection.emit_signal(sender, request, 'org.freedesktop.portal.Request', 'Response', results)
            return False
        GLib.timeout_add(200, answer)

    def get_property(connection, sender, path, interface, name):
        return GLib.Variant('u', 3)

    bus.register_object('/org/freedesktop/portal/desktop', info, method, get_property, None)
    loop = GLib.MainLoop()

    def acquired(connection, name):
        print('serving', flush=True)

    Gio.bus_own_name_on_connection(bus, 'org.freedesktop.portal.Desktop', Gio.BusNameOwnerFlags.NONE, acquired,
                                   lambda c, n: loop.quit())
    loop.run()
    return 0


if __name__ == '__main__':
    sys.exit(main())
