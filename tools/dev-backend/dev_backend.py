#!/usr/bin/env python3
"""A development backend for the Quorvel desktop agent (Python 3 standard library only).

It serves the five endpoints the agent calls, records every request it receives (method,
path with query, headers, body) to a JSON-lines file and summarises each on the console with
the status it answered, and lets tests and developers script its answers through a small
control API under /_dev/.

    tools/dev-backend/dev_backend.py --port 8787 --record requests.jsonl
    tools/dev-backend/dev_backend.py --tls-cert server.pem --tls-key server.key   # https

Control API (JSON bodies):
  POST /_dev/script    {"endpoint": "/api/agent/heartbeat", "status": 500, "body": "...",
                        "delay": 0.5, "times": 1}
                       answers the next `times` requests to that endpoint (all of them when
                       `times` is left out) this way; an empty object for "endpoint" clears.
  POST /_dev/blocked   {"apps": ["slack.exe"], "version": 7}: the blocked list from now on.
                       A sync from version 0, or from a version the backend does not know,
                       gets the whole list; from a known older version, the changes since.
  POST /_dev/revoke    {"token": "demo"}: that token now gets 401 everywhere.
  POST /_dev/refuse    {"client_event_id": "agent-...", "status": 422}: every upload that
                       carries that event is answered with that status (the event is bad).
  POST /_dev/reset     forget scripts, revocations, the blocked list and recorded requests.
  GET  /_dev/requests  the recorded requests as a JSON array (DELETE clears them); each
                       carries `connection`, the number of the connection it came on, and
                       two marks of one clock the server keeps: `recorded`, when it was
                       recorded, and `sendable`, when its client could first have sent it:
                       the answer before it on that connection began, or else its connection
                       was accepted (0 when its first bytes came before the accept). A request
                       whose `sendable` is above another's `recorded` set out after that one.
  GET  /_dev/connections  {"accepted": n}: connections accepted since the start.
"""
import argparse
import itertools
import json
import socket
import ssl
import sys
import threading
import time
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

ENDPOINTS = {
    ("POST", "/api/agent/heartbeat"): (200, {"ok": True}),
    ("POST", "/api/agent/logout"): (200, {"ok": True}),
    ("POST", "/api/client-errors"): (201, {"ok": True}),
    ("POST", "/api/agent/activities"): (200, {"ok": True, "queued": False}),
}


class Backend:
    def __init__(self, record_path=None, quiet=False):
        self.lock = threading.Lock()
        self.record_path = record_path
        self.quiet = quiet
        self.reset()

    def reset(self):
        with self.lock:
            self.requests = []
            self.scripts = {}  # path -> list of [answer, remaining or None]
            self.revoked = set()
            self.refused = {}  # client_event_id -> status
            self.versions = {0: frozenset()}  # version -> blocked set at that version
            self.version = 0

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)
            if self.record_path:
                with open(self.record_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry) + "\n")

    def summarise(self, entry, status):
        """One console line per request, with the status it was answered with."""
        if not self.quiet:
            body = entry["body"]
            summary = body if len(body) <= 160 else body[:157] + "..."
            print(f"{entry['time']} {entry['method']} {entry['path']} -> {status} {summary}",
                  flush=True)

    def scripted(self, path):
        with self.lock:
            queue = self.scripts.get(path)
            if not queue:
                return None
            answer, remaining = queue[0]
            if remaining is not None:
                remaining -= 1
                if remaining <= 0:
                    queue.pop(0)
                else:
                    queue[0][1] = remaining
            return answer

    def refusal(self, events):
        with self.lock:
            for event in events:
                status = isinstance(event, dict) and self.refused.get(event.get("client_event_id"))
                if status:
                    return status
        return None

    def set_blocked(self, apps, version):
        with self.lock:
            self.versions[int(version)] = frozenset(a for a in apps)
            self.version = int(version)

    def sync_answer(self, since):
        with self.lock:
            current = self.versions[self.version]
            if since == 0 or since not in self.versions or since > self.version:
                return {"full": True, "version": self.version,
                        "apps": [{"exe_name": a, "deleted": False} for a in sorted(current)]}
            before = self.versions[since]
            changes = [{"exe_name": a, "deleted": False} for a in sorted(current - before)]
            changes += [{"exe_name": a, "deleted": True} for a in sorted(before - current)]
            return {"full": False, "version": self.version, "apps": changes}


