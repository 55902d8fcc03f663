#!/usr/bin/env python3
"""The native agent on a Linux desktop of the test's own (desktop_session.py): the
probe names the X window in front and tells idle time, also across a restart of the X
server and where there is no X at all; the agent uploads events for two windows in front
in turn, a violation and a notification for the blocked one; logind's lock and sleep end
the open segment, a lock sent by anyone else does not."""
import hashlib
import json
import shutil
import struct
import subprocess
import time
from pathlib import Path

import scenario
from desktop_session import Desktop
from probe_tool import ProbeTool

LOGIN = '{"token":"tok-linux","user_name":"Ann","organization":"Acme"}'
SMILE = "\U0001F600"


class DesktopTestCase(scenario.BackendTestCase):
    def setUp(self):
        super().setUp()
        self.desk = Desktop(self.root / "desktop")
        self.tools = []

    def tearDown(self):
        # Ended as its input ends, so a sanitizer's finding shows in its exit status.
        ended = [t.close() for t in self.tools]
        self.desk.close()
        super().tearDown()
        self.assertEqual(ended, [0] * len(ended), "the probe tools' exit status")

    def probe(self, **env):
        tool = ProbeTool(scenario.args.probe_tool, self.desk.env(**env))
        self.tools.append(tool)
        return tool


class ProbeTest(DesktopTestCase):
    def test_the_window_in_front_names_its_process_and_title(self):
        self.desk.start_x()
        probe = self.probe()
        editor, chat = scenario.args.editor, scenario.args.chat
        long_title = "x" * 600
        cases = [
            # (program, title, options, app, exe, title seen)
            (editor, f"Caf\u00e9 {SMILE} notes", [], "Texteditor", "texteditor", f"Caf\u00e9 {SMILE} notes"),
            (chat, "Caf\udce9 in Latin-1", ["--latin1"], "Chatapp", "chatapp", "Caf\u00e9 in Latin-1"),
            (editor, long_title, [], "Texteditor", "texteditor", "x" * 511),
            # A window of another machine's program, one that names no process, and one of
            # another user's process: the title only.
            (editor, "remote", ["--machine", "elsewhere.example"], "", "", "remote"),
            (editor, "no pid", ["--no-pid"], "", "", "no pid"),
            (editor, "nobody's", [], "", "", "nobody's"),
        ]
        for program, title, options, app, exe, seen in cases:
            with self.subTest(title=title[:20]):
                self.desk.window(program, title, *options,
                                 user="nobody" if title == "nobody's" else None)
                got = probe.sample()
                self.assertEqual((got["app"], got["exe"], got["title"]), (app, exe, seen))
        self.assertEqual(probe.notes, [f"desktop: following the windows of X display {self.desk.display}"])

    def test_idle_time_grows_without_input_and_restarts_with_it(self):
        self.desk.start_x()
        probe = self.probe()
        self.desk.touch()
        time.sleep(2.2)
        self.assertGreaterEqual(probe.sample()["idle"], 2)
        self.desk.touch()
        self.assertLessEqual(probe.sample()["idle"], 1)

    def test_the_probe_connects_again_after_the_x_server_went_away(self):
        number = self.desk.start_x()
        self.desk.stop_x()
        probe = self.probe()
        nothing = {"app": "", "exe": "", "title": "", "idle": 0}
        self.assertEqual(probe.sample(), nothing)
        self.desk.start_x(number)
        self.desk.window(scenario.args.editor, "before")
        self.assertEqual(probe.sample()["exe"], "texteditor")
        self.desk.stop_x()
        for _ in range(2):
            self.assertEqual(probe.sample(), nothing)
        self.desk.start_x(number)
        self.desk.window(scenario.args.chat, "after")
        self.assertEqual(probe.sample()["title"], "after")
        display = self.desk.display
        self.assertEqual(probe.notes, [
            f"desktop: X display {display} does not answer — no application in front can be identified",
            f"desktop: following the windows of X display {display}",
            f"desktop: X display {display} went away — connecting again",
            f"desktop: following the windows of X display {display}"])

    def test_without_x_the_probe_says_what_it_cannot_see(self):
        self.desk.start_buses()
        idle_ms = 42_500
        mutter = self.desk.stand_in("mutter", str(idle_ms))
        rows = [
            # (environment, idle seconds, notes)
            ({}, 0, ["desktop: no display — no application in front can be identified"]),
            ({"WAYLAND_DISPLAY": "wayland-0"}, 42,
             ["desktop: Wayland session without X11 — the application in front cannot be known "
              "here; presence only"]),
        ]
        for env, idle, notes in rows:
            with self.subTest(env=env):
                probe = self.probe(**env)
                self.assertEqual(probe.sample(), {"app": "", "exe": "", "title": "", "idle": idle})
                self.assertEqual(probe.notes, notes)
        self.assertEqual(len(mutter.calls("GetIdletime")), 1)

        # Without GNOME's idle monitor the user counts as active, said once.
        mutter.proc.terminate()
        mutter.proc.wait(timeout=10)
        probe = self.probe(WAYLAND_DISPLAY="wayland-0")
        self.assertEqual([probe.sample()["idle"], probe.sample()["idle"]], [0, 0])
        self.assertEqual(probe.notes[1:], ["desktop: no idle monitor on the session bus — the user counts as active"])

        # On XWayland only X11 windows are seen, and the log says so.
        self.desk.start_x()
        probe = self.probe(WAYLAND_DISPLAY="wayland-0")
        self.desk.window(scenario.args.editor, "x11 window")
        self.assertEqual(probe.sample()["exe"], "texteditor")
        self.assertIn(f"desktop: Wayland session with XWayland ({self.desk.display}) — only X11 "
                      "applications' windows can be seen in front", probe.notes)


