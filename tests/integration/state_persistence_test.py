#!/usr/bin/env python3
"""The agent's state as the real binary keeps it across starts: a sign-in taken over
from the legacy file stays signed in after two starts, and the token is never in
clear in agent.db, its write-ahead log or what stays of the legacy file."""
import json
import os
import sqlite3
import subprocess

import scenario
from agent_run import WINE, windows_path

TOKEN = "tok-3b8e0f5a9d2c4471-persist"
MIGRATED = "state: migrated legacy agent-state.json into SQLite"


class StatePersistenceTest(scenario.AgentTestCase):
    def run_agent_once(self, name):
        a = self.start_agent(name)
        self.stop_agent(a)
        return a

    def probe(self, data_dir):
        out_path = self.root / "probe.out"
        with open(out_path, "wb") as out:
            if scenario.args.runner == "wine":
                cmd = [WINE, scenario.args.probe, windows_path(data_dir)]
            else:
                cmd = [scenario.args.probe, str(data_dir)]
            rc = subprocess.run(cmd, env={**os.environ, "XDG_CONFIG_HOME": str(self.root / "config")}, stdout=out,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                timeout=120).returncode
        lines = out_path.read_text(encoding="utf-8").splitlines()
        self.assertEqual(rc, 0, lines)
        return [line.rstrip("\r") for line in lines]

    def test_sign_in_survives_two_starts_and_stays_protected(self):
        data = self.data
        data.mkdir()
        (data / "agent-state.json").write_text(json.dumps({
            "logged_in": True, "token": TOKEN, "user_name": "Ann Example",
            "organization_name": "Acme & Co", "logged_in_at": "2025-03-04T09:15:30.5+01:00",
            "last_heartbeat_ok": True, "paused": True, "blocked_apps_version": 3}),
            encoding="utf-8")
        # Paused, so no heartbeat runs and changes what is checked here.

        first = self.run_agent_once("first")
        self.run_agent_once("second")

        msgs = first.messages()
        self.assertEqual(msgs.count(MIGRATED), 1, msgs)
        self.assertFalse(any(m.startswith("state: ") and m != MIGRATED for m in msgs), msgs)
        self.assertFalse((data / "agent-state.json").exists())
        # What stays of the legacy file: every field but the token, for the owner alone.
        migrated = data / "agent-state.json.migrated"
        self.assertNotIn(TOKEN[:12].encode(), migrated.read_bytes())
        self.assertEqual(json.loads(migrated.read_text(encoding="utf-8")), {
            "logged_in": True, "token": "", "user_name": "Ann Example",
            "organization_name": "Acme & Co", "logged_in_at": "2025-03-04T09:15:30.5+01:00",
            "last_heartbeat_ok": True, "paused": True, "blocked_apps_version": 3})
        if scenario.args.runner == "native":
            self.assertEqual(migrated.stat().st_mode & 0o777, 0o600)

        for name in ("agent.db", "agent.db-wal"):
            path = data / name
            if path.exists():
                self.assertNotIn(TOKEN[:12].encode(), path.read_bytes(), name)

        db = sqlite3.connect(str(data / "agent.db"))
        try:
            row = db.execute("SELECT logged_in, token, user_name, organization_name, logged_in_at, "
                             "last_heartbeat_ok, blocked_apps_version FROM agent_state").fetchall()
        finally:
            db.close()
        self.assertEqual(len(row), 1)
        logged_in, token, user, org, at, ok, version = row[0]
        self.assertEqual((logged_in, user, org, at, ok, version),
                         (1, "Ann Example", "Acme & Co", "2025-03-04T08:15:30.5Z", 1, 3))
        self.assertTrue(token.startswith(("dpapi:", "sbx1:")), token)

        snapshot, token_back = self.probe(data)[:2]
        self.assertEqual(snapshot,
                         '{"logged_in":true,"user_name":"Ann Example",'
                         '"organization_name":"Acme \\u0026 Co",'
                         '"logged_in_at":"2025-03-04T08:15:30.5Z",'
                         '"last_heartbeat_at":"0001-01-01T00:00:00Z","last_heartbeat_ok":true,'
                         '"paused":true,"version":"%s"}' % scenario.args.version)
        self.assertEqual(token_back, TOKEN)


if __name__ == "__main__":
    scenario.run(("--probe", {"required": True}))
