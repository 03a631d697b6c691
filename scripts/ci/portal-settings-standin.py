#!/usr/bin/python3
"""A stand-in for the XDG desktop portal's Settings interface on the session
bus, for tests: org.freedesktop.appearance color-scheme, nothing else.

    portal-settings-standin.py [--scheme dark|light|none]

Owns org.freedesktop.portal.Desktop at /org/freedesktop/portal/desktop with
org.freedesktop.portal.Settings (ReadAll, Read, ReadOne, SettingChanged).
A test changes the scheme through the extra method
com.velkor.mirel.PortalStandIn.SetColorScheme(u), which emits
SettingChanged as a real portal does:

    gdbus call --session --dest org.freedesktop.portal.Desktop \
      --object-path /org/freedesktop/portal/desktop \
      --method com.velkor.mirel.PortalStandIn.SetColorScheme 2
"""
import argparse
import signal
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
NAMESPACE = "org.freedesktop.appearance"
KEY = "color-scheme"
SCHEMES = {"none": 0, "dark": 1, "light": 2}

XML = """
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadAll">
      <arg type="as" name="namespaces" direction="in"/>
      <arg type="a{sa{sv}}" name="value" direction="out"/>
    </method>
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="ReadOne">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/>
      <arg type="s" name="key"/>
      <arg type="v" name="value"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="com.velkor.mirel.PortalStandIn">
    <method name="SetColorScheme">
      <arg type="u" name="scheme" direction="in"/>
    </method>
  </interface>
</node>
"""


class StandIn:
    def __init__(self, scheme):
        self.scheme = scheme
        self.connection = None

    def call(self, connection, sender, path, interface, method, params, invocation):
        if method == "SetColorScheme":
            (value,) = params.unpack()
            if value > 2:
                invocation.return_dbus_error("org.freedesktop.DBus.Error.InvalidArgs", "scheme is 0, 1 or 2")
                return
            self.scheme = value
            connection.emit_signal(None, PATH, "org.freedesktop.portal.Settings", "SettingChanged",
                                   GLib.Variant("(ssv)", (NAMESPACE, KEY, GLib.Variant("u", value))))
            invocation.return_value(None)
            return
        if method == "ReadAll":
            (namespaces,) = params.unpack()
            wanted = not namespaces or any(NAMESPACE.startswith(n.rstrip("*")) for n in namespaces)
            out = {NAMESPACE: {KEY: GLib.Variant("u", self.scheme)}} if wanted else {}
            invocation.return_value(GLib.Variant("(a{sa{sv}})", (out,)))
            return
        namespace, key = params.unpack()
        if (namespace, key) != (NAMESPACE, KEY):
            invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "Requested setting not found")
            return
        value = GLib.Variant("u", self.scheme)
        # Read wraps the value once more than ReadOne (the portal's old form).
        if method == "Read":
            value = GLib.Variant("v", value)
        invocation.return_value(GLib.Variant("(v)", (value,)))

    def get_property(self, connection, sender, path, interface, name):
        return GLib.Variant("u", 2) if name == "version" else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scheme", choices=sorted(SCHEMES), default="dark")
    args = parser.parse_args()
    standin = StandIn(SCHEMES[args.scheme])
    loop = GLib.MainLoop()
    info = Gio.DBusNodeInfo.new_for_xml(XML)
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    for iface in info.interfaces:
        bus.register_object(PATH, iface, standin.call, standin.get_property, None)

    def lost(*_):
        print("portal-settings-standin: lost or could not own " + NAME, file=sys.stderr)
        loop.quit()

    Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.DO_NOT_QUEUE,
                                   lambda *_: print("portal-settings-standin: ready", flush=True), lost)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, loop.quit)
    loop.run()


if __name__ == "__main__":
    main()
