#!/usr/bin/env python3
"""The agent side by side with a minimal Go net/http program doing the same idle work
(bench/reference): memory, CPU and instructions while signed in, start-up, local API
throughput, backend connections. Prints ratios agent/reference, medians of alternated
rounds, for each case: "realistic" (an https backend, an X session with a window in front
and a session bus, as users run it) and "headless-http" (a plain http backend, no display,
no bus). A measurement, not a test: run it by hand (scripts/bench), under dbus-run-session."""
import argparse
import contextlib
import json
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

root = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(root / "tools" / "dev-backend"))
import dev_backend  # noqa: E402

AGENT_PORT, REFERENCE_PORT, BACKEND_PORT = 4000, 4100, 8787
AGENT_TOKEN, REFERENCE_TOKEN = "tok-bench", "tok-reference"
SYSTEM_CA_DIR = "/etc/ssl/certs"
CASES = {
    "realistic": "https backend (a throw-away CA, trusted beside the system's through "
                 "SSL_CERT_DIR), Xvfb + openbox with a window in front, a session bus",
    "headless-http": "plain http backend, no display, no session bus",
}


class Program:
    def __init__(self, name, command, port, token, env):
        self.name, self.command, self.port, self.token, self.env = name, command, port, token, env
        self.proc = None

    def start(self):
        """Starts the program; the milliseconds until its port first accepted a connection."""
        begun = time.perf_counter()
        self.proc = subprocess.Popen(self.command, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = begun + 10
        while time.perf_counter() < deadline:
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", self.port)) == 0:
                    return (time.perf_counter() - begun) * 1000
            if self.proc.poll() is not None:
                break
        raise SystemExit(f"{self.name} did not start listening on {self.port}")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def memory(self):
        """RSS, PSS and private memory in MB."""
        fields = {}
        for line in Path(f"/proc/{self.proc.pid}/smaps_rollup").read_text().splitlines()[1:]:
            name, value = line.split(":", 1)
            fields[name] = int(value.split()[0])
        private = fields["Private_Clean"] + fields["Private_Dirty"]
        return fields["Rss"] / 1024, fields["Pss"] / 1024, private / 1024


def perf_counters(pid, seconds):
    """Starts `perf stat` on the process (its threads, later ones too) for `seconds`;
    returns a function giving (CPU seconds, user-space instructions or None)."""
    out = tempfile.NamedTemporaryFile("w+", suffix=".perf")
    proc = subprocess.Popen(["perf", "stat", "-x", ",", "-e", "task-clock,instructions:u",
                             "-o", out.name, "-p", str(pid), "--", "sleep", str(seconds)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def result():
        proc.wait()
        cpu = instructions = None
        for line in Path(out.name).read_text().splitlines():
            parts = line.split(",")
            if len(parts) < 3 or not re.match(r"^[0-9.]+$", parts[0]):
                continue
            if parts[2].startswith("task-clock"):
                cpu = float(parts[0]) / 1000  # msec
            elif parts[2].startswith("instructions"):
                instructions = int(float(parts[0]))
        out.close()
        return cpu, instructions
    return result


def throwaway_ca(folder):
    """A CA made for this run and a certificate it signed for localhost: (the certificate
    directories to trust, certificate file, key file). The run's CA goes in a hashed directory
    of its own after the system's, so that each program finds the system's store as it does
    on a user's machine (the reference reads all of it, the agent looks issuers up)."""
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)
    p256 = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", "-x509", *p256, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Quorvel bench CA")
    openssl("req", *p256, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    Path(folder, "server.ext").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                          "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-days", "2",
            "-extfile", "server.ext", "-out", "server.pem")
    trusted = Path(folder, "trusted")
    trusted.mkdir()
    Path(trusted, "bench-ca.pem").write_text(Path(folder, "ca.pem").read_text())
    openssl("rehash", str(trusted))
    return (f"{SYSTEM_CA_DIR}:{trusted}",
            *(str(Path(folder, name)) for name in ("server.pem", "server.key")))


@contextlib.contextmanager
def x_session(window):
    """Xvfb on a free display, openbox managing it and `window` (a program taking a title
    and printing its window's id once mapped) in front; yields the display."""
    procs = []
    quiet = {"stdin": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    try:
        r, w = os.pipe()
        procs.append(subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0",
                                       "1280x1024x24", "-nolisten", "tcp"], pass_fds=(w,),
                                      stdout=subprocess.DEVNULL, **quiet))
        os.close(w)
        with os.fdopen(r) as f:
            display = ":" + f.readline().strip()
        env = dict(os.environ, DISPLAY=display)
        procs.append(subprocess.Popen(["openbox", "--sm-disable"], env=env,
                                      stdout=subprocess.DEVNULL, **quiet))
        procs.append(subprocess.Popen([window, "Notes"], env=env, stdout=subprocess.PIPE,
                                      text=True, **quiet))
        wid = int(procs[-1].stdout.readline())
        deadline = time.monotonic() + 20
        while f"{wid:#x}" not in subprocess.run(["xprop", "-root", "_NET_ACTIVE_WINDOW"], env=env,
                                                capture_output=True, text=True).stdout:
            if time.monotonic() > deadline:
                raise SystemExit(f"{window}: its window did not come to the front")
            # Asked again until openbox has taken the window on.
            subprocess.run(["xdotool", "windowactivate", str(wid)], env=env, capture_output=True)
            time.sleep(0.1)
        yield display
    finally:
        for proc in reversed(procs):
            proc.terminate()
            proc.wait()