class AgentOnTheDesktopTest(DesktopTestCase):
    def uploaded_events(self):
        return [e for r in self.requests_to("/api/agent/activities")
                for e in json.loads(r["body"])["events"]]

    def test_two_windows_in_turn_a_blocked_one_and_a_lock(self):
        self.desk.start_x()
        self.desk.start_buses()
        notices = self.desk.stand_in("notifications", "body,body-markup")
        logind = self.desk.stand_in("logind")
        impostor = self.desk.stand_in("impostor")
        # A program whose name is markup to a notification server that reads markup.
        chat = self.root / "chat<b>&app"
        shutil.copy(scenario.args.chat, chat)
        self.backend.set_blocked(["Chat<B>&App"], 3)

        self.desk.window(scenario.args.editor, "notes.txt \u2014 Editor")
        a = self.start_agent(env=self.desk.agent_env())
        a.wait_for_message(lambda m: m.startswith(
            "tray unavailable (no StatusNotifierWatcher on the session bus) — running headless"))
        status, _, _ = scenario.api("POST", "/login", LOGIN)
        self.assertEqual(status, 200)
        self.wait_for("the first sync", lambda: self.requests_to("/api/agent/sync"))
        time.sleep(6)  # a sample (every 5 s) sees the editor in front

        self.desk.window(chat, "#general <team> & co")
        a.wait_for_message(
            lambda m: m == "policy: blocked application detected (Chat<b>&app / chat<b>&app)",
            timeout=15)
        notice = self.wait_for("the warning notification", lambda: notices.calls("Notify"), timeout=10)
        self.assertEqual(len(notice), 1)
        self.assertEqual({k: notice[0][k] for k in ("app", "summary", "body", "timeout")},
                         {"app": "Quorvel Agent", "summary": "Restricted application",
                          "body": "Chat&lt;b&gt;&amp;app is restricted by your organization's policy.",
                          "timeout": 6000})
        editor = self.wait_for("the editor's event", lambda: [
            e for e in self.uploaded_events() if e["exe_name"] == "texteditor"])[-1]
        self.assertEqual((editor["app_name"], editor["window_title"], editor["violation"]),
                         ("Texteditor", "notes.txt \u2014 Editor", False))
        self.assertGreaterEqual(editor["duration_seconds"], 1)

        # A lock sent by a process that is not logind changes nothing.
        impostor.send("lock")
        time.sleep(1.5)
        self.assertFalse(any("session locked" in m for m in a.messages()), a.messages())
        logind.send("lock")
        a.wait_for_message(lambda m: m == "tracker: session locked — segment ended", timeout=10)
        event = self.wait_for("the chat window's event", lambda: [
            e for e in self.uploaded_events() if e["exe_name"] == "chat<b>&app"])[-1]
        self.assertEqual((event["app_name"], event["window_title"], event["violation"]),
                         ("Chat<b>&app", "#general <team> & co", True))

        # Back from the lock the window in front opens a segment again; sleep ends it.
        logind.send("hint false")
        logind.send("unlock")
        self.wait_for("a second warning", lambda: len(notices.calls("Notify")) == 2, timeout=15)
        logind.send("sleep")
        a.wait_for_message(lambda m: m == "tracker: system suspending — segment ended", timeout=10)
        logind.send("wake")
        self.stop_agent(a)
        self.assertEqual(len(logind.calls("GetSessionByPID")), 1)


