#!/usr/bin/env python3
"""The Windows installer and signing. Under Wine, in a prefix of its own: a quiet install puts
the agent, its shortcut and its uninstall entry in place and starts it; a newer package ends
the running agent in order (the open segment's event reaches the backend) and starts the new
one; a quiet uninstall ends it and removes the files and the Run value, keeping agent.db.
Without Wine: a throw-away certificate signs the .exe and the package, and the signatures
verify."""
import json
import os
import re
import shutil
import subprocess
import time
import unittest
from pathlib import Path

import scenario
from agent_run import WINE, wait_port_free, windows_path
from scenario import api

WINESERVER = "/usr/lib/wine/wineserver"
PRODUCT = "Quorvel Desktop Agent"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
LOGIN = '{"token":"tok-msi","user_name":"Ann","organization":"Acme"}'


def next_version(version):
    major, minor, patch = version.split(".")
    return f"{major}.{minor}.{int(patch) + 1}"


def run(cmd, timeout=120, **kwargs):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=timeout, **kwargs)


class SigningTest(unittest.TestCase):
    def test_a_throwaway_certificate_signs_the_exe_and_the_package_and_both_verify(self):
        work = Path(scenario.args.workdir) / "signing"
        shutil.rmtree(work, ignore_errors=True)
        work.mkdir(parents=True)
        key, cert, pfx = work / "key.pem", work / "cert.pem", work / "cert.pfx"
        env = dict(os.environ, QUORVEL_SIGN_PASSWORD="throw-away pass")
        self.assertEqual(run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                              "-keyout", key, "-out", cert, "-days", "1",
                              "-subj", "/CN=Quorvel test signing",
                              "-addext", "extendedKeyUsage=codeSigning"]).returncode, 0)
        self.assertEqual(run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", cert,
                              "-out", pfx, "-passout", "env:QUORVEL_SIGN_PASSWORD"],
                             env=env).returncode, 0)
        exe, msi = work / "quorvel-agent.exe", work / "quorvel-agent.msi"
        shutil.copy(scenario.args.agent, exe)
        self.assertEqual(run([scenario.args.build_msi, scenario.args.version, exe, msi]).returncode, 0)

        def verify(path):
            return run(["osslsigncode", "verify", "-CAfile", cert, "-in", path])

        wrong = run([scenario.args.sign, pfx, exe], env=dict(env, QUORVEL_SIGN_PASSWORD="wrong"))
        self.assertNotEqual(wrong.returncode, 0)
        self.assertNotEqual(verify(exe).returncode, 0, "a failed signing leaves the file unsigned")

        signed = run([scenario.args.sign, pfx, exe, msi], env=env)
        self.assertEqual(signed.returncode, 0, signed.stdout)
        self.assertNotIn("throw-away pass", signed.stdout)
        for path in (exe, msi):
            with self.subTest(path.name):
                result = verify(path)
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assertIn("Signature verification: ok", result.stdout)
                self.assertRegex(result.stdout, r"(?i)message digest algorithm\s*:\s*sha256")


