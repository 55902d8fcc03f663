#!/usr/bin/env python3
"""The Debian package: what it holds, lintian's verdict, and the agent starting from a
scratch root the package was unpacked into."""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest
from pathlib import Path

from agent_run import wait_port_free

ARGS = None
EXPECTED = [
    "./usr/bin/quorvel-agent",
    "./usr/lib/systemd/user/quorvel-agent.service",
    "./usr/share/applications/quorvel-agent.desktop",
    "./usr/share/doc/quorvel-agent/changelog.gz",
    "./usr/share/doc/quorvel-agent/copyright",
    "./usr/share/gnome-shell/extensions/quorvel-agent-legacy@quorvel.com/extension.js",
    "./usr/share/gnome-shell/extensions/quorvel-agent-legacy@quorvel.com/metadata.json",
    "./usr/share/gnome-shell/extensions/quorvel-agent@quorvel.com/extension.js",
    "./usr/share/gnome-shell/extensions/quorvel-agent@quorvel.com/metadata.json",
    "./usr/share/icons/hicolor/128x128/apps/quorvel-agent.png",
    "./usr/share/icons/hicolor/256x256/apps/quorvel-agent.png",
    "./usr/share/icons/hicolor/32x32/apps/quorvel-agent.png",
    "./usr/share/icons/hicolor/48x48/apps/quorvel-agent.png",
    "./usr/share/man/man1/quorvel-agent.1.gz",
]


def run(cmd, **kwargs):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=300, **kwargs)


class DebPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(ARGS.workdir)
        shutil.rmtree(cls.work, ignore_errors=True)
        cls.work.mkdir(parents=True)
        built = run([ARGS.build_deb, ARGS.version, ARGS.agent, str(cls.work)])
        assert built.returncode == 0, built.stdout
        cls.deb = Path(built.stdout.strip().splitlines()[-1])

    def field(self, name):
        return run(["dpkg-deb", "-f", str(self.deb), name]).stdout.strip()

    def test_contents_and_control(self):
        self.assertEqual(self.deb.name, f"quorvel-agent_{ARGS.version}_amd64.deb")
        listing = run(["dpkg-deb", "-c", str(self.deb)]).stdout.splitlines()
        files = sorted(line.split()[-1] for line in listing if not line.startswith("d"))
        self.assertEqual(files, EXPECTED)
        for line in listing:
            self.assertIn(" root/root ", line)
        self.assertTrue([line for line in listing
                         if line.startswith("-rwxr-xr-x") and line.endswith("./usr/bin/quorvel-agent")])
        self.assertEqual(self.field("Version"), ARGS.version)
        # The linked libraries, as dpkg-shlibdeps names them.
        depends = [d.split()[0] for d in self.field("Depends").split(", ")]
        for library in ("libc6", "libsodium23", "libssl3", "libsystemd0", "libxcb1", "libxcb-ewmh2",
                        "libxcb-screensaver0", "libwayland-client0"):
            self.assertIn(library, depends)
        # SQLite is compiled in, with the options the Windows build uses.
        self.assertNotIn("libsqlite3", depends)
        self.assertEqual(self.field("Recommends"), "")

    def test_lintian_finds_nothing(self):
        result = run(["lintian", "--tag-display-limit", "0", str(self.deb)])
        problems = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual(problems, [])
        self.assertEqual(result.returncode, 0, result.stdout)

    def test_the_unpacked_agent_starts_and_ends_in_order(self):
        root = self.work / "root"
        self.assertEqual(run(["dpkg", "-x", str(self.deb), str(root)]).returncode, 0)
        unit = (root / "usr/lib/systemd/user/quorvel-agent.service").read_text()
        self.assertIn("ExecStart=/usr/bin/quorvel-agent\n", unit)
        data = self.work / "data"
        env = dict(os.environ, LOCALAPPDATA=str(data), XDG_CONFIG_HOME=str(data / "config"))
        # The start-at-login entry a run from the build tree left: the installed agent's first
        # start points it at itself.
        entry = data / "config" / "autostart" / "quorvel-agent.desktop"
        entry.parent.mkdir(parents=True)
        built = f'"{Path(ARGS.agent).resolve()}"'
        entry.write_text(f"[Desktop Entry]\nType=Application\nExec={built}\n")
        installed = root / "usr/bin/quorvel-agent"
        wait_port_free()
        with open(self.work / "agent.out", "wb") as out:
            agent = subprocess.Popen([str(installed)], env=env, stdout=out,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            log = data / "Quorvel" / "agent.log"
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and not (
                    log.exists() and "listening on 127.0.0.1:4000" in log.read_text()):
                self.assertIsNone(agent.poll(), "the agent ended early")
                time.sleep(0.05)
            messages = [line[27:] for line in log.read_text().splitlines()]
            self.assertEqual(messages[0], f"Quorvel desktop agent v{ARGS.version} starting")
            self.assertIn(f"autostart: the start-at-login entry started {built}; it now starts "
                          f"{installed}", messages)
            self.assertIn(f'\nExec="{installed}"\n', entry.read_text())
            agent.send_signal(signal.SIGTERM)
            self.assertEqual(agent.wait(timeout=30), 0)
        finally:
            if agent.poll() is None:
                agent.kill()
                agent.wait()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--build-deb", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--workdir", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
