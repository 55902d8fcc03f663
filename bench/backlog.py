#!/usr/bin/env python3
"""How fast the real agent drains a backlog: N events left pending (a day offline, say)
go to the development backend once a user signs in. Prints flushes, requests and events
per minute. A measurement, not a test: run it by hand (scripts/bench-backlog)."""
import argparse
import json
import sys
import tempfile
import threading
import time
from pathlib import Path

root = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(root / "tests" / "integration"))
sys.path.insert(0, str(root / "tools" / "dev-backend"))
import dev_backend  # noqa: E402
from agent_run import Agent, wait_port_free  # noqa: E402
from scenario import LISTENING, api, pending_events, utc_text  # noqa: E402

LOGIN = '{"token":"tok-bench","user_name":"Ann","organization":"Acme"}'


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agent", required=True, help="a quorvel-agent-dev binary")
    parser.add_argument("--events", type=int, default=5000)
    args = parser.parse_args()

    server, backend = dev_backend.serve(8787, quiet=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    with tempfile.TemporaryDirectory() as tmp:
        agent = Agent(args.agent, "native", tmp)
        agent.start()
        agent.wait_for_message(lambda m: m == LISTENING)  # agent.db is made by now
        agent.signal()
        agent.wait()
        wait_port_free()

        now = time.time()
        pending_events(agent.data_dir / "agent.db", [
            (f"agent-{i:016x}", utc_text(now - 86400 + i),
             {"window_title": f"file {i}.cpp", "duration_seconds": 30,
              "ended_at": "2026-12-15T08:00:30Z"})
            for i in range(args.events)])

        skip = len(agent.messages())
        agent.start()
        agent.wait_for_message(lambda m: m == LISTENING, skip=skip)
        deadline = time.monotonic() + 1800
        begun = time.monotonic()
        api("POST", "/login", LOGIN)
        seen = set()
        while len(seen) < args.events and time.monotonic() < deadline:
            time.sleep(0.05)
            with backend.lock:
                uploads = [r for r in backend.requests if r["path"] == "/api/agent/activities"]
            seen = {e["client_event_id"] for r in uploads for e in json.loads(r["body"])["events"]}
        took = time.monotonic() - begun
        agent.signal()
        agent.wait()
    server.shutdown()

    outbox_lines = sum(1 for m in agent.messages() if m.startswith("outbox:"))
    print(f"events          {args.events}")
    print(f"arrived         {len(seen)}")
    print(f"requests        {len(uploads)} (batches of at most 25)")
    print(f"seconds         {took:.1f} from sign-in to the last event")
    print(f"events/minute   {len(seen) / took * 60:.0f}")
    print(f"outbox log lines {outbox_lines}")
    return 0 if len(seen) == args.events else 1


if __name__ == "__main__":
    sys.exit(main())
