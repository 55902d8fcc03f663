"""What the scenario tests share: the command line, a fresh folder per test, the agents
it started (ended whatever happens), and the development backend on loopback."""
import argparse
import http.client
import json
import os
import signal
import shutil
import sqlite3
import subprocess
import sys
import threading
import time
import unittest
from pathlib import Path

from agent_run import WINE, Agent, data_folder, wait_port_free, wait_until, windows_path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools" / "dev-backend"))
import dev_backend  # noqa: E402

LISTENING = "listening on 127.0.0.1:4000"


def starting():
    """The start-up line of the agent under test."""
    return f"Quorvel desktop agent v{args.version} starting"
HEADLESS = "tray unavailable ("
BACKEND_PORT = 8787  # what quorvel-agent-dev was built to talk to
PAUSE_ITEM, AUTOSTART_ITEM, QUIT_ITEM = 3, 5, 8  # positions in the tray menu
NIM_ADD, NIM_DELETE = 0, 2  # Shell_NotifyIconW messages, as the shell recorder notes them

args = None  # the parsed command line, set by run()


def has_tray():
    """Under Wine on a display the agent shows its icon; natively it runs headless."""
    return args.runner == "wine" and bool(os.environ.get("DISPLAY"))


def click_tray(item):
    """Sends the command of tray menu item `item` (1-based) as a click would; False when
    the agent's tray window is not there."""
    poke = subprocess.run([WINE, windows_path(args.tray_poke), "click", str(item)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    return poke.returncode == 0


def quit_from_tray(agent, timeout=60):
    """Clicks the tray's Quit until the agent has heard it. The window takes clicks before the
    menu has its items, and a click on an item not there yet is lost, as for a user."""
    heard = lambda: "tray: quit requested" in agent.messages()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and agent.proc.poll() is None:
        if not click_tray(QUIT_ITEM):
            return heard()
        until = time.monotonic() + 2
        while time.monotonic() < until:
            if heard():
                return True
            time.sleep(0.05)
    return heard()


def close_wine_program(proc, image):
    """Asks a program started under Wine to close its windows (taskkill without /f), as a
    user would; ends it if it is still there 15 s later."""
    if not proc or proc.poll() is not None:
        return
    subprocess.run([WINE, "taskkill", "/im", image], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=30)
    try:
        proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=15)


def api(method, path, body=None, headers=None):
    """One request to the agent's local API: (status, headers, body bytes)."""
    conn = http.client.HTTPConnection("127.0.0.1", 4000, timeout=15)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, dict(r.getheaders()), r.read()
    finally:
        conn.close()


def pending_events(db_path, events):
    """Leaves app-activity events pending in an agent's outbox, as a run that could not
    upload them would have. Each event is (id, created_at, fields); fields override a
    plain event's and may hold "owner", the row's sign-in."""
    db = sqlite3.connect(str(db_path), timeout=10)
    with db:
        for event_id, created_at, fields in events:
            fields = dict(fields)
            owner = fields.pop("owner", None)
            payload = {"client_event_id": event_id, "app_name": "Code", "exe_name": "code.exe",
                       "window_title": "main.cpp", "violation": False, "device_name": "desk",
                       "duration_seconds": 5, "started_at": "2026-12-15T08:00:00Z",
                       "ended_at": "2026-12-15T08:00:05Z"} | fields
            db.execute("INSERT INTO events (client_event_id, event_type, payload, created_at, owner) "
                       "VALUES (?, 'app_activity', ?, ?, coalesce(?, ''))",
                       (event_id, json.dumps(payload, separators=(",", ":"), ensure_ascii=False),
                        created_at, owner))
    db.close()


def utc_text(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds)) + "Z"


