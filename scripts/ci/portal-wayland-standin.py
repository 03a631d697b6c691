#!/usr/bin/python3
"""A stand-in for the XDG desktop portal on the Wayland test bed's bus, for
tests: ScreenCast, Screenshot, GlobalShortcuts and RemoteDesktop, each call
recorded.

    portal-wayland-standin.py [--screen-source PATH --output NAME]
        [--without INTERFACE ...] [--refuse ScreenCast|RemoteDesktop|GlobalShortcuts ...]
        [--trigger ID=DESCRIPTION ...]

Owns org.freedesktop.portal.Desktop at /org/freedesktop/portal/desktop.
- ScreenCast: Start runs the screen source (a PipeWire video stream of the
  compositor's output, taken through wlr-screencopy) and answers with its
  node; OpenPipeWireRemote hands out a connection to this run's PipeWire.
  Each Start gives a new restore token.
- Screenshot: non-interactive pictures through grim.
- GlobalShortcuts: binds what it is asked to, each with its preferred
  trigger as the trigger the desktop settled on, or the one --trigger names
  for its id (as a user who changed it); a test presses and releases a
  bound shortcut with com.velkor.mirel.PortalStandIn.Press(s) and Release(s),
  which emit Activated and Deactivated.
- RemoteDesktop: a keyboard; the keys sent are recorded.
com.velkor.mirel.PortalStandIn.Calls() returns every call so far as JSON
lines ("interface.method" and its arguments). An interface named with
--without is not served (its version property is missing); one named with
--refuse answers Start (BindShortcuts) as a user who said no. Without
--screen-source a screen cast fails.
"""
import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

from gi.repository import Gio, GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"

INTERFACES = {
    "ScreenCast": """
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectSources"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="OpenPipeWireRemote"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="h" direction="out"/></method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>""",
    "Screenshot": """
  <interface name="org.freedesktop.portal.Screenshot">
    <method name="Screenshot"><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <property name="version" type="u" access="read"/>
  </interface>""",
    "GlobalShortcuts": """
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="BindShortcuts"><arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="ListShortcuts"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <signal name="Activated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
    <signal name="Deactivated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
    <signal name="ShortcutsChanged"><arg type="o"/><arg type="a(sa{sv})"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>""",
    "RemoteDesktop": """
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="NotifyKeyboardKeycode"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <method name="NotifyKeyboardKeysym"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>""",
}

CONTROL = """
  <interface name="com.velkor.mirel.PortalStandIn">
    <method name="Calls"><arg type="s" direction="out"/></method>
    <method name="Press"><arg type="s" direction="in"/></method>
    <method name="Release"><arg type="s" direction="in"/></method>
  </interface>"""

SESSION_XML = """
<node>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
    <signal name="Closed"><arg type="a{sv}"/></signal>
  </interface>
</node>"""

VERSIONS = {"ScreenCast": 4, "Screenshot": 2, "GlobalShortcuts": 1, "RemoteDesktop": 2}


def plain(value):
    """A GVariant's value as JSON can hold it."""
    if isinstance(value, GLib.Variant):
        value = value.unpack()
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value


