#!/usr/bin/env python3
"""The real agent between the browser extension and a backend: sign-in over the local
API, presence reports with their exact headers and bodies, the outcome in agent.db, a
sign-in that survives a restart, a revoked token, sign-out, web pages refused (by their
Origin, or by the Sec-Fetch headers where a browser sends no Origin), tokens that cannot be
sent or kept, and a damaged database."""
import json
import re
import sqlite3
import time

import scenario
from scenario import LISTENING, api

RESUMING = "resuming heartbeat for previously logged-in session"
UNREADABLE = "state: the stored token could not be read back, starting signed out: "
DAMAGED = re.compile(r"^db: agent\.db was damaged \(file is not a database\); set aside as "
                     r"(agent\.db\.damaged-\d{8}T\d{6}Z) and started afresh: "
                     r"the stored sign-in is lost with it$")
PRESENCE = re.compile(r'^\{"status":"(active|idle|away)","is_online":true,"device_name":"[^"]+"\}$')


class AgentBackendTest(scenario.BackendTestCase):
    def state_row(self):
        db = sqlite3.connect(str(self.data / "agent.db"), timeout=10)
        try:
            db.row_factory = sqlite3.Row
            return dict(db.execute("SELECT * FROM agent_state WHERE id = 1").fetchone())
        finally:
            db.close()

    def assert_every_request_has_a_token(self):
        for r in self.backend.requests:
            auth = dict(r["headers"]).get("Authorization", "")
            self.assertRegex(auth, r"^Bearer \S", r)

    def assert_headers(self, request, expected):
        names = [k.lower() for k, _ in request["headers"]]
        # What the HTTP stack itself adds (WinHTTP also says Connection: Keep-Alive).
        extra = set(names) - {k.lower() for k in expected} - {"host", "content-length", "connection"}
        self.assertEqual(extra, set(), request["headers"])
        got = {k: v for k, v in request["headers"]}
        for k, v in expected.items():
            self.assertEqual(got.get(k), v, request["headers"])

    def test_first_start_lines_schema_and_signed_out_status(self):
        a = self.start_agent()
        msgs = a.messages()
        self.assertEqual(msgs[:2], [scenario.starting(), LISTENING])
        status, headers, body = api("GET", "/status")
        self.assertEqual(status, 200)
        self.assertEqual(body, b'{"success":true,"data":{"logged_in":false,'
                               b'"logged_in_at":"0001-01-01T00:00:00Z",'
                               b'"last_heartbeat_at":"0001-01-01T00:00:00Z",'
                               b'"last_heartbeat_ok":false,"paused":false,"version":"%s"},'
                               b'"message":"ok"}\n' % scenario.args.version.encode())
        db = sqlite3.connect(str(self.data / "agent.db"), timeout=10)
        try:
            columns = {t: [r[1] for r in db.execute(f"PRAGMA table_info({t})")]
                       for t in ("agent_state", "events")}
            indexes = [r[1] for r in db.execute("PRAGMA index_list(events)")]
            journal = db.execute("PRAGMA journal_mode").fetchone()[0]
        finally:
            db.close()
        self.assertEqual(columns["agent_state"], [
            "id", "logged_in", "token", "user_name", "organization_name", "logged_in_at",
            "last_heartbeat_at", "last_heartbeat_ok", "last_error", "paused",
            "autostart_user_disabled", "blocked_apps_version"])
        self.assertEqual(columns["events"], [
            "id", "client_event_id", "event_type", "payload", "created_at", "synced", "attempts",
            "last_attempt_at", "last_error", "owner"])
        self.assertIn("idx_events_synced", indexes)
        self.assertEqual(journal, "wal")
        self.assertEqual(self.backend.requests, [], "nothing is sent while signed out")

    def test_sign_in_reports_presence_records_it_and_resumes_after_a_restart(self):
        a = self.start_agent()
        status, headers, body = api("POST", "/login",
                                    '{"token":"tok-e2e-51","user_name":"Ann","organization":"Acme"}')
        self.assertEqual(status, 200)
        self.assertEqual(headers["Access-Control-Allow-Origin"], "*")
        self.assertEqual(headers["Content-Type"], "application/json")
        self.assertTrue(body.endswith(b"}\n"))
        reply = json.loads(body)
        self.assertEqual(list(reply), ["success", "data", "message"])
        self.assertEqual(reply["message"], "Agent heartbeat started")
        self.assertEqual(list(reply["data"]), ["logged_in", "user_name", "organization_name",
                                               "logged_in_at", "last_heartbeat_at",
                                               "last_heartbeat_ok", "paused", "version"])

        beat = self.wait_requests("/api/agent/heartbeat", 1)[0]
        self.assertEqual(beat["method"], "POST")
        self.assertRegex(beat["body"], PRESENCE)
        self.assert_headers(beat, {"Authorization": "Bearer tok-e2e-51",
                                   "Content-Type": "application/json"})
        self.wait_for("a recorded outcome", lambda: self.state_row()["last_heartbeat_at"], 10)
        row = self.state_row()
        self.assertEqual((row["logged_in"], row["last_heartbeat_ok"], row["last_error"]), (1, 1, ""))
        self.assertTrue(row["last_heartbeat_at"].endswith("Z"))
        for f in self.data.iterdir():
            if f.is_file():
                self.assertNotIn(b"tok-e2e-51", f.read_bytes(), f.name)
        self.assertIn('login: heartbeat started (user="Ann" org="Acme")', a.messages())

        self.stop_agent(a)
        again = self.start_agent("again")
        msgs = again.messages()
        i = len(msgs) - 1 - msgs[::-1].index(scenario.starting())
        self.assertEqual(msgs[i:i + 3][1:], [RESUMING, LISTENING])
        self.wait_requests("/api/agent/heartbeat", 2)
        status, _, body = api("GET", "/status")
        snap = json.loads(body)["data"]
        self.assertTrue(snap["logged_in"])
        self.assertTrue(snap["logged_in_at"].endswith("Z"), "times come back in UTC")

    def test_revoked_token_signs_the_agent_out_and_reports_with_that_token(self):
        self.backend.revoked.add("revoked-tok")
        a = self.start_agent()
        status, _, _ = api("POST", "/login", '{"token":"revoked-tok","user_name":"Bo"}')
        self.assertEqual(status, 200)
        report = self.wait_requests("/api/client-errors", 1)[0]
        self.assert_headers(report, {"Authorization": "Bearer revoked-tok",
                                     "Content-Type": "application/json"})
        body = json.loads(report["body"])
        self.assertEqual((body["severity"], body["message"]), ("warning", "agent token rejected (401)"))
        a.wait_for_message(lambda m: m.startswith("heartbeat: token rejected (401)"))
        snap = json.loads(api("GET", "/status")[2])["data"]
        self.assertFalse(snap["logged_in"])
        self.assertFalse(snap["last_heartbeat_ok"])
        self.assertNotIn("last_error", snap)
        count = len(self.backend.requests)
        time.sleep(1.5)
        self.assertEqual(len(self.backend.requests), count, "nothing is sent afterwards")

    def test_sign_out_notifies_with_the_old_token_and_keeps_the_names(self):
        self.start_agent()
        api("POST", "/login", '{"token":"tok-out","user_name":"Cy","organization":"Org"}')
        self.wait_requests("/api/agent/heartbeat", 1)
        self.wait_for("the heartbeat's answer",
                      lambda: json.loads(api("GET", "/status")[2])["data"]["last_heartbeat_ok"])
        earlier = {r["connection"] for r in self.backend.requests}
        status, _, body = api("POST", "/logout")
        self.assertEqual(status, 200)
        snap = json.loads(body)["data"]
        self.assertEqual((snap["logged_in"], snap["user_name"], snap["organization_name"]),
                         (False, "Cy", "Org"))
        notice = self.wait_requests("/api/agent/logout", 1)[0]
        self.assertEqual(notice["body"], "")
        self.assert_headers(notice, {"Authorization": "Bearer tok-out"})
        self.assertNotIn("Content-Type", dict(notice["headers"]))
        # The backend keeps connections open: the notice goes on one the sign-in opened.
        self.assertIn(notice["connection"], earlier)

    def test_web_pages_and_foreign_host_names_change_nothing(self):
        self.start_agent()
        # A page's request that the browser sends without Origin is marked by Sec-Fetch-*.
        page = {"Sec-Fetch-Mode": "no-cors", "Sec-Fetch-Site": "cross-site"}
        for headers, message in (({"Origin": "https://evil.example"}, b"origin not allowed"),
                                 (page, b"origin not allowed"),
                                 ({"Host": "rebound.example:4000"}, b"host not allowed")):
            status, reply_headers, body = api("POST", "/login", '{"token":"evil"}', headers)
            self.assertEqual(status, 403)
            self.assertNotIn("Access-Control-Allow-Origin", reply_headers)
            self.assertEqual(body, b'{"success":false,"message":"' + message + b'"}\n')
        status, _, body = api("GET", "/health", headers={"Origin": "https://any.example"})
        self.assertEqual((status, body), (200, b'{"success":true,"data":{"version":"%s"},"message":"ok"}\n' % scenario.args.version.encode()))
        self.assertFalse(json.loads(api("GET", "/status")[2])["data"]["logged_in"])
        extension = {"Origin": "chrome-extension://abcdefghijklmnop", "Sec-Fetch-Mode": "cors",
                     "Sec-Fetch-Site": "none"}
        status, reply_headers, body = api("GET", "/status", headers=extension)
        self.assertEqual(status, 200)
        self.assertEqual(reply_headers["Access-Control-Allow-Origin"], "*")
        self.assertFalse(json.loads(body)["data"]["logged_in"])
        time.sleep(0.5)
        self.assertEqual(self.backend.requests, [])

    def test_tokens_that_cannot_be_sent_are_refused(self):
        self.start_agent()
        for token, message in (("tok\r\nX-Injected: 1", b"token must not contain control characters"),
                               ("   ", b"token is required")):
            status, _, body = api("POST", "/login", json.dumps({"token": token}))
            self.assertEqual((status, body), (400, b'{"success":false,"message":"' + message + b'"}\n'))
        self.assertFalse(json.loads(api("GET", "/status")[2])["data"]["logged_in"])
        time.sleep(0.5)
        self.assertEqual(self.backend.requests, [])

    def test_unreadable_stored_token_starts_signed_out_and_sends_nothing(self):
        a = self.start_agent()
        self.assertEqual(api("POST", "/login", '{"token":"tok-lost","user_name":"Ann"}')[0], 200)
        self.wait_requests("/api/agent/heartbeat", 1)
        self.stop_agent(a)
        if scenario.args.runner == "native":
            (self.root / "config" / scenario.data_folder(scenario.args.agent) / "token.key").unlink()
        else:
            # A protected value that DPAPI refuses to open.
            db = sqlite3.connect(str(self.data / "agent.db"), timeout=10)
            try:
                with db:
                    db.execute("UPDATE agent_state SET token = 'dpapi:AQAAANCMnd8BFdERjHoAwE/Cl+s='")
            finally:
                db.close()
        stored = self.state_row()
        with self.backend.lock:
            self.backend.requests.clear()

        again = self.start_agent("again")
        msgs = again.messages()[again.skip:]
        self.assertEqual(sum(m.startswith(UNREADABLE) for m in msgs), 1, msgs)
        self.assertNotIn(RESUMING, msgs)
        snap = json.loads(api("GET", "/status")[2])["data"]
        self.assertEqual((snap["logged_in"], snap["user_name"]), (False, "Ann"))
        time.sleep(1.5)
        self.assertEqual(self.backend.requests, [], "nothing goes out without a token")
        self.assertEqual(self.state_row(), stored, "the stored sign-in stays for diagnosis")

        self.assertEqual(api("POST", "/login", '{"token":"tok-new","user_name":"Ann"}')[0], 200)
        beat = self.wait_requests("/api/agent/heartbeat", 1)[0]
        self.assert_headers(beat, {"Authorization": "Bearer tok-new", "Content-Type": "application/json"})
        self.assert_every_request_has_a_token()

    def test_sign_in_whose_token_cannot_be_protected_fails(self):
        if scenario.args.runner != "native":
            self.skipTest("the Linux token key")
        # Where the key would be made, a file: the key cannot be written.
        (self.root / "config").mkdir(parents=True)
        (self.root / "config" / scenario.data_folder(scenario.args.agent)).write_text("not a folder")
        a = self.start_agent()
        status, _, body = api("POST", "/login", '{"token":"tok-unkept","user_name":"Ann"}')
        self.assertEqual((status, body), (500, b'{"success":false,'
                                              b'"message":"the sign-in could not be stored; see agent.log"}\n'))
        self.assertFalse(json.loads(api("GET", "/status")[2])["data"]["logged_in"])
        self.assertIn("login: the sign-in could not be stored, nothing changed", a.messages())
        time.sleep(1)
        self.assertEqual(self.backend.requests, [])
        self.stop_agent(a)
        again = self.start_agent("again")
        self.assertNotIn(RESUMING, again.messages()[again.skip:])

    def test_damaged_database_is_set_aside_and_a_fresh_one_keeps_the_next_sign_in(self):
        data = self.data
        data.mkdir()
        garbage = b"not a database " * 300
        (data / "agent.db").write_bytes(garbage)
        a = self.start_agent()
        lines = [m for m in a.messages() if m.startswith("db: ")]
        self.assertEqual(len(lines), 2, a.messages())
        aside = DAMAGED.match(lines[0])
        self.assertTrue(lines[1].startswith("db: no pending event could be saved from the "
                                            "damaged database ("), lines[1])
        self.assertIsNotNone(aside, lines[0])
        self.assertEqual((data / aside.group(1)).read_bytes(), garbage)

        status, _, body = api("POST", "/login", '{"token":"tok-fresh","user_name":"Ann"}')
        self.assertEqual(status, 200, body)
        beat = self.wait_requests("/api/agent/heartbeat", 1)[0]
        self.assert_headers(beat, {"Authorization": "Bearer tok-fresh",
                                   "Content-Type": "application/json"})
        # Nobody was signed in to report it to at start-up: the first sign-in carries it.
        report = self.wait_requests("/api/client-errors", 1)[0]
        self.assertEqual(dict(report["headers"]).get("Authorization"), "Bearer tok-fresh")
        sent = json.loads(report["body"])
        self.assertEqual(sent["severity"], "error")
        self.assertIn(aside.group(1), sent["message"])
        self.stop_agent(a)

        again = self.start_agent("again")
        msgs = again.messages()[again.skip:]
        self.assertIn(RESUMING, msgs)
        self.assertFalse(any(m.startswith("db: ") for m in msgs), msgs)
        self.assertTrue(json.loads(api("GET", "/status")[2])["data"]["logged_in"])
        self.wait_requests("/api/agent/heartbeat", 2)
        self.assert_every_request_has_a_token()


if __name__ == "__main__":
    scenario.run()
