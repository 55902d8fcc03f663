#!/usr/bin/env python3
"""The native agent under a real headless sway of the test's own, run as an unprivileged
user with its own runtime folder and session bus: the probe names the toplevel in front by
its app id, with its title, tells idle time from the compositor, and connects again after
the compositor went away; the agent uploads events for two terminals in front in turn."""
import json
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import scenario
from agent_run import Agent, wait_until
from desktop_session import end
from probe_tool import ProbeTool
from test_user import User

LOGIN = '{"token":"tok-sway","user_name":"Ann","organization":"Acme"}'
FOLLOWING = "desktop: following the windows of the wlroots compositor (sway)"
BY_APP_ID = "desktop: applications whose process cannot be read are named by their app ids"
NOTES = "org.example.Notes"
TOOLS = ("sway", "swaymsg", "foot", "dbus-daemon")


class Sway:
    """sway on its headless backend, without input devices, and the clients started in it,
    all as `user`."""

    def __init__(self, folder, user):
        self.folder, self.user = Path(folder), user
        self.folder.mkdir(parents=True, exist_ok=True)
        # Socket paths are short; the build tree's may not be.
        self.runtime = user.owns(tempfile.mkdtemp(prefix="quorvel-wl-"))
        self.config = self.folder / "sway.config"
        self.config.write_text("xwayland disable\n")
        self.procs, self.sway = [], None
        self.display = self.socket = None
        self.bus = f"unix:path={self.runtime / 'bus'}"

    def start_bus(self):
        self.procs.append(self.spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                      f"--address={self.bus}"], "bus"))
        wait_until("the session bus", lambda: (self.runtime / "bus").exists())

    def start(self):
        env = self.env(WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1", WLR_RENDERER="pixman")
        # sway would take a SWAYSOCK it was given for its own socket's path.
        for name in ("WAYLAND_DISPLAY", "SWAYSOCK"):
            env.pop(name, None)
        self.sway = self.spawn(["sway", "--config", str(self.config)], "sway", env=env)
        socket = self.runtime / f"sway-ipc.{self.user.uid}.{self.sway.pid}.sock"

        def up():
            if self.sway.poll() is not None:
                raise AssertionError(f"sway ended with {self.sway.returncode}; see {self.folder}")
            displays = [p.name for p in self.runtime.glob("wayland-*") if p.is_socket()]
            return socket.exists() and displays and displays[0]
        display = wait_until("sway's sockets", up)
        if self.display:
            assert display == self.display, "sway took another display name"
        self.display, self.socket = display, str(socket)

    def stop(self):
        end(self.sway)
        self.sway = None

    def env(self, **more):
        env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK"):
            env.pop(name, None)
        env.update(HOME=str(self.user.home), XDG_RUNTIME_DIR=str(self.runtime),
                   DBUS_SESSION_BUS_ADDRESS=self.bus, LANG="C.UTF-8")
        if self.display:
            env.update(WAYLAND_DISPLAY=self.display, SWAYSOCK=self.socket)
        env.update(more)
        return env

    def spawn(self, args, log, env=None, **options):
        return self.user.popen_logged(args, self.folder / f"{log}.log", env=env or self.env(),
                                      **options)

    def tree(self):
        out = self.user.run(["swaymsg", "--raw", "-t", "get_tree"], env=self.env(),
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
        views, nodes = [], [json.loads(out)]
        while nodes:
            node = nodes.pop()
            nodes += node.get("nodes", []) + node.get("floating_nodes", [])
            if node.get("app_id") is not None:
                views.append(node)
        return views

    def command(self, text):
        done = self.user.run(["swaymsg", text], env=self.env(), stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
        assert done.returncode == 0, done.stdout

    def window(self, app_id, title):
        """A foot terminal with that app id ("foot" is its own) and title, in front."""
        args = ["foot", f"--app-id={app_id}", f"--title={title}", "--override=workers=1",
                "sleep", "infinity"]
        p = self.spawn(args, "clients")
        self.procs.append(p)
        wait_until(f"{app_id} in front", lambda: any(
            v["app_id"] == app_id and v["focused"] for v in self.tree()))
        return p

    def focus(self, app_id):
        self.command(f'[app_id="^{app_id}$"] focus')
        wait_until(f"{app_id} in front", lambda: any(
            v["app_id"] == app_id and v["focused"] for v in self.tree()))

    def touch(self):
        """Input, as a user's mouse would make it."""
        self.command("seat seat0 cursor move 5 5")

    def close(self):
        for p in reversed(self.procs):
            end(p)
        self.stop()
        shutil.rmtree(self.runtime, ignore_errors=True)


class UserAgent(Agent):
    """The agent started as the desktop's user."""

    def __init__(self, user, *rest):
        super().__init__(*rest)
        self.user = user
        user.owns(self.data_root, 0o755)

    def start(self, extra_env=None):
        env = dict(extra_env)
        env.update(LOCALAPPDATA=str(self.data_root), XDG_CONFIG_HOME=str(self.data_root / "config"))
        with open(self.data_root / f"{self.name}.out", "ab") as out:
            self.proc = self.user.popen(self.command(), env=env, stdout=out,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        return self


class SwayTestCase(scenario.BackendTestCase):
    def setUp(self):
        super().setUp()
        missing = [t for t in TOOLS if not shutil.which(t)]
        self.assertEqual(missing, [], "scripts/deps installs them")
        self.user = User()
        self.sway = Sway(self.root / "desktop", self.user)
        self.addCleanup(self.sway.close)
        self.sway.start_bus()
        self.sway.start()
        self.tools = []

    def tearDown(self):
        # Ended as its input ends, so a sanitizer's finding shows in its exit status.
        ended = [t.close() for t in self.tools]
        super().tearDown()
        self.assertEqual(ended, [0] * len(ended), "the probe tools' exit status")

    def probe(self):
        tool = ProbeTool(scenario.args.probe_tool, self.sway.env(), self.user)
        self.tools.append(tool)
        return tool

    def agent(self, name="agent", root=None, exe=None):
        a = UserAgent(self.user, exe or scenario.args.agent, scenario.args.runner,
                      root or self.root / "user", name)
        self.agents.append(a)
        return a


class ProbeTest(SwayTestCase):
    def test_the_toplevel_in_front_is_named_by_its_app_id(self):
        self.sway.window("foot", "~ \u2014 shell")
        notes = self.sway.window(NOTES, "notes.txt \u2014 Notes")
        probe = self.probe()
        self.assertEqual(probe.sample(), {"app": "Notes", "exe": "notes",
                                          "title": "notes.txt \u2014 Notes", "idle": 0})
        self.sway.focus("foot")
        shell = probe.sample_until("the shell", lambda s: s["exe"] != "notes")
        self.assertEqual((shell["app"], shell["exe"], shell["title"]),
                         ("Foot", "foot", "~ \u2014 shell"))
        self.sway.focus(NOTES)
        probe.sample_until("the notes again", lambda s: s["exe"] == "notes")
        # The one in front closed: the compositor puts the other in front.
        end(notes)
        self.assertEqual(probe.sample_until("the shell", lambda s: s["exe"] != "notes")["title"],
                         "~ \u2014 shell")
        self.assertEqual(probe.notes, [FOLLOWING, BY_APP_ID])

    def test_idle_time_grows_without_input_and_restarts_with_it(self):
        self.sway.window("foot", "shell")
        probe = self.probe()
        # The probe's first sample connects, and no input comes from then on: at every
        # sample the idle time is what has passed since, less at most half a second (the
        # samples' spacing, and time for the compositor to tell) but not a whole second,
        # which a count from when its news was read would lose.
        started = time.monotonic()
        seen = []
        while time.monotonic() - started < 3.5:
            since = time.monotonic() - started
            seen.append((probe.sample()["idle"], since))
            time.sleep(0.1)
        for idle, since in seen:
            self.assertTrue(int(since - 0.5) <= idle <= since, seen)
        self.assertEqual([i for i, _ in seen], sorted(i for i, _ in seen),
                         "idle time never falls without input")
        self.sway.touch()
        probe.sample_until("idle time back to 0", lambda s: s["idle"] == 0)
        time.sleep(2.5)
        self.assertGreaterEqual(probe.sample()["idle"], 1)

    def test_the_probe_connects_again_after_the_compositor_went_away(self):
        self.sway.window("foot", "before")
        probe = self.probe()
        self.assertEqual(probe.sample()["title"], "before")
        self.sway.stop()
        nothing = {"app": "", "exe": "", "title": "", "idle": 0}
        for _ in range(2):
            self.assertEqual(probe.sample(), nothing)
        self.sway.start()
        self.sway.window(NOTES, "after")
        self.assertEqual(probe.sample()["title"], "after")
        self.assertEqual(probe.notes, [
            FOLLOWING, BY_APP_ID,
            "desktop: the wlroots compositor (sway) went away \u2014 connecting again",
            FOLLOWING])


class AgentOnSwayTest(SwayTestCase):
    def test_two_terminals_in_front_in_turn(self):
        self.sway.window(NOTES, "notes.txt \u2014 Notes")
        self.sway.window("foot", "~ \u2014 shell")
        a = self.start_agent(env=self.sway.env())
        status, _, _ = scenario.api("POST", "/login", LOGIN)
        self.assertEqual(status, 200)
        self.wait_for("the first sync", lambda: self.requests_to("/api/agent/sync"))
        time.sleep(6)  # a sample or two (every 5 s) see the shell in front
        self.sway.focus(NOTES)
        time.sleep(12)  # longer: a longer stretch
        self.sway.focus("foot")

        def stretch(exe):
            return [e for e in self.uploaded_events() if e["exe_name"] == exe]
        shell = self.wait_for("the shell's event", lambda: stretch("foot"), timeout=30)[0]
        notes = self.wait_for("the notes' event", lambda: stretch("notes"), timeout=30)[-1]
        self.assertEqual((shell["app_name"], shell["window_title"], notes["app_name"],
                          notes["window_title"]),
                         ("Foot", "~ \u2014 shell", "Notes", "notes.txt \u2014 Notes"))
        self.assertGreaterEqual(shell["duration_seconds"], 1)
        self.assertGreater(notes["duration_seconds"], shell["duration_seconds"])
        messages = a.messages()
        self.assertIn(FOLLOWING, messages)
        self.assertIn(BY_APP_ID, messages)
        self.stop_agent(a)


if __name__ == "__main__":
    scenario.run(("--probe-tool", {"required": True}))
