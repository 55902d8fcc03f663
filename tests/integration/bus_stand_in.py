#!/usr/bin/env python3
"""Stand-ins for the desktop's D-Bus services on a test's private buses. Each records the
calls it gets as JSON lines (after a first {"ready": true}) and emits signals on commands
read from standard input.

  bus_stand_in.py notifications RECORD [CAPS] org.freedesktop.Notifications (session bus),
                                              with the capabilities CAPS (comma-separated)
  bus_stand_in.py logind RECORD               org.freedesktop.login1 (system bus); commands:
                                              lock, unlock, hint true|false, sleep, wake
  bus_stand_in.py impostor RECORD             no name: emits logind's lock from elsewhere
  bus_stand_in.py screensaver RECORD          org.freedesktop.ScreenSaver; active, inactive
  bus_stand_in.py mutter RECORD MILLISECONDS  org.gnome.Mutter.IdleMonitor
  bus_stand_in.py watcher RECORD              org.kde.StatusNotifierWatcher; commands on the
                                              item that registered: layout, tooltip, click ID
  bus_stand_in.py portal RECORD               org.freedesktop.portal.Desktop: notes the file
                                              that OpenURI's OpenFile was handed"""
import hashlib
import json
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

role, record_path = sys.argv[1], sys.argv[2]
record = open(record_path, "a", buffering=1)


def note(**what):
    record.write(json.dumps(what) + "\n")


LOGIN1 = "org.freedesktop.login1"
SESSION_PATH = "/org/freedesktop/login1/session/_31"


class Notifications(dbus.service.Object):
    next_id = 0

    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i",
                         out_signature="u", sender_keyword="sender")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout, sender=None):
        Notifications.next_id += 1
        note(call="Notify", app=str(app), replaces=int(replaces), icon=str(icon), summary=str(summary),
             body=str(body), actions=[str(a) for a in actions],
             hints={str(k): str(v) for k, v in hints.items()}, timeout=int(timeout))
        return Notifications.next_id

    @dbus.service.method("org.freedesktop.Notifications", out_signature="as")
    def GetCapabilities(self):
        return sys.argv[3].split(",") if len(sys.argv) > 3 else ["body"]

    @dbus.service.method("org.freedesktop.Notifications", out_signature="ssss")
    def GetServerInformation(self):
        return ["stand-in", "test", "1", "1.2"]


class Manager(dbus.service.Object):
    @dbus.service.method(LOGIN1 + ".Manager", in_signature="u", out_signature="o")
    def GetSessionByPID(self, pid):
        note(call="GetSessionByPID", pid=int(pid))
        return dbus.ObjectPath(SESSION_PATH)

    @dbus.service.method(LOGIN1 + ".Manager", in_signature="s", out_signature="o")
    def GetSession(self, session_id):
        note(call="GetSession", id=str(session_id))
        return dbus.ObjectPath(SESSION_PATH)

    @dbus.service.signal(LOGIN1 + ".Manager", signature="b")
    def PrepareForSleep(self, start):
        pass


