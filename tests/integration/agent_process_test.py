#!/usr/bin/env python3
"""The agent process as a user sees it: start-up lines, the single-instance guard,
a port held by another program, and the orderly end on a stop signal."""
import os
import re
import signal
import socket
import stat
import sys
import time
import unittest
from pathlib import Path

import scenario
from agent_run import PORT, wait_port_free
from scenario import HEADLESS, LISTENING, starting, has_tray, quit_from_tray

LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} .+$")
REFUSED = "another agent instance already appears to be running on 127.0.0.1:4000: "


class AgentProcessTest(scenario.AgentTestCase):
    def assert_database_closed_cleanly(self, a):
        """Closing checkpoints the write-ahead log: nothing is left for a reopen to recover."""
        self.assertTrue((a.data_dir / "agent.db").exists())
        wal = a.data_dir / "agent.db-wal"
        self.assertFalse(wal.exists() and wal.stat().st_size > 0, "agent.db-wal still has content")

    def test_first_start_writes_its_lines_in_order(self):
        a = self.agent().start()
        if has_tray():
            a.wait_for_message(lambda m: m == LISTENING)
            time.sleep(1)
            self.assertEqual(a.messages(), [starting(), LISTENING])
            return
        a.wait_for_message(lambda m: m.startswith(HEADLESS))
        msgs = a.messages()
        self.assertEqual(msgs[:2], [starting(), LISTENING])
        # What a user of that system does to stop it.
        stop = "Task Manager" if scenario.args.runner == "wine" else "kill"
        self.assertRegex(msgs[2], r"^tray unavailable \(.+\) — running headless; "
                                  r"stop with Ctrl\+C or " + stop + "$")
        for line in a.log_lines():
            self.assertRegex(line, LINE)
        if scenario.args.runner == "native":
            self.assertEqual(stat.S_IMODE(a.data_dir.stat().st_mode), 0o700)
            self.assertEqual(stat.S_IMODE(a.log_path.stat().st_mode), 0o600)

    def test_headless_agent_says_there_is_no_session_bus(self):
        runtime = os.environ.get("XDG_RUNTIME_DIR")
        if (scenario.args.runner != "native" or has_tray()
                or any(os.environ.get(v) for v in ("DISPLAY", "WAYLAND_DISPLAY",
                                                   "DBUS_SESSION_BUS_ADDRESS",
                                                   "DBUS_SYSTEM_BUS_ADDRESS"))
                or (runtime and Path(runtime, "bus").exists())
                or Path("/run/dbus/system_bus_socket").exists()):
            self.skipTest("needs the native agent with no display and no bus")
        a = self.agent().start()
        a.wait_for_message(lambda m: m.startswith(HEADLESS))
        # No XDG_RUNTIME_DIR, or no bus in it.
        self.assertRegex(a.messages()[2],
                         r"\(no session bus: (No medium found|No such file or directory)\)")

    def test_second_copy_exits_1_and_says_why_in_the_same_log(self):
        first = self.agent("first").start()
        first.wait_for_message(lambda m: m == LISTENING)
        second = self.agent("second").start()
        self.assertEqual(second.wait(), 1)
        msgs = first.messages()
        self.assertEqual(msgs.count(starting()), 2)
        refusal = [m for m in msgs if m.startswith(REFUSED)]
        self.assertEqual(len(refusal), 1, msgs)
        self.assertGreater(len(refusal[0]), len(REFUSED))
        self.assertEqual(msgs[-2:], [starting(), refusal[0]])
        self.assertIsNone(first.proc.poll(), "the first copy keeps running")

    def test_port_held_by_another_program_ends_the_agent_with_1(self):
        # The folder is the running copy's: the one refused leaves it as it is, even a
        # database it could not read.
        a = self.agent()
        a.data_dir.mkdir(parents=True)
        (a.data_dir / "agent.db").write_bytes(b"not a database")
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", PORT))
            holder.listen()
            a.start()
            self.assertEqual(a.wait(), 1)
        msgs = a.messages()
        self.assertEqual(msgs[0], starting())
        self.assertTrue(msgs[1].startswith(REFUSED), msgs)
        self.assertEqual(len(msgs), 2)
        self.assertEqual(sorted(p.name for p in a.data_dir.iterdir()), ["agent.db", "agent.log"])
        self.assertEqual((a.data_dir / "agent.db").read_bytes(), b"not a database")

    @unittest.skipIf(sys.platform != "linux", "")
    def test_stop_signal_shuts_down_with_0(self):
        if scenario.args.runner != "native":
            self.skipTest("a GUI program under Wine gets no console signals")
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig):
                a = self.agent(root=self.root / sig.name).start()
                a.wait_for_message(lambda m: m.startswith("tray unavailable ("))
                a.signal(sig)
                self.assertEqual(a.wait(), 0)
                self.assertEqual(a.messages()[-1], "shutting down")
                self.assert_database_closed_cleanly(a)
                wait_port_free(5)

    def test_quit_from_the_tray_menu_shuts_down_with_0(self):
        if not has_tray():
            self.skipTest("no notification area here")
        a = self.agent().start()
        a.wait_for_message(lambda m: m == LISTENING)
        self.assertTrue(quit_from_tray(a), "the tray took no Quit")
        self.assertEqual(a.wait(), 0)
        self.assertEqual(a.messages()[-2:], ["tray: quit requested", "shutting down"])
        self.assert_database_closed_cleanly(a)
        wait_port_free(5)

    def test_agent_runs_on_when_its_log_cannot_be_opened(self):
        a = self.agent()
        a.log_path.mkdir(parents=True)  # a folder where the log file should be
        a.start()
        deadline = time.monotonic() + 60
        while True:
            with socket.socket() as probe:
                if probe.connect_ex(("127.0.0.1", PORT)) == 0:
                    break
            self.assertIsNone(a.proc.poll(), "the agent ended")
            self.assertLess(time.monotonic(), deadline, "the agent never claimed its port")
            time.sleep(0.05)
        self.assertTrue(a.log_path.is_dir())


if __name__ == "__main__":
    scenario.run()
