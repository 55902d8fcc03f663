#!/usr/bin/env python3
"""The real agent under faults: sign-in churn with the development backend recording every
request, the process killed while an upload is on its way, and a damaged outbox. Each is
bounded in time."""
import hashlib
import json
import random
import sqlite3
import threading
import time

import scenario
from agent_run import wait_port_free
from scenario import api


def bearer(request):
    return dict(request["headers"]).get("Authorization", "").removeprefix("Bearer ")


def owner(organization, user_name):
    names = json.dumps([organization, user_name], separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(("person\n" + names).encode()).hexdigest()


class AgentFaultsTest(scenario.BackendTestCase):
    def test_nothing_goes_out_with_a_token_after_its_sign_out_notice(self):
        self.start_agent()
        rng = random.Random(12)
        people = [("Ann", "Acme"), ("Bob", "Other Org")]

        def round_trip(i):
            user, org = people[i % 2]
            token = f"tok-{user.lower()}-{i}"
            status, _, _ = api("POST", "/login", json.dumps(
                {"token": token, "user_name": user, "organization": org}))
            self.assertEqual(status, 200)
            time.sleep(rng.uniform(0, 0.05))
            status, _, _ = api("POST", "/logout")
            self.assertEqual(status, 200)

        deadline = time.monotonic() + 120
        i = 0
        while i < 200 and time.monotonic() < deadline:
            if i % 10 == 9:  # now and then two people at once
                pair = [threading.Thread(target=round_trip, args=(n,)) for n in (i, i + 1)]
                for t in pair:
                    t.start()
                for t in pair:
                    t.join()
                i += 2
            else:
                round_trip(i)
                i += 1
        self.assertGreaterEqual(i, 200, "the churn ran its rounds in time")
        time.sleep(3)  # the last sign-out notice waits for its generation at most 2 s

        with self.backend.lock:
            recorded = list(self.backend.requests)
        # Handler threads record in an order of their own: a request is late when its client
        # could only send it once the notice had arrived.
        noticed = {}
        for r in recorded:
            if r["path"] == "/api/agent/logout":
                noticed.setdefault(bearer(r), r["recorded"])
        late = [(r["method"], r["path"], bearer(r)) for r in recorded
                if bearer(r) in noticed and r["sendable"] > noticed[bearer(r)]]
        self.assertEqual(late, [], "requests after their token's sign-out notice")
        self.assertNotIn("", {bearer(r) for r in recorded}, "a request without a token")
        # Every sign-out stopped whatever step its generation was in: none of that failed.
        stopped = [m for m in self.agents[0].messages()
                   if "interrupted" in m or (m.startswith("outbox: ") and "failed" in m)]
        self.assertEqual(stopped, [])

    def test_a_kill_during_an_upload_loses_no_event(self):
        a = self.start_agent()
        status, _, _ = api("POST", "/login",
                           '{"token":"tok-kill","user_name":"Ann","organization":"Acme"}')
        self.assertEqual(status, 200)
        self.wait_for("the first sync", lambda: self.requests_to("/api/agent/sync"))
        self.stop_agent(a)

        ids = [f"agent-{n:016x}" for n in range(60)]
        scenario.pending_events(self.data / "agent.db", [
            (event_id, scenario.utc_text(time.time() - 600 + n), {"window_title": f"{n}.cpp"})
            for n, event_id in enumerate(ids)])

        # The second batch is held on its way; the agent dies meanwhile.
        with self.backend.lock:
            self.backend.requests.clear()
            self.backend.scripts["/api/agent/activities"] = [
                [{"status": 200, "body": '{"ok":true}'}, 1],
                [{"status": 200, "body": '{"ok":true}', "delay": 3}, 1]]
        b = self.start_agent("again")
        self.wait_requests("/api/agent/activities", 2)
        b.kill()
        wait_port_free()

        self.start_agent("third")
        def arrived():
            got = {e["client_event_id"] for r in self.requests_to("/api/agent/activities")
                   for e in json.loads(r["body"])["events"]}
            return got if set(ids) <= got else None
        self.wait_for("every seeded event uploaded", arrived)
        db = sqlite3.connect(str(self.data / "agent.db"), timeout=10)
        try:
            self.assertEqual(db.execute("PRAGMA quick_check").fetchone()[0], "ok")
        finally:
            db.close()

    def test_a_damaged_outbox_gives_its_pending_events_to_the_fresh_one(self):
        a = self.start_agent()
        self.assertEqual(api("POST", "/login", '{"token":"tok-before","user_name":"Ann",'
                                               '"organization":"Acme"}')[0], 200)
        self.wait_for("the first sync", lambda: self.requests_to("/api/agent/sync"))
        self.stop_agent(a)

        ann, bob = owner("Acme", "Ann"), owner("Other", "Bob")
        seeded = [(f"agent-{n:016x}", ann if n < 400 else bob) for n in range(405)]
        path = self.data / "agent.db"
        scenario.pending_events(path, [
            (event_id, scenario.utc_text(time.time() - 900 + n),
             {"window_title": f"{n}.cpp " + "x" * 200, "owner": who})
            for n, (event_id, who) in enumerate(seeded)])
        # The events table's top page overwritten, as a bad sector would leave it.
        db = sqlite3.connect(str(path), timeout=10)
        try:
            root = db.execute("SELECT rootpage FROM sqlite_master WHERE name = 'events'").fetchone()[0]
            size = db.execute("PRAGMA page_size").fetchone()[0]
        finally:
            db.close()
        with open(path, "r+b") as f:
            f.seek((root - 1) * size)
            f.write(b"\xff" * size)
        with self.backend.lock:
            self.backend.requests.clear()

        b = self.start_agent("again")
        counts = "saved 405 pending events from the damaged database, 0 unreadable"
        self.assertIn("db: " + counts, b.messages()[b.skip:])
        aside = [f for f in self.data.iterdir()
                 if f.name.startswith("agent.db.damaged-") and f.name[-1] == "Z"]
        self.assertEqual(len(aside), 1, "the damaged file stays")

        # The sign-in was lost with the file; Ann's next one sends her events, and only hers.
        self.assertEqual(api("POST", "/login", '{"token":"tok-after","user_name":"Ann",'
                                               '"organization":"Acme"}')[0], 200)
        mine = {event_id for event_id, who in seeded if who == ann}
        def arrived():
            got = {e["client_event_id"] for r in self.requests_to("/api/agent/activities")
                   for e in json.loads(r["body"])["events"]}
            return got if mine <= got else None
        got = self.wait_for("Ann's saved events uploaded", arrived)
        self.assertEqual(got, mine, "no event of another sign-in")
        self.assertEqual({bearer(r) for r in self.requests_to("/api/agent/activities")},
                         {"tok-after"})
        report = self.wait_requests("/api/client-errors", 1)[0]
        self.assertIn(counts, json.loads(report["body"])["message"])
        db = sqlite3.connect(str(path), timeout=10)
        try:
            self.assertEqual(db.execute("PRAGMA quick_check").fetchone()[0], "ok")
            self.assertEqual(db.execute("SELECT count(*) FROM events WHERE owner = ? AND synced = 0",
                                        (bob,)).fetchone()[0], 5)
        finally:
            db.close()


if __name__ == "__main__":
    scenario.run()
