#!/usr/bin/env python3
"""The agent side by side with a minimal Go net/http program doing the same idle work
(bench/reference): memory, CPU and instructions while signed in, start-up, local API
throughput, backend connections. Prints ratios agent/reference, medians of alternated
rounds. A measurement, not a test: run it by hand (scripts/bench)."""
import argparse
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


def callgrind_instructions(agent, env, seconds, tmp):
    """The agent's user-space instructions over `seconds` signed in, counted by callgrind
    (for machines without hardware counters): zeroed after the sign-in, dumped at the end."""
    out = f"{tmp}/callgrind.out"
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agent", required=True, help="a release quorvel-agent-dev binary")
    parser.add_argument("--reference", required=True, help="the built Go reference")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--idle", type=int, default=60,
                        help="seconds of signed-in idle measured per round")
    parser.add_argument("--load", type=int, default=5, help="seconds of each wrk run")
    parser.add_argument("--no-callgrind", dest="callgrind", action="store_false",
                        help="without hardware counters, no instruction count")
    args = parser.parse_args()

    server, backend = dev_backend.serve(BACKEND_PORT, quiet=True)
    # A program stopped at the end of a round may hang up on an answer.
    server.handle_error = lambda request, address: None
    threading.Thread(target=server.serve_forever, daemon=True).start()
    figures = {"agent": {}, "reference": {}}

    def note(who, figure, value):
        figures[who].setdefault(figure, []).append(value)

    with tempfile.TemporaryDirectory() as tmp:
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        agent_env = dict(env, LOCALAPPDATA=f"{tmp}/data", XDG_CONFIG_HOME=f"{tmp}/config")
        programs = {
            "agent": Program("agent", [args.agent], AGENT_PORT, AGENT_TOKEN, agent_env),
            "reference": Program("reference", [args.reference, "-listen",
                                               f"127.0.0.1:{REFERENCE_PORT}", "-backend",
                                               f"http://127.0.0.1:{BACKEND_PORT}", "-token", REFERENCE_TOKEN],
                                 REFERENCE_PORT, REFERENCE_TOKEN, env),
        }
        for n in range(args.rounds):
            order = ["agent", "reference"] if n % 2 == 0 else ["reference", "agent"]
            begun = len(backend.requests)
            for who in order:
                note(who, "start", programs[who].start())
            sign_in()
            time.sleep(3)  # the sign-in's first heartbeat and sync are done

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
            print(f"round {n + 1} of {args.rounds} done", file=sys.stderr, flush=True)
        if "instructions" not in figures["agent"] and args.callgrind:
            count = callgrind_instructions(args.agent, dict(agent_env, LOCALAPPDATA=f"{tmp}/cg"),
                                           args.idle, tmp)
            if count is not None:
                note("agent", "instructions", count * 120 / args.idle)
    server.shutdown()

    def median(who, figure):
        values = figures[who].get(figure)
        return statistics.median(values) if values else None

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
    print(f"medians of {args.rounds} alternated rounds; ratio = agent / reference")
    print(f"| figure | agent | reference | ratio | goal | met |")
    print(f"|---|---|---|---|---|---|")
    for label, key, goal in rows:
        a, r = median("agent", key), median("reference", key)
        if key == "cpu" and a is not None:
            label += f" [agent {a:.3f} s/h]"
        if a is None or r is None:
            print(f"| {label} | n/a | n/a | | | |")
            continue
        ratio = a / r if r else float("inf")
        met = ""
        if goal:
            bound = float(goal.split()[1])
            met = "yes" if (ratio <= bound if goal.startswith("<=") else ratio >= bound) else "no"
        fmt = (lambda v: f"{v:,.0f}") if a >= 1000 else (lambda v: f"{v:.2f}")
        print(f"| {label} | {fmt(a)} | {fmt(r)} | {ratio:.2f} | {goal or ''} | {met} |")
    # Goals of the agent alone.
    cpu = median("agent", "cpu")
    instructions = median("agent", "instructions")
    if cpu is not None:
        print(f"agent CPU {cpu:.3f} s/h, from task-clock over {args.idle} s x 3600/{args.idle} "
              f"(goal <= 0.25): {'met' if cpu <= 0.25 else 'not met'}")
    if instructions is not None:
        how = "perf" if len(figures["agent"]["instructions"]) > 1 else "callgrind, one run"
        print(f"agent instructions {instructions / 1e6:.2f} M per 120 s ({how}, over {args.idle} s "
              f"x 120/{args.idle}; goal <= 0.4 M): {'met' if instructions <= 0.4e6 else 'not met'}")
    else:
        print("agent instructions: not counted (no hardware counters, callgrind off)")
    for who in ("agent", "reference"):
        used = sum(figures[who].get("connections", []))
        requests = sum(figures[who].get("backend requests", []))
        print(f"{who}: {requests} backend requests in the idle windows, {used} of them on a "
              f"new connection (the dev backend keeps connections open; the reference's first "
              f"report of a round is its first request)")
    used = sum(figures["agent"].get("connections", []))
    requests = sum(figures["agent"].get("backend requests", []))
    print(f"agent: one backend connection per keep-alive period, not per request: "
          f"{'met' if requests and used == 0 else 'not met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