def callgrind_instructions(agent, env, seconds, tmp, backend):
    """The agent's user-space instructions over `seconds` signed in, counted by callgrind
    (for machines without hardware counters): zeroed once the sign-in's reports are done,
    dumped at the end."""
    out = f"{tmp}/callgrind.out"
    begun = len(backend.requests)
    proc = subprocess.Popen(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                             agent], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", AGENT_PORT)) == 0:
                    break
            time.sleep(0.2)
        sign_in(timeout=60)
        wait_for_reports(backend, "agent", AGENT_TOKEN, begun, timeout=120)
        time.sleep(5)
        control = ["callgrind_control"]
        subprocess.run(control + ["--zero", str(proc.pid)], check=True, capture_output=True)
        time.sleep(seconds)
        subprocess.run(control + ["--dump", str(proc.pid)], check=True, capture_output=True)
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=60)
    dumps = sorted(Path(tmp).glob("callgrind.out.*"))
    for line in dumps[0].read_text().splitlines() if dumps else []:
        if line.startswith(("summary:", "totals:")):
            return int(line.split()[1])
    return None


def wait_for_reports(backend, who, token, begun, timeout=15):
    """Until the first heartbeat and, from the agent, blocked-list sync with `token` have
    reached the backend since request number `begun`."""
    wanted = {"/api/agent/heartbeat"} | ({"/api/agent/sync"} if who == "agent" else set())
    deadline = time.monotonic() + timeout
    while True:
        with backend.lock:
            seen = {r["path"].split("?")[0] for r in backend.requests[begun:]
                    if ["Authorization", f"Bearer {token}"] in r["headers"]}
        if wanted <= seen:
            return
        if time.monotonic() > deadline:
            raise SystemExit(f"{who}: no {' and '.join(sorted(wanted - seen))} reached the backend")
        time.sleep(0.1)


def sign_in(timeout=15):
    login = json.dumps({"token": AGENT_TOKEN, "user_name": "Ann", "organization": "Acme"})
    urllib.request.urlopen(urllib.request.Request(
        f"http://127.0.0.1:{AGENT_PORT}/login", data=login.encode(), method="POST",
        headers={"Content-Type": "application/json"}), timeout=timeout).read()