def make_handler(backend):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def setup(self):
            if isinstance(self.request, ssl.SSLSocket):
                self.request.do_handshake()
            super().setup()
            self._connection, self._sendable = self.server.accepted.get(id(self.request), (0, 0))

        def _body(self):
            length = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(length) if length else b""

        def _reply(self, status, body=b"", content_type="application/json"):
            if isinstance(body, (dict, list)):
                body = json.dumps(body).encode()
            elif isinstance(body, str):
                body = body.encode()
            # Before any of the answer is out: its client may send the next request at once.
            self._sendable = self.server.tick()
            self.send_response(status)
            if body:
                self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def _handle(self):
            raw = self._body()
            try:
                self._events = json.loads(raw or b"{}").get("events") or []
            except (ValueError, AttributeError):
                self._events = []
            url = urlsplit(self.path)
            if url.path.startswith("/_dev/"):
                return self._control(url.path, raw)
            entry = {
                "time": datetime.now(timezone.utc).isoformat(timespec="milliseconds"),
                "connection": self._connection,
                "sendable": self._sendable,
                "recorded": self.server.tick(),
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": raw.decode("utf-8", "replace"),
            }
            backend.record(entry)
            status, body = self._answer(url)
            backend.summarise(entry, status)
            return self._reply(status, body)

        def _answer(self, url):
            token = (self.headers.get("Authorization") or "").removeprefix("Bearer ")
            answer = backend.scripted(url.path)
            if answer is not None:
                time.sleep(float(answer.get("delay", 0)))
                return int(answer.get("status", 200)), answer.get("body", "")
            if token in backend.revoked:
                return 401, {"error": "token revoked"}
            if (self.command, url.path) == ("POST", "/api/agent/activities"):
                refused = backend.refusal(self._events)
                if refused:
                    return refused, {"error": "event refused"}
            if (self.command, url.path) in ENDPOINTS:
                return ENDPOINTS[(self.command, url.path)]
            if (self.command, url.path) == ("GET", "/api/agent/sync"):
                try:
                    since = int(parse_qs(url.query).get("since_version", ["0"])[0])
                except ValueError:
                    return 400, {"error": "since_version"}
                return 200, backend.sync_answer(since)
            return 404, {"error": "not found"}

        def _control(self, path, raw):
            data = json.loads(raw or b"{}")
            if path == "/_dev/requests":
                if self.command == "DELETE":
                    with backend.lock:
                        backend.requests = []
                    return self._reply(200, {"ok": True})
                with backend.lock:
                    return self._reply(200, list(backend.requests))
            if path == "/_dev/connections":
                return self._reply(200, {"accepted": self.server.accept_count})
            if path == "/_dev/script":
                endpoint = data.get("endpoint")
                with backend.lock:
                    if "status" not in data and "body" not in data and "delay" not in data:
                        backend.scripts.pop(endpoint, None)
                    else:
                        backend.scripts.setdefault(endpoint, []).append([data, data.get("times")])
                return self._reply(200, {"ok": True})
            if path == "/_dev/blocked":
                backend.set_blocked(data.get("apps", []), data.get("version", backend.version + 1))
                return self._reply(200, {"ok": True})
            if path == "/_dev/refuse":
                with backend.lock:
                    backend.refused[data["client_event_id"]] = int(data.get("status", 422))
                return self._reply(200, {"ok": True})
            if path == "/_dev/revoke":
                with backend.lock:
                    backend.revoked.add(data["token"])
                return self._reply(200, {"ok": True})
            if path == "/_dev/reset":
                backend.reset()
                return self._reply(200, {"ok": True})
            return self._reply(404, {"error": "unknown control path"})

        do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _handle

    return Handler


class RecordingServer(ThreadingHTTPServer):
    """Numbers connections in the order they are accepted: handler threads record in an
    order of their own, this is the order in which the requests set out."""

    tls = None  # an ssl.SSLContext when it serves https

    def __init__(self, *args, **kwargs):
        self.accepted = {}  # id(socket) -> (number, tick)
        self.accept_count = 0
        self.tick = itertools.count(1).__next__  # one step per accept, record and answer
        self.open_lock = threading.Lock()
        self.open = set()
        # Last: a port already taken ends it in server_close.
        super().__init__(*args, **kwargs)

    def get_request(self):
        request, address = super().get_request()
        if self.tls:
            # The handshake is the connection's thread's (Handler.setup): a slow client does
            # not hold up the others' accepts.
            request = self.tls.wrap_socket(request, server_side=True,
                                           do_handshake_on_connect=False)
        return request, address

    def process_request(self, request, client_address):
        self.accept_count += 1
        accepted = self.tick()
        self.accepted[id(request)] = (self.accept_count,
                                      accepted if self.quiet_since_accept(request) else 0)
        with self.open_lock:
            self.open.add(request)
        super().process_request(request, client_address)

    def quiet_since_accept(self, request):
        """Whether the client has sent nothing yet, so sends after the accept. Over https it
        cannot before the handshake, which comes later."""
        if self.tls:
            return True
        request.setblocking(False)
        try:
            return not request.recv(1, socket.MSG_PEEK)
        except BlockingIOError:
            return True
        except OSError:
            return False
        finally:
            request.setblocking(True)

    def shutdown_request(self, request):
        with self.open_lock:
            self.open.discard(request)
        super().shutdown_request(request)

    def server_close(self):
        """Closed means down: connections that clients keep alive end as well."""
        super().server_close()
        with self.open_lock:
            still_open = list(self.open)
        for request in still_open:
            try:
                request.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(port, record_path=None, quiet=False, host="127.0.0.1", tls_cert=None, tls_key=None):
    """Plain http, or https with the certificate chain and key files given."""
    backend = Backend(record_path, quiet)
    server = RecordingServer((host, port), make_handler(backend))
    server.daemon_threads = True
    if tls_cert:
        server.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.tls.load_cert_chain(tls_cert, tls_key)
    return server, backend


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=8787)
    parser.add_argument("--record", help="append every request as a JSON line to this file")
    parser.add_argument("--quiet", action="store_true", help="no console summary")
    parser.add_argument("--tls-cert", help="serve https with this certificate chain (PEM)")
    parser.add_argument("--tls-key", help="the certificate's private key (PEM)")
    args = parser.parse_args()
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")
    server, _ = serve(args.port, args.record, args.quiet, tls_cert=args.tls_cert,
                      tls_key=args.tls_key)
    scheme = "https" if args.tls_cert else "http"
    print(f"dev backend on {scheme}://127.0.0.1:{args.port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