class Session(dbus.service.Object):
    locked = False

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        note(call="Get", name=str(name))
        if name == "LockedHint":
            return dbus.Boolean(self.locked)
        raise dbus.exceptions.DBusException("no such property",
                                            name="org.freedesktop.DBus.Error.UnknownProperty")

    @dbus.service.signal(LOGIN1 + ".Session")
    def Lock(self):
        pass

    @dbus.service.signal(LOGIN1 + ".Session")
    def Unlock(self):
        pass

    @dbus.service.signal("org.freedesktop.DBus.Properties", signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass


class ScreenSaver(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.ScreenSaver", signature="b")
    def ActiveChanged(self, active):
        pass


class IdleMonitor(dbus.service.Object):
    @dbus.service.method("org.gnome.Mutter.IdleMonitor", out_signature="t")
    def GetIdletime(self):
        note(call="GetIdletime")
        return dbus.UInt64(int(sys.argv[3]))


class Watcher(dbus.service.Object):
    item = None

    @dbus.service.method("org.kde.StatusNotifierWatcher", in_signature="s",
                         sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        note(call="RegisterStatusNotifierItem", service=str(service), sender=str(sender))
        Watcher.item = str(service)
        # What a panel listens to so that it shows the menu and tooltip as they change.
        for member, interface in (("LayoutUpdated", "com.canonical.dbusmenu"),
                                  ("NewToolTip", "org.kde.StatusNotifierItem")):
            self.connection.add_signal_receiver(
                lambda *args, member=member: note(signal=member), signal_name=member,
                dbus_interface=interface, bus_name=str(service))


class Portal(dbus.service.Object):
    @dbus.service.method("org.freedesktop.portal.OpenURI", in_signature="sha{sv}",
                         out_signature="o", sender_keyword="sender")
    def OpenFile(self, parent_window, fd, options, sender=None):
        number = fd.take()
        try:
            path = os.readlink(f"/proc/self/fd/{number}")
            mode = os.fstat(number).st_mode & 0o777
        finally:
            os.close(number)
        note(call="OpenFile", path=path, mode=mode, parent_window=str(parent_window),
             options={str(k): plain(v) for k, v in options.items()})
        return dbus.ObjectPath("/org/freedesktop/portal/desktop/request/1_1/t")


def plain(value):
    """A D-Bus value as JSON can hold it."""
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Struct, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    return int(value)


def ask_item(bus, words):
    item = Watcher.item
    try:
        if words[0] == "layout":
            menu = bus.get_object(item, "/MenuBar")
            revision, (root, props, children) = menu.GetLayout(
                0, -1, dbus.Array([], signature="s"), dbus_interface="com.canonical.dbusmenu")
            note(layout=[plain(c)[:2] for c in children], root=plain(props))
        elif words[0] == "tooltip":
            sni = bus.get_object(item, "/StatusNotifierItem")
            tip = sni.Get("org.kde.StatusNotifierItem", "ToolTip",
                          dbus_interface="org.freedesktop.DBus.Properties")
            note(tooltip=[str(tip[2]), str(tip[3])])
        elif words[0] == "icon":
            sni = dbus.Interface(bus.get_object(item, "/StatusNotifierItem"),
                                 "org.freedesktop.DBus.Properties")
            name = sni.Get("org.kde.StatusNotifierItem", "IconName")
            pixmaps = sni.Get("org.kde.StatusNotifierItem", "IconPixmap")
            note(icon_name=str(name), pixmaps=[[int(w), int(h), hashlib.sha256(bytes(data)).hexdigest()]
                                               for w, h, data in pixmaps])
        elif words[0] == "click":
            menu = bus.get_object(item, "/MenuBar")
            menu.Event(int(words[1]), "clicked", dbus.String("", variant_level=1), dbus.UInt32(0),
                       dbus_interface="com.canonical.dbusmenu")
            note(clicked=int(words[1]))
    except dbus.exceptions.DBusException as e:
        note(error=e.get_dbus_name(), asked=words)


def main():
    DBusGMainLoop(set_as_default=True)
    system = role in ("logind", "impostor")
    bus = dbus.SystemBus() if system else dbus.SessionBus()
    objects = {}
    if role == "notifications":
        name = dbus.service.BusName("org.freedesktop.Notifications", bus)
        objects["n"] = Notifications(bus, "/org/freedesktop/Notifications")
    elif role in ("logind", "impostor"):
        if role == "logind":
            name = dbus.service.BusName(LOGIN1, bus)
        objects["manager"] = Manager(bus, "/org/freedesktop/login1")
        objects["session"] = Session(bus, SESSION_PATH)
    elif role == "screensaver":
        name = dbus.service.BusName("org.freedesktop.ScreenSaver", bus)
        objects["s"] = ScreenSaver(bus, "/org/freedesktop/ScreenSaver")
    elif role == "watcher":
        name = dbus.service.BusName("org.kde.StatusNotifierWatcher", bus)
        objects["w"] = Watcher(bus, "/StatusNotifierWatcher")
    elif role == "portal":
        name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
        objects["p"] = Portal(bus, "/org/freedesktop/portal/desktop")
    elif role == "mutter":
        name = dbus.service.BusName("org.gnome.Mutter.IdleMonitor", bus)
        objects["m"] = IdleMonitor(bus, "/org/gnome/Mutter/IdleMonitor/Core")
    else:
        sys.exit(f"unknown role {role}")

    def command(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        words = line.split()
        session, manager = objects.get("session"), objects.get("manager")
        if words[0] == "lock":
            session.Lock()
        elif words[0] == "unlock":
            session.Unlock()
        elif words[0] == "hint":
            session.locked = words[1] == "true"
            session.PropertiesChanged(LOGIN1 + ".Session",
                                      {"LockedHint": dbus.Boolean(session.locked)}, [])
        elif words[0] in ("sleep", "wake"):
            manager.PrepareForSleep(words[0] == "sleep")
        elif words[0] in ("active", "inactive"):
            objects["s"].ActiveChanged(words[0] == "active")
        elif words[0] in ("layout", "tooltip", "icon", "click"):
            ask_item(bus, words)
        note(sent=words)
        return True

    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
    note(ready=True)
    loop.run()


main()