def wrk(port, path, seconds, connections):
    """(requests per second, p99 latency in ms)."""
    text = subprocess.run(["wrk", "-t2", f"-c{connections}", f"-d{seconds}s", "--latency",
                           f"http://127.0.0.1:{port}{path}"],
                          capture_output=True, text=True, check=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([0-9.]+)", text).group(1))
    value, unit = re.search(r"\s99%\s+([0-9.]+)(us|ms|s)\b", text).groups()
    p99 = float(value) * {"us": 0.001, "ms": 1, "s": 1000}[unit]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", text)
    if errors:
        raise SystemExit(f"wrk on :{port}{path}: {errors.group(0)}")
    return rate, p99


def connections_used(backend, token, begun, since):
    """(connections first used from `since` on, requests from then on) of the token's
    requests recorded since `begun`."""
    with backend.lock:
        mine = [(i, r["connection"]) for i, r in enumerate(backend.requests)
                if i >= begun and ["Authorization", f"Bearer {token}"] in r["headers"]]
    before = {c for i, c in mine if i < since}
    window = [c for i, c in mine if i >= since]
    return len(set(window) - before), len(window)


def median(values):
    return statistics.median(values) if values else None


def run_case(case, args, tmp):
    """Alternated rounds of one case: {"agent": {figure: [values]}, "reference": {...}}."""
    folder = Path(tmp, case)
    folder.mkdir()
    # Nothing of the caller's desktop, proxies or certificate store reaches the programs.
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy") and k not in
           ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "SSL_CERT_FILE",
            "SSL_CERT_DIR")}
    figures = {"agent": {}, "reference": {}}

    def note(who, figure, value):
        figures[who].setdefault(figure, []).append(value)

    with contextlib.ExitStack() as stack:
        if case == "realistic":
            if "DBUS_SESSION_BUS_ADDRESS" not in os.environ:
                raise SystemExit("the realistic case needs a session bus: run it under "
                                 "dbus-run-session (scripts/bench does)")
            trusted, cert, key = throwaway_ca(folder)
            env.update(SSL_CERT_DIR=trusted, DISPLAY=stack.enter_context(x_session(args.window)),
                       DBUS_SESSION_BUS_ADDRESS=os.environ["DBUS_SESSION_BUS_ADDRESS"])
            agent, backend_url = args.agent, f"https://localhost:{BACKEND_PORT}"
        else:
            cert = key = None
            agent, backend_url = args.dev_agent, f"http://127.0.0.1:{BACKEND_PORT}"
        server, backend = dev_backend.serve(BACKEND_PORT, quiet=True, tls_cert=cert, tls_key=key)
        # A program stopped at the end of a round may hang up on an answer.
        server.handle_error = lambda request, address: None
        threading.Thread(target=server.serve_forever, daemon=True).start()
        stack.callback(server.server_close)
        stack.callback(server.shutdown)

        agent_env = dict(env, LOCALAPPDATA=f"{folder}/data", XDG_CONFIG_HOME=f"{folder}/config")
        programs = {
            "agent": Program("agent", [agent], AGENT_PORT, AGENT_TOKEN, agent_env),
            "reference": Program("reference", [args.reference, "-listen",
                                               f"127.0.0.1:{REFERENCE_PORT}", "-backend",
                                               backend_url, "-token", REFERENCE_TOKEN],
                                 REFERENCE_PORT, REFERENCE_TOKEN, env),
        }
        for n in range(args.rounds):
            order = ["agent", "reference"] if n % 2 == 0 else ["reference", "agent"]
            begun = len(backend.requests)
            for who in order:
                note(who, "start", programs[who].start())
            sign_in()
            for who, p in programs.items():
                wait_for_reports(backend, who, p.token, begun)
            time.sleep(3)  # what follows the sign-in's first reports is done

            since = len(backend.requests)
            counters = {who: perf_counters(p.proc.pid, args.idle) for who, p in programs.items()}
            results = {who: c() for who, c in counters.items()}
            for who, p in programs.items():
                cpu, instructions = results[who]
                if cpu is not None:
                    note(who, "cpu", cpu * 3600 / args.idle)
                if instructions is not None:
                    note(who, "instructions", instructions * 120 / args.idle)
                rss, pss, private = p.memory()
                note(who, "rss", rss)
                note(who, "pss", pss)
                note(who, "private", private)
                used, requests = connections_used(backend, p.token, begun, since)
                note(who, "connections", used)
                note(who, "backend requests", requests)

            for path in ("/status", "/health"):
                for who in order:
                    rate, p99 = wrk(programs[who].port, path, args.load, 32)
                    note(who, f"{path} rate", rate)
                    note(who, f"{path} p99", p99)
            for who in order:
                programs[who].stop()
            print(f"{case}: round {n + 1} of {args.rounds} done", file=sys.stderr, flush=True)
        if "instructions" not in figures["agent"] and args.callgrind:
            count = callgrind_instructions(agent, dict(agent_env, LOCALAPPDATA=f"{folder}/cg"),
                                           args.idle, folder, backend)
            if count is not None:
                note("agent", "instructions", count * 120 / args.idle)
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agent", help="a release quorvel-agent built for the backend "
                        f"https://localhost:{BACKEND_PORT} (the realistic case)")
    parser.add_argument("--window", help="the program whose window is in front in the realistic "
                        "case (the tests' texteditor)")
    parser.add_argument("--dev-agent", help="a release quorvel-agent-dev (the headless-http case)")
    parser.add_argument("--reference", required=True, help="the built Go reference")
    parser.add_argument("--case", action="append", choices=list(CASES),
                        help="only this case (repeatable); all of them by default")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--idle", type=int, default=60,
                        help="seconds of signed-in idle measured per round")
    parser.add_argument("--load", type=int, default=5, help="seconds of each wrk run")
    parser.add_argument("--no-callgrind", dest="callgrind", action="store_false",
                        help="without hardware counters, no instruction count")
    args = parser.parse_args()
    cases = [c for c in CASES if c in (args.case or CASES)]
    if "realistic" in cases and not (args.agent and args.window):
        parser.error("the realistic case needs --agent and --window")
    if "headless-http" in cases and not args.dev_agent:
        parser.error("the headless-http case needs --dev-agent")

    with tempfile.TemporaryDirectory() as tmp:
        figures = {case: run_case(case, args, tmp) for case in cases}

    rows = [
        ("RSS, signed in, steady (MB)", "rss", "<= 1.0"),
        ("proportional memory (MB)", "pss", None),
        ("private memory (MB)", "private", None),
        (f"CPU, signed in (s/h, from {args.idle} s)", "cpu", "<= 0.7"),
        ("start to first accepted connection (ms)", "start", "<= 1.0"),
        ("GET /status, 32 connections (req/s)", "/status rate", ">= 1.2"),
        ("GET /status p99 (ms)", "/status p99", "<= 1.0"),
        ("GET /health, 32 connections (req/s)", "/health rate", ">= 1.2"),
        ("GET /health p99 (ms)", "/health p99", "<= 1.0"),
    ]
    print(f"medians of {args.rounds} alternated rounds per case; ratio = agent / reference")
    for case in cases:
        print(f"  {case}: {CASES[case]}")
    print("| case | figure | agent | reference | ratio | goal | met |")
    print("|---|---|---|---|---|---|---|")
    for case in cases:
        for label, key, goal in rows:
            a, r = (median(figures[case][who].get(key)) for who in ("agent", "reference"))
            if key == "cpu" and a is not None:
                label += f" [agent {a:.3f} s/h]"
            if a is None or r is None:
                print(f"| {case} | {label} | n/a | n/a | | | |")
                continue
            ratio = a / r if r else float("inf")
            met = ""
            if goal:
                bound = float(goal.split()[1])
                met = "yes" if (ratio <= bound if goal[0] == "<" else ratio >= bound) else "no"
            fmt = (lambda v: f"{v:,.0f}") if a >= 1000 else (lambda v: f"{v:.2f}")
            print(f"| {case} | {label} | {fmt(a)} | {fmt(r)} | {ratio:.2f} | {goal or ''} "
                  f"| {met} |")
    # Goals of the agent alone.
    for case in cases:
        agent = figures[case]["agent"]
        cpu, instructions = median(agent.get("cpu")), median(agent.get("instructions"))
        if cpu is not None:
            print(f"{case}: agent CPU {cpu:.3f} s/h, from task-clock over {args.idle} s x "
                  f"3600/{args.idle} (goal <= 0.25): {'met' if cpu <= 0.25 else 'not met'}")
        if instructions is not None:
            how = "perf" if len(agent["instructions"]) > 1 else "callgrind, one run"
            print(f"{case}: agent instructions {instructions / 1e6:.2f} M per 120 s ({how}, over "
                  f"{args.idle} s x 120/{args.idle}; goal <= 0.4 M): "
                  f"{'met' if instructions <= 0.4e6 else 'not met'}")
        else:
            print(f"{case}: agent instructions: not counted (no hardware counters, callgrind off)")
        for who in ("agent", "reference"):
            used = sum(figures[case][who].get("connections", []))
            requests = sum(figures[case][who].get("backend requests", []))
            print(f"{case}: {who}: {requests} backend requests in the idle windows, {used} of them "
                  f"on a new connection (the dev backend keeps connections open)")
        used, requests = sum(agent.get("connections", [])), sum(agent.get("backend requests", []))
        verdict = ("met" if used == 0 else "not met") if requests else "not seen (no request)"
        print(f"{case}: agent: one backend connection per keep-alive period, not per request: "
              f"{verdict}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
