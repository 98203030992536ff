#!/usr/bin/env python3
"""A desktop portal for tests that serves only the appearance settings: owns
org.freedesktop.portal.Desktop on the session bus and answers
org.freedesktop.portal.Settings for the key "color-scheme" of the namespace
"org.freedesktop.appearance" (0 no preference, 1 dark, 2 light). Starts with the
value given as its only argument; each line "color-scheme N" on its standard input
changes the value and emits SettingChanged. Prints "ready" once it owns the name
and "changed N" after each change."""
import sys

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/><arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="ReadOne">
      <arg type="s" name="namespace" direction="in"/><arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="ReadAll">
      <arg type="as" name="namespaces" direction="in"/>
      <arg type="a{sa{sv}}" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/><arg type="s" name="key"/><arg type="v" name="value"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""
NAMESPACE = "org.freedesktop.appearance"
PATH = "/org/freedesktop/portal/desktop"

scheme = [int(sys.argv[1]) if len(sys.argv) > 1 else 0]
connection = [None]


def on_call(_connection, _sender, _path, _interface, method, params, invocation):
    if method in ("Read", "ReadOne"):
        namespace, key = params.unpack()
        if namespace != NAMESPACE or key != "color-scheme":
            invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "Requested setting not found")
            return
        value = GLib.Variant("u", scheme[0])
        # Read wraps the value once more than ReadOne.
        invocation.return_value(GLib.Variant("(v)", (GLib.Variant("v", value) if method == "Read" else value,)))
    elif method == "ReadAll":
        invocation.return_value(GLib.Variant("(a{sa{sv}})", ({NAMESPACE: {"color-scheme": GLib.Variant("u", scheme[0])}},)))


def on_property(_connection, _sender, _path, _interface, name):
    return GLib.Variant("u", 2) if name == "version" else None


def on_bus(bus, _name):
    connection[0] = bus
    info = Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0]
    bus.register_object(PATH, info, on_call, on_property, None)


def on_name(_bus, _name):
    print("ready", flush=True)


def on_input(channel, _condition):
    line = channel.readline()
    if not line:
        loop.quit()
        return False
    parts = line.split()
    if len(parts) == 2 and parts[0] == "color-scheme":
        scheme[0] = int(parts[1])
        connection[0].emit_signal(None, PATH, "org.freedesktop.portal.Settings", "SettingChanged",
                                  GLib.Variant("(ssv)", (NAMESPACE, "color-scheme", GLib.Variant("u", scheme[0]))))
        connection[0].flush_sync(None)
        print(f"changed {scheme[0]}", flush=True)
    return True


loop = GLib.MainLoop()
Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, lambda *a: loop.quit())
channel = GLib.IOChannel.unix_new(sys.stdin.fileno())
GLib.io_add_watch(channel, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP, on_input)
loop.run()