class AgentTestCase(unittest.TestCase):
    """Each test gets workdir/<test name> and the agents it starts are ended afterwards."""

    def setUp(self):
        wait_port_free()
        self.root = Path(args.workdir) / self.id().rsplit(".", 1)[-1]
        shutil.rmtree(self.root, ignore_errors=True)
        self.root.mkdir(parents=True)
        self.agents = []
        self.recorder = None

    def tearDown(self):
        for a in self.agents:
            a.kill()
        self.stop_shell_recorder()
        for a in self.agents:
            reports = a.sanitizer_reports()
            self.assertEqual(reports, [], f"see {a.data_root / (a.name + '.out')}")

    @property
    def data(self):
        """The data folder of the agent under test."""
        return self.root / data_folder(args.agent)

    def agent(self, name="agent", root=None, exe=None):
        a = Agent(exe or args.agent, args.runner, root or self.root, name)
        self.agents.append(a)
        return a

    def start_agent(self, name="agent", root=None, env=None, exe=None):
        """Starts an agent and waits until it serves; `skip` on it marks its first line."""
        a = self.agent(name, root, exe)
        a.skip = len(a.messages())  # the log may hold earlier runs' lines
        a.start(env)
        a.wait_for_message(lambda m: m == LISTENING, skip=a.skip)
        return a

    def stop_agent(self, a):
        """The orderly end natively (a stop signal); under Wine the process is ended."""
        if args.runner == "native":
            a.wait_for_message(lambda m: m.startswith(HEADLESS), skip=getattr(a, "skip", 0))
            a.signal(signal.SIGTERM)
            self.assertEqual(a.wait(), 0)
        else:
            a.kill()
        wait_port_free()

    # ---- Wine: what reaches the notification area (tests/platform/win/shell_recorder)

    def start_shell_recorder(self):
        """Every notification-icon call of the session from now on, as the shell gets it."""
        self.shell_calls = self.root / "shell-calls.jsonl"
        self.recorder = subprocess.Popen([WINE, windows_path(args.shell_recorder),
                                          windows_path(self.shell_calls)],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                         stdin=subprocess.DEVNULL)
        self.wait_for("the shell recorder", lambda: self.shell_calls.exists() and
                      self.shell_calls.read_text().startswith('{"ready":true}'), timeout=60)

    def stop_shell_recorder(self):
        if self.recorder:
            close_wine_program(self.recorder, Path(args.shell_recorder).name)
        self.recorder = None

    def recorded_shell_calls(self):
        return [json.loads(line) for line in self.shell_calls.read_text().splitlines()[1:]]

    def wait_tray_tip(self, prefix, icon=1, timeout=30):
        """Until the tooltip of the `icon`-th tray icon added since the recorder started
        starts with `prefix`: the menu was refreshed with it, and its items take clicks
        from then on (a click on a grey item is lost, as for a user)."""
        def shown():
            calls = [c for c in self.recorded_shell_calls() if c["id"] == 1]
            adds = [i for i, c in enumerate(calls) if c["message"] == NIM_ADD]
            if len(adds) < icon:
                return False
            end = adds[icon] if len(adds) > icon else len(calls)
            return any(c["tip"].startswith(prefix) for c in calls[adds[icon - 1]:end])
        self.wait_for(f"the tray's tooltip {prefix!r}", shown, timeout)

    def wait_for(self, what, predicate, timeout=60):
        return wait_until(what, predicate, timeout)


class BackendTestCase(AgentTestCase):
    """An AgentTestCase with the development backend running on its port."""

    def setUp(self):
        self.server, self.backend = dev_backend.serve(BACKEND_PORT, quiet=True)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        # A clean-up, not tearDown: it runs also when the rest of a setUp fails, and after
        # tearDown has ended the agents.
        self.addCleanup(self.stop_backend)
        super().setUp()

    def stop_backend(self):
        self.server.shutdown()
        self.server.server_close()

    def requests_to(self, path):
        with self.backend.lock:
            return [r for r in self.backend.requests if r["path"].split("?")[0] == path]

    def wait_requests(self, path, count, timeout=60):
        return self.wait_for(f"{count} request(s) to {path}",
                             lambda: (lambda found: found if len(found) >= count else None)(
                                 self.requests_to(path)), timeout)


def run(*extra):
    """Parses the common options (and `extra` ones as (flag, argparse keywords)) and runs
    the test cases of the calling module."""
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--runner", choices=["native", "wine"], required=True)
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--version", required=True, help="the version the agent was built with")
    parser.add_argument("--tray-poke")
    parser.add_argument("--shell-recorder")
    for flag, options in extra:
        parser.add_argument(flag, **options)
    args, rest = parser.parse_known_args()
    Path(args.workdir).mkdir(parents=True, exist_ok=True)
    unittest.main(module="__main__", argv=[sys.argv[0], "-v", *rest])
