#!/usr/bin/env python3
"""A desktop notification service for tests: owns org.freedesktop.Notifications on
the session bus, answers Notify with increasing ids and appends each call to the
file named by its first argument, one JSON object a line. GetCapabilities answers
the words of the file named by its second argument, read at each call ("body" when
there is no such file). Prints "ready" once it owns the name."""
import json
import sys

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>
"""

log_path = sys.argv[1]
capabilities_path = sys.argv[2] if len(sys.argv) > 2 else None
next_id = [1]


def on_call(connection, sender, path, interface, method, params, invocation):
    if method == "Notify":
        app, _replaces, icon, summary, body, _actions, hints, timeout = params.unpack()
        with open(log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps({"app": app, "icon": icon, "summary": summary, "body": body,
                                  "hints": sorted(hints.keys()), "timeout": timeout}) + "\n")
        invocation.return_value(GLib.Variant("(u)", (next_id[0],)))
        next_id[0] += 1
    elif method == "GetCapabilities":
        try:
            with open(capabilities_path, encoding="utf-8") as f:
                capabilities = f.read().split()
        except (OSError, TypeError):
            capabilities = ["body"]
        invocation.return_value(GLib.Variant("(as)", (capabilities,)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("fake", "tests", "1", "1.2")))
    else:
        invocation.return_value(None)


def on_bus(connection, name):
    info = Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0]
    connection.register_object("/org/freedesktop/Notifications", info, on_call, None, None)


def on_name(connection, name):
    print("ready", flush=True)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, lambda *a: sys.exit(1))
GLib.MainLoop().run()
