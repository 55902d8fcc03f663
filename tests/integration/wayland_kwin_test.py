#!/usr/bin/env python3
"""The native agent in a KDE Plasma session: a headless KWin (kwin_wayland --virtual) on a
session bus of its own, run as the tests' unprivileged user, with two Wayland windows
(tests/platform/posix/wayland_test_window under two names) brought to the front in turn by
a KWin script of the test's own. The agent loads its window script into KWin, names each
window by its process, refuses window notices from anyone else on the bus, follows a KWin
that started again, and unloads its script when it quits."""
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import time

import scenario
from agent_run import wait_until
from desktop_session import end
from probe_tool import ProbeTool
from test_user import User

LOGIN = '{"token":"tok-kwin","user_name":"Ann","organization":"Acme"}'
NOTES, MAIL = "org.example.Notes", "org.example.Mail"
SCRIPT_PREFIX = "quorvel-kwin-"

# Only what the test starts is on the bus: nothing installed on the machine is started on
# demand.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

# Brings the first window whose resource class (a Wayland window's app id) is CLASS to the
# front: KWin 5 and 6 name the list and the active window differently.
ACTIVATE = """(function () {
  var all = workspace.windowList ? workspace.windowList() : workspace.clientList();
  for (var i = 0; i < all.length; ++i) {
    if (String(all[i].resourceClass) !== "CLASS") continue;
    if (workspace.activeWindow !== undefined) workspace.activeWindow = all[i];
    else workspace.activeClient = all[i];
    return;
  }
})();
"""


class Window:
    """One test window; each line written to it becomes its title."""

    def __init__(self, proc):
        self.proc = proc

    def retitle(self, title):
        self.proc.stdin.write(title + "\n")
        self.proc.stdin.flush()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


