"""What the scenario tests share: the command line, a fresh folder per test, the agents
it started (ended whatever happens), and the development backend on loopback."""
import argparse
import calendar
import csv
import datetime
import html.parser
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
PAUSE_ITEM, AUTOSTART_ITEM, ACTIVITY_ITEM, QUIT_ITEM = 3, 5, 6, 9  # positions in the tray menu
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


class _PageReader(html.parser.HTMLParser):
    """The tables of the activity page: {table id: [(row's data-event, [cell texts])]} without
    their heading rows, and whether anything on it could run."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tables, self.table, self.row, self.cell = {}, None, None, None
        self.heading = False
        self.active = []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag in ("script", "iframe", "object", "embed") or any(k.startswith("on") for k in attrs):
            self.active.append((tag, attrs))
        if tag == "table":
            self.table = self.tables.setdefault(attrs.get("id"), [])
        elif tag == "tr" and self.table is not None:
            self.row, self.heading = (attrs.get("data-event"), []), True
        elif tag in ("td", "th") and self.row is not None:
            self.cell = ""
            self.heading = self.heading and tag == "th"

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self.cell is not None:
            self.row[1].append(self.cell)
            self.cell = None
        elif tag == "tr" and self.row is not None:
            if not self.heading:
                self.table.append(self.row)
            self.row = None
        elif tag == "table":
            self.table = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell += data


def read_activity(folder):
    """The activity page and today's export in the data folder, parsed: (tables, rows of
    the CSV as dicts, what could run on the page)."""
    reader = _PageReader()
    reader.feed((folder / "activity.html").read_text(encoding="utf-8"))
    name = "activity-" + time.strftime("%Y-%m-%d") + ".csv"
    with open(folder / name, newline="", encoding="utf-8-sig") as f:
        rows = list(csv.DictReader(f))
    return reader.tables, rows, reader.active


def local_clock(wire):
    """A wire-form time as the page shows it: the local time of day."""
    return time.strftime("%H:%M:%S", time.localtime(
        calendar.timegm(time.strptime(wire, "%Y-%m-%dT%H:%M:%SZ"))))


def wire_of(local_text):
    """The wire form of an RFC 3339 time with an offset."""
    moment = datetime.datetime.fromisoformat(local_text).astimezone(datetime.timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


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
        try:
            a.wait_for_message(lambda m: m == LISTENING, skip=a.skip)
        except AssertionError:
            if not a.never_ran():
                raise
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

    def uploaded_events(self):
        return [e for r in self.requests_to("/api/agent/activities")
                for e in json.loads(r["body"])["events"]]

    # ---- The activity page ("Show my activity"), against what the backend received

    OTHER_OWNER = "b" * 64

    def all_recorded(self, at_least):
        """Every event the backend received is in the agent's history, none waits."""
        received = {e["client_event_id"] for e in self.uploaded_events()}
        db = sqlite3.connect(str(self.data / "agent.db"), timeout=10)
        try:
            waiting = db.execute("SELECT count(*) FROM events WHERE synced = 0 AND owner <> ?",
                                 (self.OTHER_OWNER,)).fetchone()[0]
            recorded = {r[0] for r in db.execute("SELECT client_event_id FROM history")}
        finally:
            db.close()
        return len(received) >= at_least and waiting == 0 and recorded == received

    def leave_another_persons_event(self):
        pending_events(self.data / "agent.db", [(
            "agent-00000000000000b1", utc_text(time.time()),
            {"window_title": "Bob's private", "owner": self.OTHER_OWNER})])

    def assert_activity_is_what_was_received(self, status_line, page=None):
        """The page and today's export, parsed, hold exactly the stretches the backend
        received (the latest values of each), all sent; nothing of another person."""
        received = {}
        for e in self.uploaded_events():
            received[e["client_event_id"]] = e
        folder = self.data
        tables, rows, active = read_activity(folder)
        self.assertEqual(active, [], "nothing on the page can run")
        shown = {event_id: cells for event_id, cells in tables["stretches"]}
        self.assertEqual(set(shown), set(received))
        for event_id, e in received.items():
            app, exe, title, start, end, _, blocked, fate = shown[event_id]
            self.assertEqual((app, exe, title, start, end, blocked == "blocked"),
                             (e["app_name"], e["exe_name"], e["window_title"],
                              local_clock(e["started_at"]), local_clock(e["ended_at"]),
                              e["violation"]), event_id)
            self.assertRegex(fate, r"^sent \d\d:\d\d$")
        self.assertEqual([r["event_id"] for r in rows], [i for i, _ in tables["stretches"]])
        self.assertEqual({r["event_id"]: (r["application"], r["executable"], r["window_title"],
                                          wire_of(r["started_at"]), wire_of(r["ended_at"]),
                                          int(r["duration_seconds"]), r["blocked"] == "yes",
                                          r["fate"]) for r in rows},
                         {i: (e["app_name"], e["exe_name"], e["window_title"], e["started_at"],
                              e["ended_at"], e["duration_seconds"], e["violation"], "sent")
                          for i, e in received.items()})
        text = (page or folder / "activity.html").read_text(encoding="utf-8")
        self.assertIn(status_line, text.replace("&amp;", "&"))
        self.assertNotIn("Bob", text)
        self.assertNotIn("agent-00000000000000b1", text)
        presence = {cells[0]: int(cells[1]) for _, cells in tables["presence"]}
        self.assertEqual(sum(presence.values()), len(self.requests_to("/api/agent/heartbeat")))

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