class Portal:
    def __init__(self, args, bus, loop):
        self.args = args
        self.bus = bus
        self.loop = loop
        self.served = [n for n in INTERFACES if n not in args.without]
        self.triggers = dict(t.split("=", 1) for t in args.trigger)
        self.calls = []
        self.sessions = {}  # handle -> {"kind", "registration", "source", "shortcuts"}
        self.tokens = 0
        self.folder = tempfile.mkdtemp(prefix="portal-standin.")
        xml = "<node>" + "".join(INTERFACES[n] for n in self.served) + CONTROL + "</node>"
        self.node = Gio.DBusNodeInfo.new_for_xml(xml)
        self.session_node = Gio.DBusNodeInfo.new_for_xml(SESSION_XML)
        for interface in self.node.interfaces:
            bus.register_object(PATH, interface, self.on_call, self.on_property, None)

    # --- helpers ---------------------------------------------------------------
    def record(self, interface, method, params):
        self.calls.append({"call": f"{interface}.{method}", "args": plain(params)})

    def request_path(self, sender, options):
        token = options.get("handle_token", f"t{len(self.calls)}")
        return f"{PATH}/request/{sender[1:].replace('.', '_')}/{token}"

    def respond(self, destination, path, code, results):
        def emit():
            self.bus.emit_signal(destination, path, "org.freedesktop.portal.Request", "Response",
                                 GLib.Variant("(ua{sv})", (code, results)))
            return False
        GLib.idle_add(emit)

    def new_session(self, sender, options, kind):
        token = options.get("session_handle_token", f"s{len(self.sessions)}")
        handle = f"{PATH}/session/{sender[1:].replace('.', '_')}/{token}"
        registration = self.bus.register_object(handle, self.session_node.interfaces[0],
                                                self.on_session_call, None, None)
        self.sessions[handle] = {"kind": kind, "registration": registration, "source": None,
                                 "shortcuts": [], "sender": sender}
        return handle

    def close_session(self, handle):
        session = self.sessions.pop(handle, None)
        if not session:
            return
        self.bus.unregister_object(session["registration"])
        source = session["source"]
        if source and source.poll() is None:
            source.terminate()
            try:
                source.wait(5)
            except subprocess.TimeoutExpired:
                source.kill()

    def next_token(self):
        self.tokens += 1
        return f"standin-token-{self.tokens}"

    # --- D-Bus ------------------------------------------------------------------------
    def on_session_call(self, conn, sender, path, interface, method, params, invocation):
        self.record(interface, method, [path])
        self.close_session(path)
        invocation.return_value(None)

    def on_property(self, conn, sender, path, interface, prop):
        short = interface.rsplit(".", 1)[-1]
        if prop == "version":
            return GLib.Variant("u", VERSIONS[short])
        if prop == "AvailableSourceTypes":
            return GLib.Variant("u", 1)
        if prop == "AvailableCursorModes":
            return GLib.Variant("u", 3)
        if prop == "AvailableDeviceTypes":
            return GLib.Variant("u", 1)
        return None

    def on_call(self, conn, sender, path, interface, method, params, invocation):
        short = interface.rsplit(".", 1)[-1]
        if short != "PortalStandIn":
            self.record(interface, method, params)
        handler = getattr(self, f"{short}_{method}", None)
        if handler is None:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)
            return
        try:
            handler(sender, params.unpack(), invocation)
        except Exception as e:  # a broken stand-in must say so, not hang the test
            print(f"portal-wayland-standin: {interface}.{method}: {e!r}", file=sys.stderr, flush=True)
            invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", str(e))

    # --- ScreenCast -------------------------------------------------------------------
    def ScreenCast_CreateSession(self, sender, args, invocation):
        (options,) = args
        request = self.request_path(sender, options)
        handle = self.new_session(sender, options, "ScreenCast")
        invocation.return_value(GLib.Variant("(o)", (request,)))
        self.respond(sender, request, 0, {"session_handle": GLib.Variant("s", handle)})

    def ScreenCast_SelectSources(self, sender, args, invocation):
        handle, options = args
        request = self.request_path(sender, options)
        invocation.return_value(GLib.Variant("(o)", (request,)))
        self.respond(sender, request, 0 if handle in self.sessions else 2, {})

    def ScreenCast_Start(self, sender, args, invocation):
        handle, _parent, options = args
        request = self.request_path(sender, options)
        invocation.return_value(GLib.Variant("(o)", (request,)))
        session = self.sessions.get(handle)
        if "ScreenCast" in self.args.refuse or not session:
            self.respond(sender, request, 1 if session else 2, {})
            return
        if not self.args.screen_source:
            self.respond(sender, request, 2, {})
            return
        source = subprocess.Popen([self.args.screen_source, self.args.output, str(self.args.fps)],
                                  stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        session["source"] = source
        line = source.stdout.readline().decode().strip()
        if not line.isdigit():
            self.respond(sender, request, 2, {})
            return
        size = subprocess.run(["swaymsg", "-t", "get_outputs", "-r"], capture_output=True, text=True)
        width, height = 0, 0
        for output in json.loads(size.stdout or "[]"):
            if output.get("name") == self.args.output:
                width, height = output["rect"]["width"], output["rect"]["height"]
        stream = (int(line), {"size": GLib.Variant("(ii)", (width, height)),
                              "source_type": GLib.Variant("u", 1)})
        self.respond(sender, request, 0, {
            "streams": GLib.Variant("a(ua{sv})", [stream]),
            "restore_token": GLib.Variant("s", self.next_token()),
        })

    def ScreenCast_OpenPipeWireRemote(self, sender, args, invocation):
        handle, _options = args
        if handle not in self.sessions:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.AccessDenied", "no such session")
            return
        remote = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        remote.connect(os.path.join(os.environ["XDG_RUNTIME_DIR"], "pipewire-0"))
        fds = Gio.UnixFDList.new()
        index = fds.append(remote.fileno())
        remote.close()
        invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (index,)), fds)

    # --- Screenshot ---------------------------------------------------------------------
    def Screenshot_Screenshot(self, sender, args, invocation):
        _parent, options = args
        request = self.request_path(sender, options)
        invocation.return_value(GLib.Variant("(o)", (request,)))
        file = os.path.join(self.folder, f"screenshot-{time.monotonic_ns()}.png")
        shot = subprocess.run(["grim", "-o", self.args.output, file], capture_output=True)
        if shot.returncode != 0:
            self.respond(sender, request, 2, {})
            return
        self.respond(sender, request, 0, {"uri": GLib.Variant("s", "file://" + file)})

    # --- GlobalShortcuts ----------------------------------------------------------------------
    def GlobalShortcuts_CreateSession(self, sender, args, invocation):
        (options,) = args
        request = self.request_path(sender, options)
        handle = self.new_session(sender, options, "GlobalShortcuts")
        invocation.return_value(GLib.Variant("(o)", (request,)))
        self.respond(sender, request, 0, {"session_handle": GLib.Variant("s", handle)})

    def bound(self, shortcuts):
        out = []
        for ident, props in shortcuts:
            trigger = self.triggers.get(ident, props.get("preferred_trigger", ""))
            out.append((ident, {"description": GLib.Variant("s", props.get("description", "")),
                                "trigger_description": GLib.Variant("s", trigger)}))
        return out

    def GlobalShortcuts_BindShortcuts(self, sender, args, invocation):
        handle, shortcuts, _parent, options = args
        request = self.request_path(sender, options)
        invocation.return_value(GLib.Variant("(o)", (request,)))
        session = self.sessions.get(handle)
        if not session:
            self.respond(sender, request, 2, {})
            return
        session["shortcuts"] = shortcuts
        if "GlobalShortcuts" in self.args.refuse:
            self.respond(sender, request, 1, {})
            return
        self.respond(sender, request, 0, {"shortcuts": GLib.Variant("a(sa{sv})", self.bound(shortcuts))})

    def GlobalShortcuts_ListShortcuts(self, sender, args, invocation):
        handle, options = args
        request = self.request_path(sender, options)
        invocation.return_value(GLib.Variant("(o)", (request,)))
        session = self.sessions.get(handle, {"shortcuts": []})
        self.respond(sender, request, 0, {"shortcuts": GLib.Variant("a(sa{sv})", self.bound(session["shortcuts"]))})

    # --- RemoteDesktop --------------------------------------------------------------------------
    def RemoteDesktop_CreateSession(self, sender, args, invocation):
        (options,) = args
        request = self.request_path(sender, options)
        handle = self.new_session(sender, options, "RemoteDesktop")
        invocation.return_value(GLib.Variant("(o)", (request,)))
        self.respond(sender, request, 0, {"session_handle": GLib.Variant("s", handle)})

    def RemoteDesktop_SelectDevices(self, sender, args, invocation):
        handle, options = args
        request = self.request_path(sender, options)
        invocation.return_value(GLib.Variant("(o)", (request,)))
        self.respond(sender, request, 0 if handle in self.sessions else 2, {})

    def RemoteDesktop_Start(self, sender, args, invocation):
        handle, _parent, options = args
        request = self.request_path(sender, options)
        invocation.return_value(GLib.Variant("(o)", (request,)))
        session = self.sessions.get(handle)
        if "RemoteDesktop" in self.args.refuse or not session:
            self.respond(sender, request, 1 if session else 2, {})
            return
        session["started"] = True
        self.respond(sender, request, 0, {"devices": GLib.Variant("u", 1),
                                          "restore_token": GLib.Variant("s", self.next_token())})

    def keyboard(self, args, invocation):
        handle = args[0]
        session = self.sessions.get(handle)
        if not session or not session.get("started"):
            invocation.return_dbus_error("org.freedesktop.DBus.Error.AccessDenied", "session not started")
            return
        invocation.return_value(None)

    def RemoteDesktop_NotifyKeyboardKeysym(self, sender, args, invocation):
        self.keyboard(args, invocation)

    def RemoteDesktop_NotifyKeyboardKeycode(self, sender, args, invocation):
        self.keyboard(args, invocation)

    # --- control ------------------------------------------------------------------------------
    def PortalStandIn_Calls(self, sender, args, invocation):
        invocation.return_value(GLib.Variant("(s)", ("\n".join(json.dumps(c) for c in self.calls),)))

    def shortcut_signal(self, name, ident, invocation):
        sent = 0
        for handle, session in self.sessions.items():
            if session["kind"] != "GlobalShortcuts":
                continue
            if not any(s[0] == ident for s in session["shortcuts"]):
                continue
            self.bus.emit_signal(session["sender"], PATH, "org.freedesktop.portal.GlobalShortcuts", name,
                                 GLib.Variant("(osta{sv})", (handle, ident, int(time.time() * 1000), {})))
            sent += 1
        if sent == 0:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", f"no session binds {ident}")
            return
        invocation.return_value(None)

    def PortalStandIn_Press(self, sender, args, invocation):
        self.shortcut_signal("Activated", args[0], invocation)

    def PortalStandIn_Release(self, sender, args, invocation):
        self.shortcut_signal("Deactivated", args[0], invocation)

    def stop(self):
        for handle in list(self.sessions):
            self.close_session(handle)
        for name in os.listdir(self.folder):
            os.unlink(os.path.join(self.folder, name))
        os.rmdir(self.folder)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--screen-source")
    parser.add_argument("--output", default="HEADLESS-1")
    parser.add_argument("--fps", type=int, default=30)
    parser.add_argument("--without", action="append", default=[], choices=sorted(INTERFACES))
    parser.add_argument("--refuse", action="append", default=[],
                        choices=["ScreenCast", "RemoteDesktop", "GlobalShortcuts"])
    parser.add_argument("--trigger", action="append", default=[])
    args = parser.parse_args()

    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    portal = Portal(args, bus, loop)

    def lost(*_):
        print("portal-wayland-standin: lost the name", NAME, file=sys.stderr)
        loop.quit()

    Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.NONE, None, lost)
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, lambda: (loop.quit(), False)[1])
    loop.run()
    portal.stop()


if __name__ == "__main__":
    main()