class KWinSession:
    """A session bus and a headless KWin, run as `user`, in `folder`."""

    def __init__(self, user, folder):
        self.user = user
        self.folder = user.owns(folder)
        # Socket paths are short; the build tree's may not be.
        self.runtime = user.owns(tempfile.mkdtemp(prefix="quorvel-kwin-"))
        self.home = user.owns(self.folder / "home")
        self.socket = "wayland-kwin-test"
        self.procs = []
        self.kwin = None
        self.scripts = 0
        kwin = shutil.which("kwin_wayland")
        if not kwin:
            raise AssertionError("kwin_wayland is missing (scripts/deps installs kwin-wayland)")
        self.kwin_exe = self.runnable(kwin)
        self.start_bus()

    def runnable(self, kwin):
        """kwin_wayland as it is installed, or a copy of it without the file capability it is
        installed with (CAP_SYS_RESOURCE), where that is outside the capabilities this
        process may hand on: then the kernel refuses to run it at all."""
        try:
            self.user.run([kwin, "--version"], env=self.env(), stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
            return kwin
        except PermissionError:
            copy = self.folder / "kwin_wayland"
            shutil.copy(kwin, copy)
            copy.chmod(0o755)
            return str(copy)

    def env(self, **more):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("DBUS_", "WAYLAND_", "XDG_", "QT_")) and k != "DISPLAY"}
        env.update(HOME=str(self.home), XDG_RUNTIME_DIR=str(self.runtime),
                   XDG_CONFIG_HOME=str(self.home / "config"), XDG_DATA_HOME=str(self.home / "data"),
                   XDG_CACHE_HOME=str(self.home / "cache"),
                   DBUS_SESSION_BUS_ADDRESS=f"unix:path={self.runtime / 'bus'}",
                   # No logind of the machine's: this session has none.
                   DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={self.runtime / 'no-system-bus'}")
        env.update(more)
        return env

    def spawn(self, args, log, **options):
        options.setdefault("env", self.env())
        p = self.user.popen_logged(args, self.folder / f"{log}.log", **options)
        self.procs.append(p)
        return p

    def start_bus(self):
        config = self.folder / "bus.conf"
        config.write_text(BUS_CONFIG.format(socket=self.runtime / "bus"))
        self.spawn(["dbus-daemon", "--nofork", "--nopidfile", f"--config-file={config}"], "bus")
        wait_until("the session bus", lambda: (self.runtime / "bus").exists())

    def busctl(self, *args, check=True):
        done = self.user.run(["busctl", "--user", *args], env=self.env(), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        if check and done.returncode != 0:
            raise AssertionError(f"busctl {' '.join(args)}: {done.stderr}")
        return done

    def scripting(self, method, *args, check=True):
        return self.busctl("call", "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", method,
                           *args, check=check)

    def start_kwin(self):
        """KWin on a virtual output, without Xwayland; its lock screen is there, as in Plasma."""
        self.kwin = self.spawn([self.kwin_exe, "--virtual", "--socket", self.socket,
                                "--no-global-shortcuts", "--no-kactivities"], "kwin")
        wait_until("KWin's scripting on the bus", lambda: self.kwin.poll() is None and self.scripting(
            "isScriptLoaded", "s", "none", check=False).returncode == 0)
        wait_until("KWin's Wayland socket", lambda: (self.runtime / self.socket).exists())

    def stop_kwin(self):
        end(self.kwin)
        self.procs.remove(self.kwin)
        self.kwin = None

    def window(self, program, app_id, title):
        """A window of `program` with that app id and title, once KWin shows it."""
        p = self.spawn([str(program), app_id, title], "windows", env=self.env(WAYLAND_DISPLAY=self.socket),
                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if p.stdout.readline().strip() != "mapped":
            raise AssertionError(f"{program} shows no window (see windows.log)")
        p.stdout.close()
        return Window(p)

    def run_script(self, text):
        """Runs `text` as a KWin script and unloads it again."""
        self.scripts += 1
        name = f"test-script-{self.scripts}"
        path = self.runtime / f"{name}.js"
        path.write_text(text)
        os.chown(path, self.user.uid, self.user.gid)
        number = int(self.scripting("loadScript", "ss", str(path), name).stdout.split()[1])
        for object_path in (f"/Scripting/Script{number}", f"/{number}"):
            if self.busctl("call", "org.kde.KWin", object_path, "org.kde.kwin.Script", "run",
                           check=False).returncode == 0:
                break
        else:
            raise AssertionError(f"KWin did not run {name}")
        self.scripting("unloadScript", "s", name)
        path.unlink()

    def activate(self, resource_class):
        self.run_script(ACTIVATE.replace("CLASS", resource_class))

    def script_loaded(self, plugin):
        return self.scripting("isScriptLoaded", "s", plugin).stdout.split() == ["b", "true"]

    def close(self):
        for p in reversed(self.procs):
            end(p)
        self.procs = []
        shutil.rmtree(self.runtime, ignore_errors=True)


class KWinTest(scenario.BackendTestCase):
    def setUp(self):
        super().setUp()
        self.user = User()
        self.kwin = KWinSession(self.user, self.root / "session")
        self.addCleanup(self.kwin.close)
        self.kwin.start_kwin()

    def start_agent_as_user(self):
        """The agent as the session's user, in the session's environment."""
        a = self.agent(root=self.user.owns(self.root / "agent"))
        a.skip = 0
        env = self.kwin.env(WAYLAND_DISPLAY=self.kwin.socket, LOCALAPPDATA=str(a.data_root),
                            XDG_CONFIG_HOME=str(a.data_root / "config"))
        with open(a.data_root / f"{a.name}.out", "ab") as out:
            a.proc = self.user.popen(a.command(), env=env, stdout=out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        a.wait_for_message(lambda m: m == scenario.LISTENING)
        return a

    def events_of(self, exe):
        """The stretches of `exe` the backend received, each as last sent, in order."""
        latest = {}
        for e in self.uploaded_events():
            if e["exe_name"] == exe:
                latest[e["client_event_id"]] = e
        return list(latest.values())

    def test_windows_in_front_in_turn_only_kwin_heard_and_the_script_unloaded(self):
        kwin = self.kwin
        # A killed agent's script, still loaded: the next agent takes it out.
        stale = f"{SCRIPT_PREFIX}{dead_pid()}"
        (kwin.runtime / f"{stale}.js").write_text("")
        kwin.scripting("loadScript", "ss", str(kwin.runtime / f"{stale}.js"), stale)
        self.assertTrue(kwin.script_loaded(stale))

        notes = kwin.window(scenario.args.notes, NOTES, "draft.txt \u2014 Notes")
        mail = kwin.window(scenario.args.mail, MAIL, "Inbox (3) \u2014 Mail")
        kwin.activate(NOTES)
        a = self.start_agent_as_user()
        status, _, _ = scenario.api("POST", "/login", LOGIN)
        self.assertEqual(status, 200)
        a.wait_for_message(lambda m: m == "desktop: following the windows of KWin", timeout=15)
        plugin = f"{SCRIPT_PREFIX}{a.proc.pid}"
        script = kwin.runtime / f"{plugin}.js"
        self.assertTrue(kwin.script_loaded(plugin))
        self.assertEqual(stat.S_IMODE(script.stat().st_mode), 0o600)
        self.assertFalse(kwin.script_loaded(stale))
        self.assertFalse((kwin.runtime / f"{stale}.js").exists())

        # A title that changes while its window is in front is followed.
        time.sleep(3)
        notes.retitle("notes.txt \u2014 Notes")
        time.sleep(3)
        kwin.activate(MAIL)
        time.sleep(16)
        kwin.activate(NOTES)
        mail_event = self.wait_for("the mail window's event", lambda: self.events_of("mailapp"),
                                   timeout=15)[-1]
        notes_event = self.events_of("notesapp")[0]
        self.assertEqual((notes_event["app_name"], notes_event["window_title"]),
                         ("Notesapp", "notes.txt \u2014 Notes"))
        self.assertEqual((mail_event["app_name"], mail_event["window_title"]),
                         ("Mailapp", "Inbox (3) \u2014 Mail"))
        self.assertGreaterEqual(notes_event["duration_seconds"], 1)
        self.assertGreater(mail_event["duration_seconds"], notes_event["duration_seconds"])

        # Anyone else on the bus who claims a window is refused, and changes nothing.
        agent_name = re.search(r'callDBus\("([^"]+)"', script.read_text()).group(1)
        claim = self.user.run(["dbus-send", "--session", "--print-reply", f"--dest={agent_name}",
                               "/org/quorvel/KWin", "org.quorvel.Agent.KWin.WindowActivated",
                               "string:1", "string:org.example.Evil", "string:Evil"],
                              env=kwin.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(claim.stderr.strip(), "Error org.freedesktop.DBus.Error.AccessDenied: "
                         "only KWin tells the agent of windows")
        a.wait_for_message(lambda m: re.fullmatch(
            r"desktop: refused a window notice from :[0-9.]+, which is not KWin", m), timeout=10)

        # KWin ends, its windows with it: nothing is in front, and the open stretch ends then
        # (an earlier upload of it, at a flush, ended before).
        stopped = scenario.utc_text(int(time.time()))
        kwin.stop_kwin()
        ended = self.wait_for("the notes window's second stretch ended", lambda: [
            e for e in self.events_of("notesapp")[1:] if e["ended_at"] >= stopped], timeout=20)
        # A KWin started again has the agent's script loaded anew.
        kwin.start_kwin()
        outbox = kwin.window(scenario.args.mail, MAIL, "Outbox \u2014 Mail")
        kwin.activate(MAIL)
        a.wait_for_message(lambda m: m == "desktop: KWin started again \u2014 following its windows anew",
                           timeout=15)
        self.assertTrue(kwin.script_loaded(plugin))
        time.sleep(6)
        outbox.close()
        again = self.wait_for("the mail window's event after the restart", lambda: [
            e for e in self.events_of("mailapp") if e["window_title"] == "Outbox \u2014 Mail"],
                              timeout=20)
        self.assertGreaterEqual(again[0]["duration_seconds"], 1)
        self.assertEqual({e["exe_name"] for e in self.uploaded_events()}, {"notesapp", "mailapp"})
        self.assertEqual(self.events_of("notesapp")[1:], ended)

        # Idle time comes from KWin's idle protocol (its screen saver interface does not tell
        # it on Wayland), and no input came for less than a minute.
        self.assertNotIn(
            "desktop: no idle monitor on the session bus \u2014 the user counts as active",
            a.messages())
        self.assertEqual({json.loads(r["body"])["status"] for r in self.requests_to(
            "/api/agent/heartbeat")}, {"active"})

        a.signal(signal.SIGTERM)
        self.assertEqual(a.wait(timeout=30), 0)
        self.assertFalse(kwin.script_loaded(plugin))
        self.assertFalse(script.exists())


    def test_idle_time_rises_while_no_input_comes(self):
        kwin = self.kwin
        kwin.window(scenario.args.notes, NOTES, "idle.txt \u2014 Notes")
        probe = ProbeTool(scenario.args.probe_tool, kwin.env(WAYLAND_DISPLAY=kwin.socket),
                          self.user)
        # The compositor tells only that no input came for a while: idle time counts from
        # when the probe reads that, so it samples often here.
        seen = []
        try:
            end_at = time.monotonic() + 4
            while time.monotonic() < end_at:
                seen.append(probe.sample())
                time.sleep(0.25)
        finally:
            ended = probe.close()
        self.assertEqual(ended, 0, "the probe tool's exit status")
        idle = [s["idle"] for s in seen]
        self.assertEqual(seen[-1]["exe"], "notesapp")
        self.assertEqual(idle, sorted(idle), "idle time never falls without input")
        self.assertGreaterEqual(idle[-1], 2)


def dead_pid():
    """The pid of a process that has ended."""
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


if __name__ == "__main__":
    scenario.run(("--notes", {"required": True}), ("--mail", {"required": True}),
                 ("--probe-tool", {"required": True}))
