#!/usr/bin/env python3
"""The agent on the user's desktop: start with the OS on by default and following the
user's choice across restarts, and (where there is a notification area) pausing and
resuming tracking from the tray menu."""
import argparse
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import threading
import time
import unittest
from pathlib import Path

from agent_run import Agent, WINE, wait_port_free, windows_path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools" / "dev-backend"))
import dev_backend  # noqa: E402

ARGS = None
LISTENING = "listening on 127.0.0.1:4000"
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
PAUSE_ITEM, AUTOSTART_ITEM = 3, 5  # positions in the tray menu


def has_tray():
    return ARGS.runner == "wine" and bool(os.environ.get("DISPLAY"))


def wine(*args):
    return subprocess.run([WINE, *args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          stdin=subprocess.DEVNULL, timeout=60)


class AgentDesktopTest(unittest.TestCase):
    def setUp(self):
        wait_port_free()
        self.root = Path(ARGS.workdir) / self.id().rsplit(".", 1)[-1]
        shutil.rmtree(self.root, ignore_errors=True)
        self.root.mkdir(parents=True)
        self.agents = []
        if ARGS.runner == "wine":
            wine("reg", "delete", RUN_KEY, "/v", "QuorvelAgent", "/f")

    def tearDown(self):
        for a in self.agents:
            a.kill()
        if ARGS.runner == "wine":
            wine("reg", "delete", RUN_KEY, "/v", "QuorvelAgent", "/f")

    def start(self, name):
        a = Agent(ARGS.agent, ARGS.runner, self.root, name)
        self.agents.append(a)
        skip = len(a.messages())
        a.start()
        a.wait_for_message(lambda m: m == LISTENING, skip=skip)
        a.skip = skip
        return a

    def stop(self, a):
        if ARGS.runner == "native":
            a.wait_for_message(lambda m: m.startswith("tray unavailable ("), skip=a.skip)
            a.signal(signal.SIGTERM)
            self.assertEqual(a.wait(), 0)
        else:
            a.kill()
        wait_port_free()

    def click(self, item):
        poke = subprocess.run([WINE, windows_path(ARGS.tray_poke), "click", str(item)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        self.assertEqual(poke.returncode, 0, "the tray's window was not found")

    def autostart_entry(self):
        """The command the system would start at sign-in, or None."""
        if ARGS.runner == "native":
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
        exe = str(Path(ARGS.agent).resolve())
        return f'"{windows_path(exe)}"' if ARGS.runner == "wine" else f'"{exe}"'

    def wait_for(self, predicate, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return
            time.sleep(0.1)
        self.fail("condition not met in time")

    def test_start_with_the_os_is_on_by_default_and_follows_the_users_choice(self):
        a = self.start("first")
        self.assertEqual(self.autostart_entry(), self.expected_command())

        if has_tray():
            self.click(AUTOSTART_ITEM)
            a.wait_for_message(lambda m: m == "tray: start-with-Windows disabled")
            self.assertIsNone(self.autostart_entry())
        else:
            # Without a tray, switch it off the way the tray's toggle stores it.
            self.stop(a)
            db = sqlite3.connect(str(self.root / "Quorvel" / "agent.db"))
            db.execute("INSERT INTO agent_state (id, autostart_user_disabled) VALUES (1, 1) "
                       "ON CONFLICT (id) DO UPDATE SET autostart_user_disabled = 1")
            db.commit()
            db.close()
            (self.root / "config" / "autostart" / "quorvel-agent.desktop").unlink()
            a = None
        if a:
            self.stop(a)

        # Switched off stays off across a restart.
        b = self.start("second")
        self.assertIsNone(self.autostart_entry())
        if has_tray():
            self.click(AUTOSTART_ITEM)
            b.wait_for_message(lambda m: m == "tray: start-with-Windows enabled")
            self.assertEqual(self.autostart_entry(), self.expected_command())

    def test_pause_and_resume_from_the_tray(self):
        if not has_tray():
            self.skipTest("no notification area here")
        server, backend = dev_backend.serve(8787, quiet=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            a = self.start("agent")
            import http.client
            conn = http.client.HTTPConnection("127.0.0.1", 4000, timeout=15)
            conn.request("POST", "/login", '{"token":"tray-tok","user_name":"Ann"}')
            self.assertEqual(conn.getresponse().status, 200)
            conn.close()
            beats = lambda: [r for r in backend.requests if r["path"] == "/api/agent/heartbeat"]
            self.wait_for(lambda: len(beats()) >= 1)

            self.click(PAUSE_ITEM)
            a.wait_for_message(lambda m: m == "tray: tracking paused")
            row = lambda: sqlite3.connect(str(self.root / "Quorvel" / "agent.db")).execute(
                "SELECT paused, logged_in FROM agent_state").fetchone()
            self.assertEqual(row(), (1, 1))
            before = len(beats())

            self.click(PAUSE_ITEM)
            a.wait_for_message(lambda m: m == "tray: tracking resumed")
            self.wait_for(lambda: len(beats()) > before)
            self.assertEqual(dict(beats()[-1]["headers"])["Authorization"], "Bearer tray-tok")
            self.assertEqual(row(), (0, 1))
        finally:
            server.shutdown()
            server.server_close()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--runner", choices=["native", "wine"], required=True)
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--tray-poke")
    ARGS, rest = parser.parse_known_args()
    Path(ARGS.workdir).mkdir(parents=True, exist_ok=True)
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
