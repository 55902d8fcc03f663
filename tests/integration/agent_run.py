"""Starts the real agent binary in a data folder of its own, natively or under Wine."""
import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

WINE = "/usr/lib/wine/wine64"
PORT = 4000


def windows_path(path):
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def data_folder(exe):
    """The data folder's name of an agent build: a development copy keeps apart."""
    return "Quorvel-dev" if Path(exe).stem.endswith("-dev") else "Quorvel"


class Agent:
    """One agent process. `data_root` stands for LOCALAPPDATA; the agent's folder is
    data_root/Quorvel (data_root/Quorvel-dev for a development copy)."""

    def __init__(self, exe, runner, data_root, name="agent"):
        self.exe = str(Path(exe).resolve())
        self.runner = runner
        self.data_root = Path(data_root)
        self.data_root.mkdir(parents=True, exist_ok=True)
        self.name = name
        self.proc = None

    @property
    def data_dir(self):
        return self.data_root / data_folder(self.exe)

    @property
    def log_path(self):
        return self.data_dir / "agent.log"

    def command(self):
        if self.runner == "wine":
            # Wine sets LOCALAPPDATA itself; cmd hands ours on and waits for the agent.
            return [WINE, "cmd", "/c",
                    f"set LOCALAPPDATA={windows_path(self.data_root)}&& {windows_path(self.exe)}"]
        return [self.exe]

    def start(self, extra_env=None):
        env = dict(os.environ)
        env["LOCALAPPDATA"] = str(self.data_root)
        # The Linux token key and autostart entry stay in the test's folder too.
        env["XDG_CONFIG_HOME"] = str(self.data_root / "config")
        env.update(extra_env or {})
        # Wine's helper processes inherit these; files keep them from holding a pipe open.
        out = open(self.out_path, "ab")
        self.out_from = out.tell()
        self.proc = subprocess.Popen(self.command(), env=env, stdout=out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        out.close()
        return self

    @property
    def out_path(self):
        return self.data_root / f"{self.name}.out"

    def never_ran(self):
        """Under Wine: whether the last start ended in cmd, which now and then does not find
        the program it is given, so that the agent never ran."""
        if self.runner != "wine" or self.proc.poll() is None:
            return False
        with open(self.out_path, "rb") as out:
            out.seek(self.out_from)
            return b"Can't recognize" in out.read()

    def wait(self, timeout=60):
        return self.proc.wait(timeout=timeout)

    def signal(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)

    def kill(self):
        if not self.proc:
            return
        if self.runner == "wine" and (self.proc.poll() is None or self.wine_processes()):
            self.end_wine_processes()
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)

    def wine_processes(self):
        """The Linux pids of this build's agents under Wine, found by their command line."""
        own = windows_path(self.exe).encode().lower()
        return [pid for pid, _ in processes(lambda _, cmdline: cmdline.lower().startswith(own))]

    def end_wine_processes(self):
        """taskkill, and where the agent outlives it (seen once in CI, with every later
        test then finding port 4000 taken), its Linux process is ended with a note why."""
        with open(self.out_path, "ab") as out:
            subprocess.run([WINE, "taskkill", "/f", "/im", Path(self.exe).name], stdout=out,
                           stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=30)
        deadline = time.monotonic() + 10
        while (left := self.wine_processes()) and time.monotonic() < deadline:
            time.sleep(0.1)
        for pid in left:
            print(f"{self.name}: Wine process {pid} outlived taskkill; see {self.out_path}",
                  file=sys.stderr, flush=True)
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def sanitizer_reports(self):
        """What a sanitizer build printed about this agent's runs: a race, a memory fault,
        undefined behaviour."""
        try:
            text = self.out_path.read_text(errors="replace")
        except FileNotFoundError:
            return []
        marks = ("WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                 ": runtime error: ")
        return [line for line in text.splitlines() if any(m in line for m in marks)]

    def log_lines(self):
        try:
            text = self.log_path.read_text(encoding="utf-8")
        except FileNotFoundError:
            return []
        return text.splitlines()

    def messages(self):
        """The log's messages, without the date and time in front."""
        return [line[27:] for line in self.log_lines()]

    def wait_for_message(self, predicate, timeout=60, skip=0):
        """Waits for a message that fits, past the first `skip` ones (earlier runs')."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(predicate(m) for m in self.messages()[skip:]):
                return
            if self.proc.poll() is not None:
                raise AssertionError(f"agent ended with {self.proc.returncode}; log: {self.messages()}")
            time.sleep(0.05)
        raise AssertionError(f"no such log line within {timeout}s; log: {self.messages()}")


def wait_port_free(timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", PORT))
                return
            except OSError:
                time.sleep(0.1)
    raise AssertionError(f"port 4000 stays taken, held by {port_holders()}")


def port_holders():
    """The processes holding a socket on the agent's port, with their command lines."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            for row in Path(table).read_text().splitlines()[1:]:
                fields = row.split()
                if fields[1].endswith(f":{PORT:04X}"):
                    inodes.add(f"socket:[{fields[9]}]")
        except OSError:
            pass
    holding = processes(lambda folder, _: any(os.readlink(fd) in inodes
                                              for fd in (folder / "fd").iterdir()))
    return [str(pid) + " " + cmdline.replace(b"\0", b" ").strip().decode(errors="replace")
            for pid, cmdline in holding]


def processes(test):
    """(pid, command line) of each process for which `test(its /proc folder, its command
    line)` holds; one that ends meanwhile is left out."""
    found = []
    for folder in Path("/proc").iterdir():
        if not folder.name.isdigit():
            continue
        try:
            cmdline = (folder / "cmdline").read_bytes()
            if test(folder, cmdline):
                found.append((int(folder.name), cmdline))
        except OSError:
            pass
    return found


def wait_until(what, predicate, timeout=20):
    """What `predicate` gives once it gives something; an AssertionError naming `what` when
    it has not within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = predicate()
        if found:
            return found
        time.sleep(0.05)
    raise AssertionError(f"{what} within {timeout}s")
