"""A Linux desktop of the test's own: an X display (Xvfb) with an EWMH window manager
(openbox), private session and "system" buses, and stand-ins for the desktop's D-Bus
services (bus_stand_in.py)."""
import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from agent_run import wait_until

HERE = Path(__file__).resolve().parent
# Debian's interpreter carries python3-dbus; another one on PATH may not.
BUS_PYTHON = "/usr/bin/python3" if Path("/usr/bin/python3").exists() else sys.executable


class Desktop:
    def __init__(self, folder):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.procs = []
        self.display = None
        self.xvfb = self.wm = None

    # ---- X

    def start_x(self, number=None):
        """Xvfb on a free display number (or `number` again) with openbox managing it."""
        args = ["Xvfb", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"]
        if number is None:
            r, w = os.pipe()
            self.xvfb = self.spawn(args + ["-displayfd", str(w)], "xvfb", pass_fds=(w,))
            os.close(w)
            with os.fdopen(r) as f:
                number = int(f.readline().strip())
        else:
            self.xvfb = self.spawn(args + [f":{number}"], "xvfb")
        self.display = f":{number}"
        wait_until("the X display", lambda: self.x_answers())
        self.wm = self.spawn(["openbox", "--sm-disable"], "openbox", env=self.env())
        wait_until("openbox managing the display", lambda: "window id" in self.xprop_root(
            "_NET_SUPPORTING_WM_CHECK"))
        return number

    def stop_x(self):
        for p in (self.wm, self.xvfb):
            end(p)
        self.wm = self.xvfb = None

    def x_answers(self):
        return subprocess.run(["xprop", "-root", "-display", self.display], env=self.env(),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0

    def xprop_root(self, prop):
        return subprocess.run(["xprop", "-root", "-display", self.display, prop], env=self.env(),
                              capture_output=True, text=True).stdout

    def window(self, program, title, *extra, user=None):
        """A window of `program` (tests/platform/posix/x_window under some name) in front;
        (process, window id)."""
        cmd = [str(program), title, *extra]
        if user:
            who = pwd.getpwnam(user)
            cmd = ["setpriv", f"--reuid={who.pw_uid}", f"--regid={who.pw_gid}", "--clear-groups"] + cmd
        p = self.spawn(cmd, "windows", env=self.env(), stdout=subprocess.PIPE, text=True)
        self.procs.append(p)
        wid = int(p.stdout.readline())
        p.stdout.close()
        self.activate(wid)
        return p, wid

    def activate(self, wid):
        def in_front():
            if f"{wid:#x}" in self.xprop_root("_NET_ACTIVE_WINDOW"):
                return True
            # Asked again until the window manager has taken the window on.
            subprocess.run(["xdotool", "windowactivate", str(wid)], env=self.env(),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)
            time.sleep(0.1)
            return False
        wait_until("the window in front", in_front)

    def touch(self):
        """Input, as a user's mouse would make it."""
        subprocess.run(["xdotool", "mousemove_relative", "--", "5", "5"], env=self.env(), check=True,
                       timeout=20)

    # ---- D-Bus

    def start_buses(self):
        self.session_bus = self.bus("session")
        self.system_bus = self.bus("system")

    def bus(self, name):
        # Socket paths are short; the build tree's may not be.
        if not getattr(self, "sockets", None):
            self.sockets = Path(tempfile.mkdtemp(prefix="quorvel-bus-"))
        socket = self.sockets / name
        address = f"unix:path={socket}"
        p = self.spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                        f"--address={address}"], name + "-bus")
        self.procs.append(p)
        wait_until(f"the {name} bus", lambda: socket.exists())
        return address

    def stand_in(self, role, *extra):
        """A D-Bus service stand-in (bus_stand_in.py); returns it once it owns its name."""
        return StandIn(self, role, *extra)

    # ----

    def env(self, **more):
        env = dict(os.environ)
        env.pop("WAYLAND_DISPLAY", None)
        if self.display:
            env["DISPLAY"] = self.display
        else:
            env.pop("DISPLAY", None)
        if getattr(self, "session_bus", None):
            env["DBUS_SESSION_BUS_ADDRESS"] = self.session_bus
            env["DBUS_SYSTEM_BUS_ADDRESS"] = self.system_bus
        env.update(more)
        return {k: v for k, v in env.items() if v is not None}

    def agent_env(self):
        """What an agent started in this desktop needs on top of its usual environment."""
        return {k: v for k, v in self.env().items()
                if k in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS")}

    def spawn(self, cmd, log, **options):
        """A process whose error output goes to <log>.log in the desktop's folder."""
        options.setdefault("stdout", subprocess.DEVNULL)
        with open(self.folder / f"{log}.log", "ab") as err:
            return subprocess.Popen(cmd, stderr=err, **options)

    def close(self):
        for p in reversed(self.procs):
            end(p)
        self.procs = []
        self.stop_x()
        if getattr(self, "sockets", None):
            shutil.rmtree(self.sockets, ignore_errors=True)


class StandIn:
    def __init__(self, desktop, role, *extra):
        self.record = desktop.folder / f"{role}.jsonl"
        self.record.unlink(missing_ok=True)
        self.proc = desktop.spawn([BUS_PYTHON, str(HERE / "bus_stand_in.py"), role, str(self.record),
                                   *extra], role, env=desktop.env(), stdin=subprocess.PIPE, text=True)
        desktop.procs.append(self.proc)
        wait_until(f"the {role} stand-in", lambda: any(r.get("ready") for r in self.records()))

    def send(self, command):
        """One command to the stand-in (what it then emits, see bus_stand_in.py)."""
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def records(self):
        try:
            return [json.loads(line) for line in self.record.read_text().splitlines()]
        except FileNotFoundError:
            return []

    def calls(self, member):
        return [r for r in self.records() if r.get("call") == member]


def end(p):
    if p and p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(timeout=10)
    for pipe in (p.stdin, p.stdout) if p else ():
        if pipe:
            pipe.close()


def have_tools():
    return all(shutil.which(t) for t in ("Xvfb", "openbox", "xdotool", "xprop", "dbus-daemon"))
