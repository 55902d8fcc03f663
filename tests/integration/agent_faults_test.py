#!/usr/bin/env python3
"""The real agent under faults: sign-in churn with the development backend recording every
request, and the process killed while an upload is on its way. Each is bounded in time."""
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
        # Handler threads may record in another order than the requests set out in. A request
        # is late when recorded after the notice and sent on the same connection after it, or
        # on a connection accepted later than the notice's.
        noticed = {}
        for n, r in enumerate(recorded):
            if r["path"] == "/api/agent/logout":
                noticed.setdefault(bearer(r), (n, r["connection"]))
        late = [(r["method"], r["path"], bearer(r)) for n, r in enumerate(recorded)
                if bearer(r) in noticed and n > noticed[bearer(r)][0]
                and r["connection"] >= noticed[bearer(r)][1]]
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


if __name__ == "__main__":
    scenario.run()
