#!/usr/bin/env python3
"""The native agent in a GNOME session of the test's own: a headless gnome-shell (Wayland,
no X11) run as the tests' unprivileged user with private buses, the package's extensions in
that user's data folder. The agent enables the extension and names the window in front by
its process, two GTK windows in turn, and uploads their events; idle time comes from
Mutter's idle monitor and grows while no input comes. The lock screen names nothing, a
client that takes the shell's bus name is not believed, and without a usable extension the
log says why and nothing is named."""
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import scenario
from agent_run import Agent, wait_until
from desktop_session import BUS_PYTHON, end
from probe_tool import ProbeTool
from test_user import User

LOGIN = '{"token":"tok-gnome","user_name":"Ann","organization":"Acme"}'
# The package's two extensions: for GNOME Shell 45 and later, and the one this GNOME
# Shell (43) runs.
FIRST, EXTENSION = "quorvel-agent@quorvel.com", "quorvel-agent-legacy@quorvel.com"
ASSEMBLE = Path(__file__).resolve().parents[2] / "packaging" / "gnome-shell-extension" / "assemble"
WINDOW_PATH, WINDOW_INTERFACE = "/com/quorvel/Agent/FocusedWindow", "com.quorvel.Agent.FocusedWindow"
ABOUT = f"desktop: GNOME Shell extension {EXTENSION}"
FOLLOWING = "desktop: following the windows of GNOME Shell"
BLIND = ("desktop: Wayland session without X11 — the application in front cannot be known here; "
         "presence only")
SMILE = "\U0001F600"

# A GTK 3 window whose Wayland app id is its first argument and title its second; each
# line read from standard input is its new title, and it closes at the input's end.
WINDOW = r"""
import sys
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk
GLib.set_prgname(sys.argv[1])
window = Gtk.Window(title=sys.argv[2])
window.set_default_size(320, 200)
def command(*_):
    line = sys.stdin.readline()
    if not line:
        Gtk.main_quit()
        return False
    window.set_title(line.rstrip("\n"))
    return True
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
window.show_all()
Gtk.main()
"""

# GDM's version on the system bus: the shell offers a lock screen only where it finds one.
DISPLAY_MANAGER = r"""
import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib
DBusGMainLoop(set_as_default=True)
bus = dbus.SystemBus()
name = dbus.service.BusName("org.gnome.DisplayManager", bus)
class Manager(dbus.service.Object):
    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return "43.0"
manager = Manager(bus, "/org/gnome/DisplayManager/Manager")
print("ready", flush=True)
GLib.MainLoop().run()
"""

# A client that takes the shell's name from it (which the shell allows) and tells of an
# enabled extension and a window of its own in front.
IMPOSTOR = r"""
import os
import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib
DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
assert bus.request_name("org.gnome.Shell", dbus.bus.NAME_FLAG_REPLACE_EXISTING |
                        dbus.bus.NAME_FLAG_DO_NOT_QUEUE) == dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER
class Shell(dbus.service.Object):
    @dbus.service.method("org.gnome.Shell.Extensions", in_signature="s", out_signature="a{sv}")
    def GetExtensionInfo(self, uuid):
        return {"uuid": uuid, "state": dbus.Double(1)}
    @dbus.service.method("com.quorvel.Agent.FocusedWindow", out_signature="uss")
    def Get(self):
        return dbus.UInt32(os.getpid()), "org.example.Fake", "fake"
shell = Shell(bus, "/org/gnome/Shell")
window = Shell(bus, "/com/quorvel/Agent/FocusedWindow")
print("ready", flush=True)
GLib.MainLoop().run()
"""


class Window:
    def __init__(self, proc):
        self.proc = proc

    @property
    def pid(self):
        return self.proc.pid

    def retitle(self, title):
        self.proc.stdin.write(title + "\n")
        self.proc.stdin.flush()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=20)


