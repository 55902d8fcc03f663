#!/usr/bin/env python3
"""The agent on the user's desktop: start with the OS on by default and following the
user's choice across restarts, and (where there is a notification area) pausing and
resuming tracking from the tray menu."""
import sqlite3
import subprocess
from pathlib import Path

import scenario
from agent_run import WINE, windows_path
from scenario import AUTOSTART_ITEM, PAUSE_ITEM, api, click_tray, has_tray

RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"


def wine(*args):
    return subprocess.run([WINE, *args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          stdin=subprocess.DEVNULL, timeout=60)


class AgentDesktopTest(scenario.BackendTestCase):
    def setUp(self):
        super().setUp()
        if scenario.args.runner == "wine":
            wine("reg", "delete", RUN_KEY, "/v", "QuorvelAgent", "/f")
        if has_tray():
            self.start_shell_recorder()

    def tearDown(self):
        super().tearDown()
        if scenario.args.runner == "wine":
            wine("reg", "delete", RUN_KEY, "/v", "QuorvelAgent", "/f")

    def click(self, item):
        self.assertTrue(click_tray(item), "the tray's window was not found")

    def autostart_entry(self):
        """The command the system would start at sign-in, or None."""
        if scenario.args.runner == "native":
            entry = self.root / "config" / "autostart" / "quorvel-agent.desktop"
            if not entry.exists():
                return None
            lines = entry.read_text(encoding="utf-8").splitlines()
            return next(l[len("Exec="):] for l in lines if l.startswith("Exec="))
        out = wine("reg", "query", RUN_KEY, "/v", "QuorvelAgent")
        if out.returncode != 0:
            return None
        line = next(l for l in out.stdout.decode("utf-8", "replace").splitlines() if "QuorvelAgent" in l)
        return line.split("REG_SZ", 1)[1].strip()

    def expected_command(self):
        exe = str(Path(scenario.args.agent).resolve())
        return f'"{windows_path(exe)}"' if scenario.args.runner == "wine" else f'"{exe}"'

    def test_start_with_the_os_is_on_by_default_and_follows_the_users_choice(self):
        a = self.start_agent("first")
        self.assertEqual(self.autostart_entry(), self.expected_command())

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
        b = self.start_agent("second")
        self.assertIsNone(self.autostart_entry())
        if has_tray():
            self.wait_tray_tip("Quorvel Agent \u2014 not signed in", icon=2)
            self.click(AUTOSTART_ITEM)
            b.wait_for_message(lambda m: m == "tray: start-with-Windows enabled")
            self.assertEqual(self.autostart_entry(), self.expected_command())

    def test_pause_and_resume_from_the_tray(self):
        if not has_tray():
            self.skipTest("no notification area here")
        a = self.start_agent()
        status, _, _ = api("POST", "/login", '{"token":"tray-tok","user_name":"Ann"}')
        self.assertEqual(status, 200)
        self.wait_requests("/api/agent/heartbeat", 1)
        row = lambda: sqlite3.connect(str(self.root / "Quorvel" / "agent.db")).execute(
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


if __name__ == "__main__":
    scenario.run()
