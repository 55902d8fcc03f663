#!/usr/bin/env python3
"""The real agent's activity tracking against the development backend: the blocked list
asked from version 0 by each process, events uploaded exactly as stored and none lost
across a restart; under Wine, notepad.exe in front becomes an event (a violation when the
list names it, with a warning balloon asked of the shell), and quitting with it in front
keeps its final event.

Natively no foreground application can be identified, so the native run covers the sync
request, an empty flush and the upload of what an earlier run left pending."""
import calendar
import hashlib
import json
import re
import sqlite3
import subprocess
import threading
import time

import scenario
from agent_run import WINE, wait_port_free
from scenario import NIM_ADD, NIM_DELETE, api, close_wine_program, quit_from_tray

NIF_ICON, NIF_INFO, NIIF_WARNING = 0x2, 0x10, 2
WIRE_TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
EVENT_KEYS = ["client_event_id", "app_name", "exe_name", "window_title", "violation",
              "device_name", "duration_seconds", "started_at", "ended_at"]
LOGIN = '{"token":"tok-act","user_name":"Ann","organization":"Acme"}'


def owner(organization, user_name):
    """Whose events a sign-in with these names makes, as the outbox records it."""
    names = json.dumps([organization, user_name], separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(("person\n" + names).encode()).hexdigest()


def wire_seconds(text):
    return calendar.timegm(time.strptime(text, "%Y-%m-%dT%H:%M:%SZ"))


class AgentActivityTest(scenario.BackendTestCase):
    def setUp(self):
        super().setUp()
        self.notepad = None

    def tearDown(self):
        self.close_notepad()
        super().tearDown()

    def rows(self):
        db = sqlite3.connect(str(self.data / "agent.db"), timeout=10)
        try:
            return db.execute("SELECT client_event_id, payload, synced FROM events ORDER BY id").fetchall()
        finally:
            db.close()

    def sign_in(self):
        status, _, _ = api("POST", "/login", LOGIN)
        self.assertEqual(status, 200)

    # ---- Wine: notepad.exe in front

    def open_notepad(self):
        out = open(self.root / "notepad.out", "ab")
        self.notepad = subprocess.Popen([WINE, "notepad.exe"], stdout=out, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL)
        out.close()
        return time.monotonic()

    def close_notepad(self):
        close_wine_program(self.notepad, "notepad.exe")
        self.notepad = None
        return time.monotonic()

    def assert_notepad_event(self, event, violation):
        self.assertEqual(list(event), EVENT_KEYS)
        self.assertRegex(event["client_event_id"], r"^agent-[0-9a-f]{16}$")
        self.assertEqual((event["app_name"], event["exe_name"], event["violation"]),
                         ("Notepad", "notepad.exe", violation))
        self.assertIn("Notepad", event["window_title"])
        self.assertNotEqual(event["device_name"], "")
        self.assertRegex(event["started_at"], WIRE_TIME)
        self.assertRegex(event["ended_at"], WIRE_TIME)
        span = wire_seconds(event["ended_at"]) - wire_seconds(event["started_at"])
        # Both texts are cut to whole seconds, the duration is counted monotonically.
        self.assertLessEqual(abs(event["duration_seconds"] - span), 1, event)

    def test_notepad_in_front_becomes_one_event(self):
        if scenario.args.runner != "wine":
            self.skipTest("no foreground application can be identified natively")
        a = self.start_agent()
        self.sign_in()
        self.wait_for("the first sync", lambda: self.requests_to("/api/agent/sync"))
        opened = self.open_notepad()
        time.sleep(14)
        closed = self.close_notepad()
        found = self.wait_for("notepad's final event", lambda: [
            e for e in self.uploaded_events() if e["exe_name"] == "notepad.exe"], timeout=30)
        event = found[-1]
        self.assert_notepad_event(event, violation=False)
        # Seen from the first sample after it came to the front to the first after it left.
        self.assertGreaterEqual(event["duration_seconds"], 14 - 6)
        self.assertLessEqual(event["duration_seconds"], closed - opened + 6)
        self.assertFalse(any(m.startswith("policy:") for m in a.messages()))
        self.assertEqual(len({e["client_event_id"] for e in found}), 1)

    def test_blocked_notepad_is_a_violation_and_quitting_keeps_its_final_event(self):
        if scenario.args.runner != "wine":
            self.skipTest("no foreground application can be identified natively")
        self.backend.set_blocked(["Notepad.EXE "], 4)
        if scenario.args.shell_recorder:
            self.start_shell_recorder()
        a = self.start_agent()
        self.sign_in()
        self.wait_for("the first sync", lambda: self.requests_to("/api/agent/sync"))
        self.open_notepad()
        a.wait_for_message(lambda m: m == "policy: blocked application detected (Notepad / notepad.exe)",
                           timeout=40)
        if scenario.args.shell_recorder:
            self.assert_one_warning_balloon("Notepad")
        if not scenario.args.tray_poke:
            self.skipTest("no tray to quit from")
        time.sleep(2)
        self.assertTrue(quit_from_tray(a), "the tray took no Quit")
        self.assertEqual(a.wait(), 0)
        msgs = a.messages()
        self.assertLess(msgs.index("tray: quit requested"), msgs.index("shutting down"))
        self.close_notepad()

        pending = [json.loads(p) for _, p, synced in self.rows() if synced == 0]
        self.assertEqual(len(pending), 1, self.rows())
        self.assert_notepad_event(pending[0], violation=True)
        self.assertGreaterEqual(pending[0]["duration_seconds"], 2)

        # The next run uploads it exactly as stored.
        wait_port_free()
        self.start_agent("again")
        self.wait_for("the kept event uploaded", lambda: [
            e for e in self.uploaded_events() if e == pending[0]])

    def assert_one_warning_balloon(self, app):
        """The balloon comes and goes with a second icon of a window that is not the tray's."""
        def balloon_calls():
            calls = [c for c in self.recorded_shell_calls() if c["id"] == 2]
            return calls if any(c["message"] == NIM_DELETE for c in calls) else None
        add, delete = self.wait_for("the balloon's icon added and removed", balloon_calls,
                                    timeout=20)[:2]
        self.assertEqual((add["message"], add["flags"], add["info_flags"], add["title"], add["text"]),
                         (NIM_ADD, NIF_ICON | NIF_INFO, NIIF_WARNING, "Restricted application",
                          f"{app} is restricted by your organization's policy."))
        self.assertEqual(add["shell_answer"], 1, "the shell took the balloon")
        self.assertEqual((delete["message"], delete["window"]), (NIM_DELETE, add["window"]))
        self.assertGreaterEqual(delete["ms"] - add["ms"], 450, "removed half a second later")
        tray = [c for c in self.recorded_shell_calls() if c["message"] == NIM_ADD and c["id"] == 1]
        self.assertEqual(len(tray), 1, "the tray's own icon went to the shell too")
        self.assertNotEqual(tray[0]["window"], add["window"])
        time.sleep(2)
        self.assertEqual(len([c for c in self.recorded_shell_calls() if c["id"] == 2]), 2,
                         "one balloon while the application stays in front")

    def test_events_made_while_the_backend_is_down_all_arrive_once_it_is_back(self):
        if scenario.args.runner != "wine":
            self.skipTest("no foreground application can be identified natively")
        self.start_agent()
        self.sign_in()
        self.wait_for("the first sync", lambda: self.requests_to("/api/agent/sync"))

        self.server.shutdown()
        self.server.server_close()
        for _ in range(2):
            self.open_notepad()
            time.sleep(8)
            self.close_notepad()
            time.sleep(6)
        pending = self.wait_for("two events kept", lambda: (lambda rows: rows if len(rows) >= 2 else None)(
            [json.loads(p) for _, p, synced in self.rows() if synced == 0]))

        self.server, self.backend = scenario.dev_backend.serve(scenario.BACKEND_PORT, quiet=True)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        # After a failed upload only the flush timer (50 to 70 s) tries again; then
        # everything kept goes out.
        self.open_notepad()
        time.sleep(8)
        self.close_notepad()
        ids = {e["client_event_id"] for e in pending}
        self.wait_for("the kept events uploaded",
                      lambda: ids <= {e["client_event_id"] for e in self.uploaded_events()}, timeout=90)
        uploaded = self.uploaded_events()
        for event in pending:
            sent = [e for e in uploaded if e["client_event_id"] == event["client_event_id"]]
            self.assertEqual(sent[-1], event, "the final values arrive")
        self.wait_for("every row marked uploaded", lambda: all(s == 1 for _, _, s in self.rows()))

    def test_ended_by_windows_taskkill_or_an_installer_the_open_segment_is_kept(self):
        if scenario.args.runner != "wine":
            self.skipTest("no foreground application can be identified natively")
        if not scenario.args.tray_poke:
            self.skipTest("no way to end the session")
        agent_image = scenario.Path(scenario.args.agent).name

        before = []

        def end_session(a):
            # The process is ended the moment its window has answered, as at a sign-out.
            poke = subprocess.run([WINE, scenario.windows_path(scenario.args.tray_poke), "end-session"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
            self.assertEqual(poke.returncode, 0, "the agent agreed to the end of the session")

        def taskkill(a):
            subprocess.run([WINE, "taskkill", "/im", agent_image], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=30)

        def quit_running(a):
            quit = subprocess.run([WINE, scenario.windows_path(scenario.args.agent), "--quit-running"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
            self.assertEqual(quit.returncode, 0, "it waited for the agent's end")
            self.assertIn("shutting down", a.messages()[a.skip:])
            self.assertEqual(len([r for r in self.rows() if r[0] not in before]), 1,
                             "the final event was stored before it returned")

        self.start_agent()
        self.sign_in()
        self.wait_for("the first sync", lambda: self.requests_to("/api/agent/sync"))
        self.open_notepad()
        kept = []
        for i, (way, end) in enumerate([("the session ends", end_session), ("taskkill", taskkill),
                                        ("--quit-running", quit_running)]):
            with self.subTest(way):
                a = self.agents[-1] if i == 0 else self.start_agent(f"run{i}")
                # Sampled in front at least once; the segment is open, nothing stored yet.
                time.sleep(8)
                before[:] = [r[0] for r in self.rows()]
                end(a)
                status = a.wait(timeout=30)
                self.assertIn(status, (0, 1) if end is end_session else (0,))
                self.assertIn("shutting down", a.messages()[getattr(a, "skip", 0):])
                new = [json.loads(p) for i_, p, synced in self.rows() if i_ not in before]
                self.assertEqual(len(new), 1, self.rows())
                self.assert_notepad_event(new[0], violation=False)
                self.assertGreaterEqual(new[0]["duration_seconds"], 2)
                kept.append(new[0])
                wait_port_free()
        self.start_agent("last")
        self.wait_for("the kept events uploaded as stored",
                      lambda: all(e in self.uploaded_events() for e in kept), timeout=30)

    def test_a_killed_agent_loses_at_most_one_sample_of_the_open_segment(self):
        if scenario.args.runner != "wine":
            self.skipTest("no foreground application can be identified natively")
        a = self.start_agent()
        self.sign_in()
        self.wait_for("the first sync", lambda: self.requests_to("/api/agent/sync"))
        self.open_notepad()
        time.sleep(40)
        a.kill()  # taskkill /f: no shutdown step runs
        self.close_notepad()
        self.assertEqual([e for e in self.uploaded_events() if e["exe_name"] == "notepad.exe"], [],
                         "uploads keep to the flush timer")

        wait_port_free()
        self.start_agent("again")
        found = self.wait_for("notepad's event", lambda: [
            e for e in self.uploaded_events() if e["exe_name"] == "notepad.exe"])
        self.assert_notepad_event(found[-1], violation=False)
        self.assertGreaterEqual(found[-1]["duration_seconds"], 30)

    def test_show_my_activity_from_the_tray_holds_exactly_what_the_backend_received(self):
        if scenario.args.runner != "wine" or not scenario.args.tray_poke:
            self.skipTest("natively no application in front is seen: see linux_desktop_test")
        opened = self.root / "opened.html"
        self.open_html_with(f'cmd.exe /c copy /y "%1" "{scenario.windows_path(opened)}"')
        a = self.start_agent()
        self.sign_in()
        self.wait_for("the first sync", lambda: self.requests_to("/api/agent/sync"))
        self.leave_another_persons_event()
        self.open_notepad()
        time.sleep(12)
        self.close_notepad()
        self.wait_for("every upload recorded as sent", lambda: self.all_recorded(1), timeout=60)

        # The item takes clicks once the menu is there; a click before that is lost.
        def clicked():
            scenario.click_tray(scenario.ACTIVITY_ITEM)
            return opened.exists() or None
        self.wait_for("the page opened by the shell's handler", clicked, timeout=60)
        self.assertIn("tray: activity page opened", a.messages())
        self.assert_activity_is_what_was_received("Ann @ Acme \u2014 tracking", page=opened)
        self.assertIn("notepad.exe", [e["exe_name"] for e in self.uploaded_events()])

    def open_html_with(self, command):
        """Makes `command` the shell's "open" for .html pages in the test prefix, until the
        test ends."""
        def reg(*args):
            # To a file: Wine's background processes would hold a pipe open.
            out = self.root / "reg.out"
            with open(out, "w") as f:
                subprocess.run([WINE, "reg", *args], stdout=f, stderr=subprocess.STDOUT,
                               stdin=subprocess.DEVNULL, timeout=60)
            return out.read_text(errors="replace")
        before = re.search(r"REG_SZ\s+(\S+)", reg("query", r"HKCR\.html", "/ve"))
        reg("add", r"HKCR\QuorvelTestPage\shell\open\command", "/ve", "/d", command, "/f")
        reg("add", r"HKCR\.html", "/ve", "/d", "QuorvelTestPage", "/f")

        def restore():
            if before:
                reg("add", r"HKCR\.html", "/ve", "/d", before.group(1), "/f")
            reg("delete", r"HKCR\QuorvelTestPage", "/f")
        self.addCleanup(restore)

    # ---- Both targets

    def test_a_refused_event_is_dropped_and_another_persons_events_stay(self):
        a = self.start_agent()
        self.sign_in()
        self.wait_for("the first sync", lambda: self.requests_to("/api/agent/sync"))
        self.stop_agent(a)

        ann, bob = owner("Acme", "Ann"), owner("Other", "Bob")
        seeded = [("agent-00000000000000a1", ann), ("agent-00000000000000a2", ann),
                  ("agent-00000000000000a3", ann), ("agent-00000000000000b1", bob),
                  ("agent-0000000000000001", "")]  # stored by an earlier version
        scenario.pending_events(self.data / "agent.db", [
            (event_id, scenario.utc_text(time.time() - 60 + i),
             {"window_title": "private " + event_id, "owner": who})
            for i, (event_id, who) in enumerate(seeded)])
        with self.backend.lock:
            self.backend.refused["agent-00000000000000a2"] = 422
            self.backend.requests.clear()

        again = self.start_agent("again")  # resumes Ann's sign-in
        again.wait_for_message(
            lambda m: m == "outbox: backend rejected event agent-00000000000000a2 (HTTP 422) — dropped")
        rows = self.wait_for("the others uploaded", lambda: (lambda r: r if all(
            s == 1 for i, _, s in r if not i.endswith("b1")) else None)(self.rows()))
        self.assertEqual(sorted((i, s) for i, _, s in rows),
                         [("agent-0000000000000001", 1), ("agent-00000000000000a1", 1),
                          ("agent-00000000000000a3", 1), ("agent-00000000000000b1", 0)])
        for r in self.requests_to("/api/agent/activities"):
            self.assertNotIn("agent-00000000000000b1", r["body"], "Bob's event under Ann's token")
        report = self.wait_requests("/api/client-errors", 1)[0]
        extra = json.loads(report["body"])["extra"]
        self.assertEqual((extra["client_event_id"], extra["status"]), ("agent-00000000000000a2", 422))
        self.assertNotIn("private", report["body"])


    def test_each_process_asks_for_the_whole_list_and_uploads_what_was_left_pending(self):
        self.backend.set_blocked(["slack.exe"], 7)
        a = self.start_agent()
        self.sign_in()
        sync = self.wait_for("the first sync", lambda: self.requests_to("/api/agent/sync"))[0]
        self.assertEqual((sync["method"], sync["path"], sync["body"]),
                         ("GET", "/api/agent/sync?since_version=0", ""))
        self.assertEqual(dict(sync["headers"]).get("Authorization"), "Bearer tok-act")
        self.wait_for("the version stored", lambda: self.state_version() == 7)
        time.sleep(1)
        self.assertEqual(self.requests_to("/api/agent/activities"), [], "nothing pending, no upload")
        begun = time.monotonic()
        self.stop_agent(a)
        self.assertLess(time.monotonic() - begun, 5, "shutdown stays quick")

        # An event an earlier run could not upload.
        left = {"client_event_id": "agent-00112233445566ff", "app_name": "Slack", "exe_name": "slack.exe",
                "window_title": "general \u2014 <team> & co", "violation": True, "device_name": "desk",
                "duration_seconds": 42, "started_at": "2025-03-14T08:05:09Z",
                "ended_at": "2025-03-14T08:05:51Z"}
        scenario.pending_events(self.data / "agent.db",
                                [(left["client_event_id"], "2025-03-14T08:05:51.5Z", left)])

        with self.backend.lock:
            self.backend.requests.clear()
        self.start_agent("again")
        upload = self.wait_for("the pending event", lambda: self.requests_to("/api/agent/activities"))[0]
        syncs = self.requests_to("/api/agent/sync")
        self.assertEqual(syncs[0]["path"], "/api/agent/sync?since_version=0",
                         "a new process asks for the whole list although 7 is stored")
        self.assertEqual(upload["body"],
                         '{"events":[{"client_event_id":"agent-00112233445566ff","app_name":"Slack",'
                         '"exe_name":"slack.exe","window_title":"general \u2014 \\u003cteam\\u003e \\u0026 co",'
                         '"violation":true,"device_name":"desk","duration_seconds":42,'
                         '"started_at":"2025-03-14T08:05:09Z","ended_at":"2025-03-14T08:05:51Z"}]}')
        self.assertEqual(dict(upload["headers"]).get("Content-Type"), "application/json")
        self.wait_for("the row marked uploaded", lambda: self.rows() and self.rows()[0][2] == 1)

    def state_version(self):
        db = sqlite3.connect(str(self.data / "agent.db"), timeout=10)
        try:
            return db.execute("SELECT blocked_apps_version FROM agent_state WHERE id = 1").fetchone()[0]
        except (sqlite3.Error, TypeError):
            return None
        finally:
            db.close()

if __name__ == "__main__":
    scenario.run()
