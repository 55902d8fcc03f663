#!/usr/bin/env python3
"""The agent on the user's desktop: start with the OS on by default and following the
user's choice across restarts, (where there is a notification area) pausing and resuming
tracking from the tray menu, and a development copy that shares nothing with the product."""
import json
import sqlite3
import subprocess
import time
from pathlib import Path

import scenario
from agent_run import WINE, data_folder, windows_path
from scenario import AUTOSTART_ITEM, PAUSE_ITEM, api, click_tray, has_tray

RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
# The product's entry and a development copy's, on Windows and on Linux.
ENTRIES = {"wine": ("QuorvelAgent", "QuorvelAgentDev"),
           "native": ("quorvel-agent", "quorvel-agent-dev")}


def wine(*args):
    return subprocess.run([WINE, *args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          stdin=subprocess.DEVNULL, timeout=60)


class AgentDesktopTest(scenario.BackendTestCase):
    def setUp(self):
        super().setUp()
        self.delete_run_values()
        if has_tray():
            self.start_shell_recorder()

    def tearDown(self):
        super().tearDown()
        self.delete_run_values()

    def delete_run_values(self):
        if scenario.args.runner == "wine":
            for name in ENTRIES["wine"]:
                wine("reg", "delete", RUN_KEY, "/v", name, "/f")

    def click(self, item):
        self.assertTrue(click_tray(item), "the tray's window was not found")

    def autostart_entry(self, dev=False):
        """The command the system would start at sign-in for the product (or the development
        copy), or None."""
        name = ENTRIES[scenario.args.runner][dev]
        if scenario.args.runner == "native":
            entry = self.root / "config" / "autostart" / f"{name}.desktop"
            if not entry.exists():
                return None
            lines = entry.read_text(encoding="utf-8").splitlines()
            return next(l[len("Exec="):] for l in lines if l.startswith("Exec="))
        out = wine("reg", "query", RUN_KEY, "/v", name)
        if out.returncode != 0:
            return None
        line = next(l for l in out.stdout.decode("utf-8", "replace").splitlines()
                    if l.split() and l.split()[0] == name)
        return line.split("REG_SZ", 1)[1].strip()

    def expected_command(self, exe):
        exe = str(Path(exe).resolve())
        return f'"{windows_path(exe)}"' if scenario.args.runner == "wine" else f'"{exe}"'

    def test_start_with_the_os_is_on_by_default_and_follows_the_users_choice(self):
        # The product's default; a development copy's is tried below.
        product = scenario.args.product_agent
        a = self.start_agent("first", exe=product)
        self.assertEqual(self.autostart_entry(), self.expected_command(product))

        if has_tray():
            self.wait_tray_tip("Quorvel Agent \u2014 not signed in")
            self.click(AUTOSTART_ITEM)
            a.wait_for_message(lambda m: m == "tray: start-with-Windows disabled")
            self.assertIsNone(self.autostart_entry())
        else:
            # Without a tray, switch it off the way the tray's toggle stores it.
            self.stop_agent(a)
            db = sqlite3.connect(str(self.root / "Quorvel" / "agent.db"))
            db.execute("INSERT INTO agent_state (id, autostart_user_disabled) VALUES (1, 1) "
                       "ON CONFLICT (id) DO UPDATE SET autostart_user_disabled = 1")
            db.commit()
            db.close()
            (self.root / "config" / "autostart" / "quorvel-agent.desktop").unlink()
            a = None
        if a:
            self.stop_agent(a)

        # Switched off stays off across a restart.
        b = self.start_agent("second", exe=product)
        self.assertIsNone(self.autostart_entry())
        if has_tray():
            self.wait_tray_tip("Quorvel Agent \u2014 not signed in", icon=2)
            self.click(AUTOSTART_ITEM)
            b.wait_for_message(lambda m: m == "tray: start-with-Windows enabled")
            self.assertEqual(self.autostart_entry(), self.expected_command(product))

    def test_pause_and_resume_from_the_tray(self):
        if not has_tray():
            self.skipTest("no notification area here")
        a = self.start_agent()
        status, _, _ = api("POST", "/login", '{"token":"tray-tok","user_name":"Ann"}')
        self.assertEqual(status, 200)
        self.wait_requests("/api/agent/heartbeat", 1)
        row = lambda: sqlite3.connect(str(self.data / "agent.db")).execute(
            "SELECT paused, logged_in FROM agent_state").fetchone()

        # The menu shows a sign-in at its next refresh, up to 15 s later; Pause is grey until then.
        self.wait_tray_tip("Quorvel Agent \u2014 Ann (")
        self.click(PAUSE_ITEM)
        a.wait_for_message(lambda m: m == "tray: tracking paused")
        self.assertEqual(row(), (1, 1))
        self.wait_tray_tip("Quorvel Agent \u2014 Ann (paused)")
        before = len(self.requests_to("/api/agent/heartbeat"))

        self.click(PAUSE_ITEM)
        a.wait_for_message(lambda m: m == "tray: tracking resumed")
        beats = self.wait_requests("/api/agent/heartbeat", before + 1)
        self.assertEqual(dict(beats[-1]["headers"])["Authorization"], "Bearer tray-tok")
        self.assertEqual(row(), (0, 1))

    def test_the_development_copy_and_the_product_share_nothing(self):
        product, dev = scenario.args.product_agent, scenario.args.agent
        mine, theirs = self.root / data_folder(dev), self.root / data_folder(product)
        self.assertNotEqual(mine, theirs)

        # The product signed in, with events pending under that sign-in.
        p = self.start_agent("product", exe=product)
        self.assertEqual(api("POST", "/login", '{"token":"tok-product","user_name":"Ann",'
                                               '"organization":"Acme"}')[0], 200)
        self.stop_agent(p)
        scenario.pending_events(theirs / "agent.db", [
            ("agent-00000000000000aa", scenario.utc_text(time.time() - 60), {})])

        # The development copy finds nobody signed in, sends nothing of the product's, and
        # writes no start-at-sign-in entry of its own accord.
        d = self.start_agent("dev")
        snap = json.loads(api("GET", "/status")[2])["data"]
        self.assertEqual((snap["logged_in"], snap.get("user_name")), (False, None))
        self.assertEqual(api("POST", "/login", '{"token":"tok-dev","user_name":"Dev"}')[0], 200)
        self.wait_requests("/api/agent/heartbeat", 1)
        time.sleep(1)
        self.assertIsNone(self.autostart_entry(dev=True))
        self.stop_agent(d)
        with self.backend.lock:
            recorded = list(self.backend.requests)
        self.assertEqual({dict(r["headers"]).get("Authorization") for r in recorded},
                         {"Bearer tok-dev"})
        self.assertNotIn("agent-00000000000000aa", " ".join(r["body"] or "" for r in recorded))

        # The product again: still the product's sign-in, its event still pending, no line
        # of the development copy in its log, and nothing to the development backend.
        with self.backend.lock:
            self.backend.requests.clear()
        self.start_agent("product-again", exe=product)
        snap = json.loads(api("GET", "/status")[2])["data"]
        self.assertEqual((snap["logged_in"], snap.get("user_name")), (True, "Ann"))
        time.sleep(1.5)
        self.assertEqual(self.backend.requests, [])
        log = (theirs / "agent.log").read_text(encoding="utf-8")
        self.assertNotIn("tok-dev", log)
        self.assertEqual(log.count(scenario.starting()), 2, "only the product's own starts")
        self.assertEqual((mine / "agent.log").read_text(encoding="utf-8").count(scenario.starting()), 1)
        if scenario.args.runner == "native":
            self.assertTrue((self.root / "config" / "Quorvel" / "token.key").is_file())
            self.assertTrue((self.root / "config" / "Quorvel-dev" / "token.key").is_file())
        self.assertNotEqual(self.autostart_entry(), self.expected_command(dev))


if __name__ == "__main__":
    scenario.run(("--product-agent", {"required": True}))
