#!/usr/bin/python3
"""A notification server for tests, on the session bus of the caller (run it inside dbus-run-session).

Owns org.freedesktop.Notifications and answers Notify (appending each call as one JSON line to the
file named by the first argument), GetServerInformation, GetCapabilities and CloseNotification. The test presses a button with
the extra method org.obx.Test.Invoke(id, action_key), which emits ActionInvoked and then
NotificationClosed (reason 2, dismissed) as a desktop does.
"""
import json
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
  <interface name="org.obx.Test">
    <method name="Invoke"><arg type="u" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>
"""

next_id = [0]
record = open(sys.argv[1], "a", encoding="utf-8")


def emit(connection, signal, params):
    connection.emit_signal(None, PATH, NAME, signal, params)


def on_call(connection, sender, path, interface, method, params, invocation):
    if method == "Notify":
        app, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
        next_id[0] += 1
        record.write(json.dumps({"id": next_id[0], "app": app, "summary": summary, "body": body, "actions": actions}) + "\n")
        record.flush()
        invocation.return_value(GLib.Variant("(u)", (next_id[0],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("obx-test", "obx", "1", "1.2")))
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
    elif method == "CloseNotification":
        (nid,) = params.unpack()
        emit(connection, "NotificationClosed", GLib.Variant("(uu)", (nid, 3)))
        invocation.return_value(None)
    elif method == "Invoke":
        nid, key = params.unpack()
        emit(connection, "ActionInvoked", GLib.Variant("(us)", (nid, key)))
        emit(connection, "NotificationClosed", GLib.Variant("(uu)", (nid, 2)))
        invocation.return_value(None)


def on_bus(connection, name):
    info = Gio.DBusNodeInfo.new_for_xml(XML)
    for interface in info.interfaces:
        connection.register_object(PATH, interface, on_call, None, None)


def on_name(connection, name):
    pass


def on_lost(connection, name):
    sys.exit(1)


Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, on_lost)
GLib.MainLoop().run()