class ActivityPageTest(DesktopTestCase):
    def test_show_my_activity_holds_exactly_what_the_backend_received(self):
        self.desk.start_x()
        self.desk.start_buses()
        watcher = self.desk.stand_in("watcher")
        portal = self.desk.stand_in("portal")
        logind = self.desk.stand_in("logind")
        self.backend.set_blocked(["texteditor"], 2)
        a = self.start_agent(env=self.desk.agent_env())
        self.wait_for("the icon registered", lambda: watcher.calls("RegisterStatusNotifierItem"),
                      timeout=10)
        status, _, _ = scenario.api("POST", "/login", LOGIN)
        self.assertEqual(status, 200)
        self.wait_for("the first sync", lambda: self.requests_to("/api/agent/sync"))
        # Another person's stretch on the same machine is never shown.
        self.leave_another_persons_event()

        self.desk.window(scenario.args.editor, "<script>alert(1)</script> & notes")
        time.sleep(6)
        self.desk.window(scenario.args.chat, "#general")
        time.sleep(6)
        self.desk.window(scenario.args.editor, "second")
        time.sleep(6)
        logind.send("lock")  # ends the open stretch, which goes out at once
        a.wait_for_message(lambda m: m == "tracker: session locked \u2014 segment ended", timeout=10)
        self.wait_for("every upload recorded as sent", lambda: self.all_recorded(3), timeout=30)

        items = self.wait_for("the menu's items", lambda: self.menu_labels(watcher))
        self.assertEqual(items[scenario.ACTIVITY_ITEM - 1], "Show my activity")
        watcher.send(f"click {scenario.ACTIVITY_ITEM}")
        opened = self.wait_for("the page handed to the portal", lambda: portal.calls("OpenFile"),
                               timeout=15)
        page = self.data / "activity.html"
        self.assertEqual((opened[0]["path"], opened[0]["mode"]), (str(page), 0o600))
        a.wait_for_message(lambda m: m == "tray: activity page opened", timeout=10)
        self.assert_activity_is_what_was_received("Ann @ Acme \u2014 tracking")
        watcher.send(f"click {scenario.QUIT_ITEM}")
        self.assertEqual(a.wait(timeout=20), 0)

    def menu_labels(self, watcher):
        before = len(watcher.records())
        watcher.send("layout")
        found = self.wait_for("the menu", lambda: [r for r in watcher.records()[before:]
                                                   if "layout" in r or "error" in r])[0]
        return [p.get("label", p.get("type")) for _, p in found.get("layout", [])]


def product_icon(largest=64):
    """What the tray should show: the uncompressed 32-bit images of the product's icon up to
    `largest` pixels, as [width, height, SHA-256 of their ARGB bytes, rows top down]."""
    data = (Path(__file__).resolve().parents[2] / "resources" / "quorvel.ico").read_bytes()
    images = []
    for i in range(struct.unpack_from("<H", data, 4)[0]):
        size, offset = struct.unpack_from("<II", data, 6 + 16 * i + 8)
        header, width, height, _, bits, compression = struct.unpack_from("<IiiHHI", data, offset)
        height //= 2
        if header < 40 or bits != 32 or compression != 0 or width > largest:
            continue
        rows = [data[offset + header + 4 * width * y:][:4 * width] for y in reversed(range(height))]
        argb = b"".join(bytes((r[x + 3], r[x + 2], r[x + 1], r[x]))
                        for r in rows for x in range(0, len(r), 4))
        images.append([width, height, hashlib.sha256(argb).hexdigest()])
    return images