class GnomeSession:
    """gnome-shell --headless as `user`, with a home, a runtime folder and session and
    "system" buses of its own; on the latter only GDM's version (logind is not there)."""

    def __init__(self, user, folder):
        self.user = user
        self.folder = user.owns(folder)
        self.home = user.owns(self.folder / "home")
        # The Wayland socket's path is short; the build tree's may not be.
        self.runtime = user.owns(tempfile.mkdtemp(prefix="quorvel-gnome-"))
        self.data = self.home / ".local" / "share"
        self.procs = []
        self.buses = {}
        self.shell = None

    def env(self, **more):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "DBUS_", "WAYLAND_")) and k not in ("DISPLAY", "HOME")}
        env.update(PATH="/usr/local/bin:/usr/bin:/bin", HOME=str(self.home),
                   XDG_RUNTIME_DIR=str(self.runtime), XDG_DATA_HOME=str(self.data),
                   XDG_CONFIG_HOME=str(self.home / ".config"),
                   XDG_CACHE_HOME=str(self.home / ".cache"), WAYLAND_DISPLAY="wayland-0",
                   **self.buses)
        env.update(more)
        return env

    def spawn(self, cmd, log, **options):
        options.setdefault("env", self.env())
        p = self.user.popen_logged(cmd, self.folder / f"{log}.log", **options)
        self.procs.append(p)
        return p

    def start_buses(self):
        for name, variable in (("session", "DBUS_SESSION_BUS_ADDRESS"),
                               ("system", "DBUS_SYSTEM_BUS_ADDRESS")):
            p = self.spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address",
                            f"--address=unix:path={self.runtime / name}"], name + "-bus",
                           stdout=subprocess.PIPE, text=True)
            self.buses[variable] = p.stdout.readline().strip()
            p.stdout.close()
        gdm = self.spawn([BUS_PYTHON, "-c", DISPLAY_MANAGER], "gdm", stdout=subprocess.PIPE, text=True)
        assert gdm.stdout.readline() == "ready\n", "the display manager's stand-in"
        gdm.stdout.close()

    def install_extension(self, **metadata):
        """The package's extensions in the user's data folder, `metadata` changed in each."""
        extensions = self.data / "gnome-shell" / "extensions"
        subprocess.run([ASSEMBLE, extensions], check=True)
        for folder in (extensions / FIRST, extensions / EXTENSION):
            if metadata:
                meta = json.loads((folder / "metadata.json").read_text())
                (folder / "metadata.json").write_text(json.dumps(meta | metadata))
            for path in [folder, *folder.parents]:
                if path == self.home:
                    break
                self.user.owns(path, 0o755)
            for f in folder.iterdir():
                os.chown(f, self.user.uid, self.user.gid)

    def start(self):
        assert shutil.which("gnome-shell"), "gnome-shell is missing: scripts/deps installs it"
        if not self.buses:
            self.start_buses()
        self.shell = self.spawn(["gnome-shell", "--headless", "--wayland", "--no-x11",
                                 "--wayland-display=wayland-0", "--virtual-monitor", "1024x768"],
                                "gnome-shell", env=self.env(LIBGL_ALWAYS_SOFTWARE="1"))
        wait_until("GNOME Shell on the session bus",
                   lambda: self.shell.poll() is None and self.extension("GetExtensionInfo") is not None,
                   timeout=60)
        # The shell's start ends in the overview, where no window has the focus; it is
        # left as a user would leave it.
        overview = ("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "OverviewActive")
        wait_until("the overview", lambda: (self.busctl("get-property", *overview) or {}).get("data"))
        self.busctl("set-property", *overview, "b", "false")
        wait_until("the overview left", lambda: self.busctl("get-property", *overview) == {
            "type": "b", "data": False})

    def busctl(self, *args):
        r = self.user.run(["busctl", "--user", "--json=short", *args], env=self.env(),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30)
        if r.returncode != 0:
            return None
        return json.loads(r.stdout) if r.stdout.strip() else {}

    def call(self, path, interface, method, *args):
        """A call to GNOME Shell; its answer's values, None when it failed."""
        answer = self.busctl("call", "org.gnome.Shell", path, interface, method, *args)
        return None if answer is None else answer.get("data", [])

    def extension(self, method):
        return self.call("/org/gnome/Shell", "org.gnome.Shell.Extensions", method, "s", EXTENSION)

    def in_front(self):
        """(pid, WM class, title) as the extension tells them."""
        return tuple(self.call(WINDOW_PATH, WINDOW_INTERFACE, "Get") or ())

    def window(self, exe, app_id, title):
        """A GTK window of a process whose executable is `exe`, once it is in front."""
        p = self.spawn([str(exe), "-c", WINDOW, app_id, title], exe.name, env=self.window_env(),
                       stdin=subprocess.PIPE, text=True)
        self.wait_in_front(p.pid, exe.name)
        return Window(p)

    def window_env(self, **more):
        return self.env(GDK_BACKEND="wayland", NO_AT_BRIDGE="1", **more)

    def wait_in_front(self, pid, what):
        """Until the process `pid` has the window in front (0: no window)."""
        wait_until(f"{what} in front", lambda: self.in_front()[:1] == (pid,))
        return time.monotonic()

    def watch_signals(self):
        """The extension's Changed signals from now on, as (sender, [pid, class, title])."""
        p = self.spawn(["busctl", "--user", "--json=short", "monitor",
                        f"--match=type=signal,path={WINDOW_PATH},interface={WINDOW_INTERFACE}"],
                       "signals", stdout=subprocess.PIPE, text=True)
        seen = []

        def read():
            while True:
                line = p.stdout.readline()
                if not line:
                    return
                message = json.loads(line)
                if message.get("member") == "Changed":
                    seen.append((message["sender"], message["payload"]["data"]))

        threading.Thread(target=read, daemon=True).start()
        return seen

    def close(self):
        for p in reversed(self.procs):
            if p.stdin and not p.stdin.closed:
                p.stdin.close()
            end(p)
        self.procs = []
        shutil.rmtree(self.runtime, ignore_errors=True)


class UserAgent(Agent):
    """The agent as the session's user, in that session's environment."""

    def __init__(self, session, *args):
        super().__init__(*args)
        self.session = session

    def start(self, extra_env=None):
        env = self.session.env(LOCALAPPDATA=str(self.data_root),
                               XDG_CONFIG_HOME=str(self.data_root / "config"), **(extra_env or {}))
        with open(self.data_root / f"{self.name}.out", "ab") as out:
            self.proc = self.session.user.popen(self.command(), env=env, stdout=out,
                                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        return self


class GnomeTestCase(scenario.BackendTestCase):
    def setUp(self):
        super().setUp()
        self.user = User()
        self.user.owns(self.root, 0o755)
        self.sessions, self.tools = [], []
        # Two programs of their own names, so that the executable, not the app id, names them.
        python = Path(os.path.realpath(BUS_PYTHON))
        self.editor, self.chat = self.root / "texteditor", self.root / "chatapp"
        for exe in (self.editor, self.chat):
            shutil.copy(python, exe)

    def tearDown(self):
        # Ended as their input ends, so a sanitizer's finding shows in the exit status.
        ended = [t.close() for t in self.tools]
        for s in self.sessions:
            s.close()
        super().tearDown()
        self.assertEqual(ended, [0] * len(ended), "the probe tools' exit status")

    def session(self, name="gnome"):
        s = GnomeSession(self.user, self.root / name)
        self.sessions.append(s)
        return s

    def probe(self, session):
        tool = ProbeTool(scenario.args.probe_tool, session.env(), session.user)
        self.tools.append(tool)
        return tool

    def agent(self, name="agent", root=None, exe=None):
        a = UserAgent(self.sessions[-1], exe or scenario.args.agent, scenario.args.runner,
                      root or self.root, name)
        self.agents.append(a)
        return a


class ProbeTest(GnomeTestCase):
    def test_the_extension_names_the_window_in_front_and_tells_each_change(self):
        gnome = self.session()
        gnome.install_extension()
        gnome.start()
        signals = gnome.watch_signals()
        probe = self.probe(gnome)
        nothing = ("", "", "")
        self.assertEqual(probe.named(), nothing, "nothing has the focus yet")
        self.assertEqual(probe.notes, [f"{ABOUT} enabled", FOLLOWING])

        editor = gnome.window(self.editor, "org.example.Notes", f"Caf\u00e9 {SMILE} notes")
        self.assertEqual(probe.named(), ("Texteditor", "texteditor", f"Caf\u00e9 {SMILE} notes"))
        chat = gnome.window(self.chat, "org.example.Chat", "#general " + "x" * 600)
        self.assertEqual(probe.named(), ("Chatapp", "chatapp", "#general " + "x" * 502))
        # A title changed behind the window in front shows once that window is in front again.
        editor.retitle("notes.txt \u2014 changed")
        chat.close()
        gnome.wait_in_front(editor.pid, "the editor again")
        self.assertEqual(probe.named(), ("Texteditor", "texteditor", "notes.txt \u2014 changed"))
        editor.retitle("notes.txt")
        wait_until("the new title", lambda: gnome.in_front()[2:] == ("notes.txt",))

        # A process this user cannot read (another user's, as a sandbox's would be) is
        # named by its app id; the tests run as root, the desktop as another user.
        if os.geteuid() == 0:
            own = {k: str(self.root / "viewer") for k in ("HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME")}
            viewer = subprocess.Popen([str(self.editor), "-c", WINDOW, "org.example.Viewer",
                                       "photo.png"], env=gnome.window_env(**own),
                                      stdin=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            gnome.procs.append(viewer)
            gnome.wait_in_front(viewer.pid, "the viewer")
            self.assertEqual(probe.named(), ("Viewer", "viewer", "photo.png"))
            self.assertIn("desktop: applications whose process cannot be read are named by their "
                          "app ids", probe.notes)
            viewer.stdin.close()
            viewer.wait(timeout=20)

        # The lock screen is no application, and the extension goes on running under it.
        self.assertIsNotNone(gnome.call("/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "Lock"),
                             "a lock screen (GNOME Shell offers one where /run/systemd/seats is)")
        self.assertEqual(probe.named(), nothing)
        gnome.call("/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "SetActive", "b", "false")
        gnome.wait_in_front(editor.pid, "the editor after the lock")
        self.assertEqual(probe.named(), ("Texteditor", "texteditor", "notes.txt"))
        self.assertFalse([n for n in probe.notes if "does not tell" in n], probe.notes)

        editor.close()
        gnome.wait_in_front(0, "nothing")
        self.assertEqual(probe.named(), nothing)

        # Every change of the window in front or of its title was told, by the shell alone.
        shell = gnome.busctl("call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "GetNameOwner", "s", "org.gnome.Shell")["data"][0]
        told = [tuple(data) for sender, data in signals]
        self.assertEqual({sender for sender, _ in signals}, {shell})
        for step in [(editor.pid, "org.example.Notes", f"Caf\u00e9 {SMILE} notes"),
                     (chat.pid, "org.example.Chat", "#general " + "x" * 600),
                     (editor.pid, "org.example.Notes", "notes.txt \u2014 changed"),
                     (editor.pid, "org.example.Notes", "notes.txt"),
                     (0, "", ""),  # locked
                     (editor.pid, "org.example.Notes", "notes.txt"),
                     (0, "", "")]:
            self.assertIn(step, told)
            told = told[told.index(step) + 1:]

        # Idle time is Mutter's: no input has come since the shell started.
        first = probe.sample()["idle"]
        time.sleep(2.2)
        self.assertGreaterEqual(probe.sample()["idle"], first + 2)

    def test_the_extension_switched_off_and_on_again_and_the_shells_name_taken(self):
        gnome = self.session()
        gnome.install_extension()
        gnome.start()
        probe = self.probe(gnome)
        probe.sample()  # the probe's first look enables the extension
        editor = gnome.window(self.editor, "org.example.Notes", "notes.txt")
        self.assertEqual(probe.named(), ("Texteditor", "texteditor", "notes.txt"))
        # As in the Extensions app: the agent does not turn it on again behind the user.
        self.assertEqual(gnome.extension("DisableExtension"), [True])
        self.assertEqual(probe.named(), ("", "", ""))
        self.assertEqual(probe.named(), ("", "", ""))
        self.assertEqual(gnome.extension("EnableExtension"), [True])
        self.assertEqual(probe.named(), ("Texteditor", "texteditor", "notes.txt"))
        lost = [n for n in probe.notes if n.startswith("desktop: GNOME Shell does not tell")]
        self.assertEqual(len(lost), 1, probe.notes)
        self.assertTrue(lost[0].endswith(") — no application in front can be identified"), lost)
        self.assertEqual(probe.notes[-1], "desktop: GNOME Shell tells the window in front again")
        # A later start finds it on and says so.
        again = self.probe(gnome)
        again.sample()
        self.assertEqual(again.notes, [f"{ABOUT} is enabled", FOLLOWING])
        # A client that takes the shell's name later is not asked either.
        self.take_the_shells_name(gnome)
        self.assertEqual(probe.named(), ("Texteditor", "texteditor", "notes.txt"))
        editor.close()

    def test_without_a_usable_extension_nothing_is_named_and_the_log_says_why(self):
        as_is = lambda s: None
        cases = [
            # (what, before the shell starts, after, the probe's first note)
            ("not installed", as_is, as_is, f"desktop: GNOME Shell extension {FIRST} is not installed"),
            # What both meet in a GNOME Shell newer than any they know.
            ("out of date", lambda s: s.install_extension(**{"shell-version": ["40"]}), as_is,
             f"desktop: GNOME Shell extension {FIRST} cannot be enabled: it is made for other "
             "versions of GNOME Shell than 43."),
            ("switched off", lambda s: (s.install_extension(), self.switch_extensions_off(s)),
             as_is, f"{ABOUT} cannot be enabled: the user has switched extensions off"),
            ("an impostor", lambda s: s.install_extension(), self.take_the_shells_name,
             "desktop: org.gnome.Shell on the session bus is not the compositor's (process "),
        ]
        for what, before, after, note in cases:
            with self.subTest(what):
                gnome = self.session(what.replace(" ", "-"))
                before(gnome)
                gnome.start()
                after(gnome)
                probe = self.probe(gnome)
                self.assertEqual([probe.named(), probe.named()], [("", "", "")] * 2)
                # Two notes, and none that Mutter's idle monitor does not answer.
                self.assertEqual(len(probe.notes), 2, probe.notes)
                self.assertTrue(probe.notes[0].startswith(note), probe.notes)
                self.assertEqual(probe.notes[1], BLIND)
                gnome.close()

    def take_the_shells_name(self, session):
        impostor = session.spawn([BUS_PYTHON, "-c", IMPOSTOR], "impostor", stdout=subprocess.PIPE,
                                 text=True)
        self.assertEqual(impostor.stdout.readline(), "ready\n")
        impostor.stdout.close()

    def switch_extensions_off(self, session):
        session.start_buses()
        r = self.user.run(["gsettings", "set", "org.gnome.shell", "disable-user-extensions", "true"],
                          env=session.env(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(r.returncode, 0, r.stdout)


class AgentInGnomeTest(GnomeTestCase):
    def test_two_windows_in_front_in_turn_become_events(self):
        gnome = self.session()
        gnome.install_extension()
        gnome.start()
        a = self.start_agent()
        status, _, _ = scenario.api("POST", "/login", LOGIN)
        self.assertEqual(status, 200)
        self.wait_for("the first sync", lambda: self.requests_to("/api/agent/sync"))

        # Each window in front for longer than the one before.
        editor = gnome.window(self.editor, "org.example.Notes", "notes.txt")
        marks = [time.monotonic()]
        time.sleep(7)
        chat = gnome.window(self.chat, "org.example.Chat", "#general")
        marks.append(time.monotonic())
        time.sleep(12)
        editor.retitle("notes.txt \u2014 changed")
        chat.close()
        marks.append(gnome.wait_in_front(editor.pid, "the editor again"))
        time.sleep(8)
        editor.retitle("notes.txt \u2014 saved")  # a stretch keeps its latest title
        time.sleep(9)
        editor.close()  # nothing in front: the open stretch ends and goes out at once
        marks.append(gnome.wait_in_front(0, "nothing"))

        def stretches():
            latest = {}  # an open stretch may have gone out before, shorter
            for e in self.uploaded_events():
                latest[e["client_event_id"]] = e
            return list(latest.values()) if len(latest) >= 3 else None

        events = self.wait_for("three stretches", stretches, timeout=30)
        self.assertEqual([(e["app_name"], e["exe_name"], e["window_title"], e["violation"])
                          for e in events],
                         [("Texteditor", "texteditor", "notes.txt", False),
                          ("Chatapp", "chatapp", "#general", False),
                          ("Texteditor", "texteditor", "notes.txt \u2014 saved", False)])
        # Each lasted as long as its window was in front, give or take a sample (5 s).
        spans = [b - a for a, b in zip(marks, marks[1:])]
        for event, span in zip(events, spans):
            self.assertLessEqual(abs(event["duration_seconds"] - span), 6, (event, spans))

        msgs = a.messages()
        self.assertIn(f"{ABOUT} enabled", msgs)
        self.assertIn(FOLLOWING, msgs)
        self.assertFalse([m for m in msgs if "app ids" in m or "cannot be known" in m], msgs)
        self.stop_agent(a)


if __name__ == "__main__":
    scenario.run(("--probe-tool", {"required": True}))
