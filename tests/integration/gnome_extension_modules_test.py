#!/usr/bin/env python3
"""The package's extension for GNOME Shell 45 and later, which this machine's GNOME Shell (43)
does not load: its own file, with the shell's modules replaced by stand-ins, run by GJS on a
session bus of its own. It tells the window in front and follows its title, names nothing
on the lock screen, and leaves nothing behind when disabled."""
import json
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
ASSEMBLE = HERE.parents[1] / "packaging" / "gnome-shell-extension" / "assemble"
# The shell's modules, and the stand-ins beside the runner that take their place.
SHELL_MODULES = {"resource:///org/gnome/shell/ui/main.js": "../main.js",
                 "resource:///org/gnome/shell/extensions/extension.js": "../extension.js"}


class ModulesExtensionTest(unittest.TestCase):
    def test_it_tells_the_window_in_front_and_leaves_nothing_behind(self):
        with tempfile.TemporaryDirectory() as tmp:
            work = Path(tmp)
            subprocess.run([ASSEMBLE, work / "package"], check=True)
            shutil.copytree(HERE / "gnome_extension", work / "run")
            text = (work / "package" / "quorvel-agent@quorvel.com" / "extension.js").read_text()
            for module, stand_in in SHELL_MODULES.items():
                self.assertEqual(text.count(f"'{module}'"), 1, module)
                text = text.replace(f"'{module}'", f"'{stand_in}'")
            (work / "run" / "built").mkdir()
            (work / "run" / "built" / "extension.js").write_text(text)
            r = subprocess.run(["dbus-run-session", "--", "gjs", "-m", work / "run" / "run.js"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        seen = json.loads(r.stdout.strip().splitlines()[-1]) if r.stdout.strip() else r.stderr
        editor = [4242, "org.gnome.TextEditor"]
        self.assertEqual(seen["told"], [[0, "", ""], editor + ["notes.txt"], editor + ["todo.txt"],
                                        [0, "", "Terminal"], [0, "", ""]], r.stderr)
        self.assertEqual(seen["asked"][:2], [editor + ["notes.txt"], [0, "", ""]])
        self.assertIn("UnknownMethod", seen["asked"][2], "still exported after disable")
        self.assertEqual(seen["left"], 0, "handlers still connected after disable")


if __name__ == "__main__":
    unittest.main()