class TrayTest(DesktopTestCase):
    def test_the_tray_registers_and_its_menu_pauses_and_quits(self):
        self.desk.start_buses()
        watcher = self.desk.stand_in("watcher")
        a = self.start_agent(env=self.desk.agent_env())
        registered = self.wait_for("the icon registered",
                                   lambda: watcher.calls("RegisterStatusNotifierItem"), timeout=10)
        self.assertEqual(len(registered), 1)
        self.assertRegex(registered[0]["service"], r"^org\.kde\.StatusNotifierItem-\d+-1$")

        def icon():
            before = len(watcher.records())
            watcher.send("icon")
            return self.wait_for("the icon", lambda: [r for r in watcher.records()[before:]
                                                      if "pixmaps" in r or "error" in r])[0]

        # The product's pictures replace the placeholder as soon as the tray is set up.
        shown = self.wait_for("the product's icon", lambda: (lambda i: i if [
            p[:2] for p in i.get("pixmaps", [])] == [[16, 16], [24, 24], [32, 32], [48, 48],
                                                     [64, 64]] else None)(icon()), timeout=10)
        self.assertEqual(shown["icon_name"], "", "the product's own pictures, not a theme's icon")
        self.assertEqual(shown["pixmaps"], product_icon())

        def menu():
            before = len(watcher.records())
            watcher.send("layout")
            found = self.wait_for("the menu", lambda: [r for r in watcher.records()[before:]
                                                       if "layout" in r or "error" in r])[0]
            self.assertNotIn("error", found)
            return [(i, p.get("label", p.get("type")), p.get("enabled"), p.get("toggle-type"))
                    for i, p in found["layout"]]

        self.assertEqual(menu(), [
            (1, "Not signed in", False, None), (2, "separator", None, None),
            (3, "Pause tracking", False, None), (4, "separator", None, None),
            (5, "Start at login", True, "checkmark"), (6, "Show my activity", True, None),
            (7, "Open logs folder", True, None), (8, "separator", None, None),
            (9, "Quit", True, None)])

        def signals(member):
            return len([r for r in watcher.records() if r.get("signal") == member])

        time.sleep(1)  # what start-up told has arrived
        told = {m: signals(m) for m in ("LayoutUpdated", "NewToolTip")}
        status, _, _ = scenario.api("POST", "/login", LOGIN)
        self.assertEqual(status, 200)
        # The status is refreshed every 15 s, and the panel is told.
        self.wait_for("the panel told of the new status", lambda: all(
            signals(m) > n for m, n in told.items()), timeout=30)
        self.wait_for("pause offered", lambda: menu()[2] == (3, "Pause tracking", True, None),
                      timeout=30)
        watcher.send("tooltip")
        tip = self.wait_for("the tooltip", lambda: [r for r in watcher.records() if "tooltip" in r])
        self.assertEqual(tip[0]["tooltip"][0], "Quorvel Agent")
        self.assertIn("Ann", tip[0]["tooltip"][1])

        watcher.send(f"click {scenario.PAUSE_ITEM}")
        a.wait_for_message(lambda m: m == "tray: tracking paused", timeout=10)
        self.wait_for("resume offered", lambda: menu()[2] == (3, "Resume tracking", True, None),
                      timeout=10)
        watcher.send(f"click {scenario.QUIT_ITEM}")
        self.assertEqual(a.wait(timeout=20), 0)
        msgs = a.messages()
        self.assertLess(msgs.index("tray: quit requested"), msgs.index("shutting down"))
        self.assertFalse(any(m.startswith("tray unavailable") for m in msgs))


if __name__ == "__main__":
    scenario.run(("--probe-tool", {"required": True}), ("--editor", {"required": True}),
                 ("--chat", {"required": True}))