class WindowsInstallerTest(scenario.BackendTestCase):
    @classmethod
    def setUpClass(cls):
        work = Path(scenario.args.workdir) / "installer"
        cls.prefix = work / "prefix"
        cls.stop_wine()
        shutil.rmtree(work, ignore_errors=True)
        work.mkdir(parents=True)
        os.environ["WINEPREFIX"] = str(cls.prefix)
        os.environ["WINEDEBUG"] = "-all"
        cls.versions = [scenario.args.version, next_version(scenario.args.version)]
        # The development copy under the product's name, so that it reports to the
        # development backend.
        exe = work / "quorvel-agent.exe"
        shutil.copy(scenario.args.agent, exe)
        cls.msis = []
        for version in cls.versions:
            msi = work / f"quorvel-agent-{version}-x64.msi"
            subprocess.run([scenario.args.build_msi, version, str(exe), str(msi)], check=True,
                           timeout=60)
            cls.msis.append(msi)
        with open(work / "wineboot.out", "wb") as out:
            subprocess.run([WINE, "wineboot", "-i"], stdout=out, stderr=subprocess.STDOUT,
                           stdin=subprocess.DEVNULL, check=True, timeout=180)
        users = [p for p in (cls.prefix / "drive_c" / "users").iterdir()
                 if p.name != "Public" and (p / "AppData").is_dir()]
        cls.home = users[0]

    @classmethod
    def tearDownClass(cls):
        cls.stop_wine()

    @classmethod
    def stop_wine(cls):
        if (cls.prefix / "system.reg").exists():
            env = dict(os.environ, WINEPREFIX=str(cls.prefix))
            subprocess.run([WINESERVER, "-k"], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)
            subprocess.run([WINESERVER, "-w"], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)

    def tearDown(self):
        if getattr(self, "notepad", None):
            scenario.close_wine_program(self.notepad, "notepad.exe")
        subprocess.run([WINE, "taskkill", "/f", "/im", "quorvel-agent.exe"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        super().tearDown()

    # ---- what a user or an administrator sees

    def msiexec(self, *args):
        with open(self.root / "msiexec.out", "ab") as out:
            return subprocess.run([WINE, "msiexec", *args], stdout=out, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL, timeout=180).returncode

    def reg_query(self, *args):
        return run([WINE, "reg", "query", *args], timeout=60)

    def uninstall_entries(self):
        """(DisplayName, DisplayVersion, Publisher) of every entry naming the product."""
        out = self.reg_query(UNINSTALL_KEY, "/s").stdout
        entries = []
        for block in re.split(r"\r?\n(?=HKEY_)", out):
            values = dict(re.findall(r"^[ \t]+(\w+)[ \t]+REG_\w+[ \t]*(.*?)[ \t]*$", block, re.M))
            if values.get("DisplayName") == PRODUCT:
                entries.append((values["DisplayName"], values.get("DisplayVersion"),
                                values.get("Publisher")))
        return entries

    @property
    def installed_exe(self):
        return self.home / "AppData" / "Local" / "Programs" / "Quorvel" / "quorvel-agent.exe"

    @property
    def shortcut(self):
        return (self.home / "AppData" / "Roaming" / "Microsoft" / "Windows" / "Start Menu" /
                "Programs" / "Quorvel Agent.lnk")

    @property
    def data_dir(self):
        return self.home / "AppData" / "Local" / "Quorvel"

    def messages(self):
        try:
            return [line[27:] for line in
                    (self.data_dir / "agent.log").read_text(encoding="utf-8").splitlines()]
        except FileNotFoundError:
            return []

    def wait_health(self):
        def health():
            try:
                return api("GET", "/health")
            except OSError:
                return None
        return self.wait_for("the installed agent's /health", health, timeout=60)

    def uploaded_events(self):
        return [e for r in self.requests_to("/api/agent/activities")
                for e in json.loads(r["body"])["events"]]

    def test_install_upgrade_and_uninstall(self):
        old, new = self.versions
        starting = f"Quorvel desktop agent v{old} starting"  # both packages hold one build

        # A quiet per-user install: files, shortcut, uninstall entry, and the agent runs.
        self.assertEqual(self.msiexec("/i", windows_path(self.msis[0]), "/qn"), 0)
        self.assertTrue(self.installed_exe.is_file())
        self.assertTrue(self.shortcut.is_file())
        self.assertEqual(self.uninstall_entries(), [(PRODUCT, old, "Quorvel")])
        status, _, body = self.wait_health()
        self.assertEqual((status, body),
                         (200, b'{"success":true,"data":{"version":"%s"},"message":"ok"}\n'
                          % old.encode()))
        self.assertEqual(self.messages().count(starting), 1)
        self.assertEqual(self.reg_query(RUN_KEY, "/v", "QuorvelAgent").returncode, 0,
                         "the agent switched start-with-Windows on")

        # Signed in with notepad in front, a newer package replaces the running agent.
        self.assertEqual(api("POST", "/login", LOGIN)[0], 200)
        self.wait_requests("/api/agent/sync", 1)
        with open(self.root / "notepad.out", "ab") as out:
            self.notepad = subprocess.Popen([WINE, "notepad.exe"], stdout=out,
                                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        time.sleep(8)
        self.assertEqual(self.msiexec("/i", windows_path(self.msis[1]), "/qn"), 0)
        found = self.wait_for("the open segment's event uploaded by the new agent", lambda: [
            e for e in self.uploaded_events() if e["exe_name"] == "notepad.exe"], timeout=60)
        self.assertGreaterEqual(found[0]["duration_seconds"], 2)
        self.wait_health()
        msgs = self.messages()
        self.assertEqual(msgs.count(starting), 2, msgs)
        first, second = [i for i, m in enumerate(msgs) if m == starting]
        self.assertIn("shutting down", msgs[first:second], "the old agent ended in order")
        self.assertFalse([m for m in msgs if m.startswith("another agent instance")],
                         "never two agents")
        self.assertEqual(self.uninstall_entries(), [(PRODUCT, new, "Quorvel")])

        # A quiet uninstall ends the agent and removes what the package and the agent put
        # in place, but not the user's data.
        self.assertEqual(self.msiexec("/x", windows_path(self.msis[1]), "/qn"), 0)
        wait_port_free()
        self.assertEqual(self.messages()[-1], "shutting down")
        self.assertFalse(self.installed_exe.exists())
        self.assertFalse(self.shortcut.exists())
        self.assertEqual(self.uninstall_entries(), [])
        self.assertNotEqual(self.reg_query(RUN_KEY, "/v", "QuorvelAgent").returncode, 0,
                            "the Run value is gone")
        self.assertTrue((self.data_dir / "agent.db").is_file())


if __name__ == "__main__":
    scenario.run(("--build-msi", {"required": True}), ("--sign", {"required": True}))
