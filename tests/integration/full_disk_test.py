#!/usr/bin/env python3
"""The native agent with its data folder on a small tmpfs that fills while it is signed in
and events are made, then gets space back: it keeps running, says so once and once more when
space is back, tears no log line, sends every event and none twice, and leaves a sound
database. Full already at start, it takes the stored sign-in up once space is back."""
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import time

# A mount namespace of the test's own (inside a user namespace where it runs without root):
# the tmpfs needs no real root, and it goes when the test ends.
if os.environ.get("QUORVEL_TEST_OWN_MOUNTS") != "1":
    os.environ["QUORVEL_TEST_OWN_MOUNTS"] = "1"
    os.execvp("unshare", ["unshare", "-m" if os.geteuid() == 0 else "-rm", sys.executable,
                          *sys.argv])

import scenario  # noqa: E402
from desktop_session import Desktop  # noqa: E402

LOGIN = '{"token":"tok-disk","user_name":"Ann","organization":"Acme"}'
FULL = "database or disk is full"
LINE = re.compile(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} ")


class FullDiskTest(scenario.BackendTestCase):
    def setUp(self):
        super().setUp()
        self.desk = Desktop(self.root / "desktop")
        self.data.mkdir()
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m,mode=0700", "tmpfs",
                        str(self.data)], check=True)
        # After tearDown has ended the agent; the log stays beside the folder to be read.
        self.addCleanup(subprocess.run, ["umount", "-l", str(self.data)], check=False)
        self.addCleanup(self.keep_log)

    def tearDown(self):
        self.desk.close()
        super().tearDown()

    def keep_log(self):
        if (self.data / "agent.log").exists():
            shutil.copyfile(self.data / "agent.log", self.root / "agent.log")

    def fill(self):
        """Takes every free block of the tmpfs."""
        fd = os.open(self.data / "filler", os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            block = b"\0" * 65536
            while True:
                os.write(fd, block)
        except OSError:
            # The last block of all, as a short write would leave it.
            try:
                while os.write(fd, b"\0" * 512):
                    pass
            except OSError:
                pass
        finally:
            os.close(fd)
        self.assertEqual(os.statvfs(self.data).f_bavail, 0)

    def titles_received(self):
        return [e["window_title"] for e in self.uploaded_events()]

    def front(self, program, title, *extra):
        """A window in front for long enough that a sample (every 5 s) sees it."""
        self.desk.window(program, title, *extra)
        time.sleep(5.5)

    def test_a_disk_that_fills_while_signed_in(self):
        editor, chat = scenario.args.editor, scenario.args.chat
        self.desk.start_x()
        self.desk.window(editor, "notes")
        a = self.start_agent(env=self.desk.agent_env())
        self.assertEqual(scenario.api("POST", "/login", LOGIN)[0], 200)
        self.wait_for("the first sync", lambda: self.requests_to("/api/agent/sync"))
        time.sleep(5.5)

        self.desk.window(chat, "before")
        self.wait_for("the first event", lambda: "notes" in self.titles_received(), timeout=15)

        # The disk fills while the backend stores the next batch: its mark cannot be written.
        with self.backend.lock:
            self.backend.scripts["/api/agent/activities"] = [
                [{"status": 200, "body": '{"ok":true}', "delay": 3}, 1]]
        self.desk.window(editor, "during")
        self.wait_requests("/api/agent/activities", 2, timeout=15)
        self.fill()
        filled_at = len(a.messages())
        time.sleep(3.5)
        # Events made meanwhile: the segment "during" ends, "full" is stored at every sample.
        self.front(chat, "full")
        self.front(chat, "full")
        self.assertIsNone(a.proc.poll(), "the agent keeps running")
        self.assertEqual(len(self.requests_to("/api/agent/activities")), 2,
                         "nothing goes out while marks cannot be written")

        (self.data / "filler").unlink()
        self.desk.window(editor, "after")
        self.wait_for("the events made while the disk was full",
                      lambda: "full" in self.titles_received(), timeout=15)
        # A window of no identifiable program ends the last segment.
        self.desk.window(editor, "no program", "--no-pid")
        self.wait_for("the last event", lambda: "after" in self.titles_received(), timeout=15)

        # Every event once: none twice, none lost.
        ids = [e["client_event_id"] for e in self.uploaded_events()]
        self.assertEqual(len(ids), len(set(ids)), "an event uploaded twice")
        self.assertEqual(sorted(self.titles_received()),
                         sorted(["notes", "before", "during", "full", "after"]))
        db = sqlite3.connect(str(self.data / "agent.db"), timeout=10)
        try:
            self.assertEqual(db.execute("SELECT count(*) FROM events WHERE synced = 0")
                             .fetchone()[0], 0)
            self.assertEqual(db.execute("SELECT count(*) FROM history").fetchone()[0], 5)
        finally:
            db.close()

        self.stop_agent(a)
        db = sqlite3.connect(str(self.data / "agent.db"), timeout=10)
        try:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
        finally:
            db.close()

        # Whole lines only; each failure said once, and its end once.
        text = (self.data / "agent.log").read_bytes().decode("utf-8")
        self.assertTrue(text.endswith("\n"))
        for line in text.splitlines():
            self.assertRegex(line, "^" + LINE.pattern)
            self.assertEqual(len(LINE.findall(line)), 1, f"a torn line: {line!r}")
        since = a.messages()[filled_at:]
        self.assertEqual(len(since), len(set(since)), f"a line for every attempt: {since}")
        said = [m for m in since if m.startswith("outbox: ")]
        self.assertEqual(said, [f"outbox: cannot mark uploaded events: {FULL}",
                                f"outbox: cannot store events: {FULL}",
                                "outbox: storing events again",
                                "outbox: marking uploaded events again"])

    def test_a_disk_already_full_at_start(self):
        editor = scenario.args.editor
        self.desk.start_x()
        a = self.start_agent(env=self.desk.agent_env())
        self.assertEqual(scenario.api("POST", "/login", LOGIN)[0], 200)
        self.wait_for("the first sync", lambda: self.requests_to("/api/agent/sync"))
        self.stop_agent(a)

        self.fill()
        with self.backend.lock:
            self.backend.requests.clear()
        b = self.start_agent("full", env=self.desk.agent_env())
        time.sleep(3)
        self.assertIsNone(b.proc.poll(), "the agent keeps running")
        self.assertEqual(self.backend.requests, [], "nothing to send without the sign-in")

        # Space back: the stored sign-in comes back without a restart.
        (self.data / "filler").unlink()
        self.wait_for("the stored sign-in's heartbeat",
                      lambda: self.requests_to("/api/agent/heartbeat"), timeout=15)
        self.front(editor, "after")
        self.desk.window(editor, "no program", "--no-pid")
        self.wait_for("an event after", lambda: "after" in self.titles_received(), timeout=15)
        said = [m for m in b.messages() if m.startswith("state: ") or m.startswith("resuming")]
        self.assertEqual(said[1:], ["state: the stored state is read now",
                                    "resuming heartbeat for previously logged-in session"])
        self.assertTrue(said[0].startswith("state: opening database failed: "), said)

if __name__ == "__main__":
    scenario.run(("--editor", {"required": True}), ("--chat", {"required": True}))
