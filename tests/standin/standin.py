"""A programmable HTTPS stand-in for outside services, for the tests (Python standard library only).

The server makes a certificate authority and a server certificate for 127.0.0.1 with the openssl command,
listens on a port chosen by the system and prints one JSON line {"port": P, "ca_file": PATH}. It is then
driven by JSON lines on standard input, each answered by one JSON line on standard output:

  {"op": "route", "method": "GET", "path": "/x", "response": {...}, "times": N}
      answers requests of that method (any when absent) and path (the part before "?") with the
      response; with "times", only the next N such requests, after which the route is gone. Later routes
      for the same path come first.
  {"op": "clear"}                 forgets every route and every recorded request
  {"op": "requests"}              {"requests": [{"method", "target", "path", "query", "headers", "body",
                                  "length", "sha256"}]} in the order received (header names in lower case;
                                  the body as text when it is UTF-8, else empty; its length and digest);
                                  with "since": N, only those after the first N
  {"op": "listen", "tls": B}      {"port": P}: one more listener on 127.0.0.1 with the same routes and
                                  record (over TLS with the same certificate, or plain HTTP when B is false)
  {"op": "quit"}

Every recorded request also carries "port", the port of the listener that took it.

A response: "status" (200), "headers" ({name: value}), the body as "body" (text), "json" (any value,
written compactly) or "parts" ([[text, count], ...], each text repeated count times), and how it is sent:
"delay" (seconds before the head), "status_line" (a text sent as the status line in place of the
usual one, for answers that are not quite HTTP), "cut" (true: the head announces the whole length, half the body is sent
and the connection is closed), "drip" ({"bytes": n, "every": seconds}: the body in pieces of n bytes with
a pause before each).

A body may instead come from a file, read in pieces of 64 KiB and never held whole: "file" (its path),
"trim" (bytes left off its end), "append" (text sent after it); with "stall" ({"after": n, "seconds": s})
the body pauses for s seconds after its first n bytes. "no_length": true sends no Content-Length and
closes the connection after the body.

Other stand-ins extend it: subclass StandIn and override `fallback` (the answer when no route matches) or
`command` (more operations), then call `main(YourStandIn)`.
"""

import base64
import hashlib
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit


def make_certificates(folder):
    """A CA and a server certificate for 127.0.0.1 and localhost, signed by it; returns the three paths."""
    ca_key, ca_crt = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.crt")
    key, csr, crt = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.crt"))
    ext = os.path.join(folder, "server.ext")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key,
                    "-out", ca_crt, "-days", "2", "-subj", "/CN=Stand-in test CA",
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign"], **quiet)
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                    "-subj", "/CN=127.0.0.1"], **quiet)
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n")
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key,
                    "-CAcreateserial", "-out", crt, "-days", "2", "-extfile", ext], **quiet)
    return ca_crt, crt, key


def response_body(response):
    if "json" in response:
        return json.dumps(response["json"], separators=(",", ":")).encode()
    if "parts" in response:
        return b"".join(text.encode() * count for text, count in response["parts"])
    if "body_base64" in response:
        return base64.b64decode(response["body_base64"])
    return response.get("body", "").encode()


def text_of(body):
    """The body as text when it is UTF-8; raw bytes (pictures) are told by their length and digest."""
    try:
        return body.decode("utf-8")
    except UnicodeDecodeError:
        return ""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length) if length else b""
        parts = urlsplit(self.path)
        record = {
            "method": self.command,
            "target": self.path,
            "path": parts.path,
            "query": parts.query,
            "headers": [[k.lower(), v] for k, v in self.headers.items()],
            "body": text_of(body),
            "length": len(body),
            "sha256": hashlib.sha256(body).hexdigest(),
            "port": self.server.server_address[1],
        }
        standin = self.server.standin
        standin.record(record)
        response = standin.route_for(self.command, parts.path)
        if response is None:
            response = standin.fallback(record)
        self.answer(response)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = handle_any

    def answer(self, response):
        if response.get("delay"):
            time.sleep(response["delay"])
        if "file" in response:
            self.answer_file(response)
            return
        body = response_body(response)
        if "status_line" in response:
            self._headers_buffer = [(response["status_line"] + "\r\n").encode("latin-1")]
        else:
            self.send_response(response.get("status", 200))
        headers = {k.lower(): v for k, v in response.get("headers", {}).items()}
        if "content-type" not in headers and ("json" in response):
            headers["content-type"] = "application/json"
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("content-length", str(len(body)))
        if response.get("cut"):
            self.send_header("connection", "close")
        self.end_headers()
        try:
            if self.command == "HEAD":
                pass
            elif response.get("cut"):
                self.wfile.write(body[: len(body) // 2])
                self.wfile.flush()
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
            elif response.get("drip"):
                step, every = response["drip"].get("bytes", 1), response["drip"].get("every", 0.1)
                for i in range(0, len(body), step):
                    time.sleep(every)
                    self.wfile.write(body[i:i + step])
                    self.wfile.flush()
            else:
                self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True


    def answer_file(self, response):
        path = response["file"]
        length = max(0, os.path.getsize(path) - response.get("trim", 0))
        tail = response.get("append", "").encode()
        stall = response.get("stall")
        self.send_response(response.get("status", 200))
        for k, v in response.get("headers", {}).items():
            self.send_header(k, v)
        if response.get("no_length"):
            self.send_header("connection", "close")
            self.close_connection = True
        else:
            self.send_header("content-length", str(length + len(tail)))
        self.end_headers()
        if self.command == "HEAD":
            return
        sent = 0

        def send(piece):
            nonlocal sent, stall
            if stall and sent + len(piece) >= stall["after"]:
                cut = stall["after"] - sent
                self.wfile.write(piece[:cut])
                self.wfile.flush()
                time.sleep(stall["seconds"])
                sent, piece, stall = sent + cut, piece[cut:], None
            self.wfile.write(piece)
            sent += len(piece)

        try:
            with open(path, "rb") as f:
                left = length
                while left > 0:
                    piece = f.read(min(65536, left))
                    if not piece:
                        break
                    left -= len(piece)
                    send(piece)
            send(tail)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, standin, context):
        self.standin = standin
        self.context = context
        super().__init__(("127.0.0.1", 0), Handler)

    def finish_request(self, request, client_address):
        if self.context is None:
            super().finish_request(request, client_address)
            return
        # The handshake runs on the connection's own thread, never on the one that accepts.
        try:
            request = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        import traceback; traceback.print_exc()


class StandIn:
    """Routes programmed by the test, the record of requests, and the control loop."""

    def __init__(self):
        self.lock = threading.Lock()
        self.routes = []  # newest first: [method or None, path, response, times or None]
        self.requests = []
        self.context = None  # the TLS context of the listeners, set by serve
        self.listeners = []

    def record(self, request):
        with self.lock:
            self.requests.append(request)

    def route_for(self, method, path):
        with self.lock:
            for route in self.routes:
                if route[1] == path and route[0] in (None, method):
                    if route[3] is not None:
                        route[3] -= 1
                        if route[3] <= 0:
                            self.routes.remove(route)
                    return route[2]
        return None

    def fallback(self, request):
        """The answer when no route matches; stand-ins of real services override this."""
        return {"status": 404, "json": {"message": "no route for " + request["path"]}}

    def command(self, op):
        """One control operation; returns the JSON answer."""
        kind = op.get("op")
        if kind == "route":
            with self.lock:
                self.routes.insert(0, [op.get("method"), op["path"], op.get("response", {}), op.get("times")])
            return {"ok": True}
        if kind == "clear":
            with self.lock:
                self.routes.clear()
                self.requests.clear()
            self.reset()
            return {"ok": True}
        if kind == "requests":
            with self.lock:
                return {"requests": list(self.requests[op.get("since", 0):])}
        if kind == "listen":
            server = Server(self, self.context if op.get("tls", True) else None)
            threading.Thread(target=server.serve_forever, daemon=True).start()
            self.listeners.append(server)
            return {"port": server.server_address[1]}
        return {"error": "unknown op " + str(kind)}

    def reset(self):
        """Called by "clear"; stand-ins with state of their own forget it here."""


def main(standin_class=StandIn):
    folder = tempfile.mkdtemp(prefix="standin-")
    try:
        serve(standin_class, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def serve(standin_class, folder):
    ca, crt, key = make_certificates(folder)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(crt, key)
    standin = standin_class()
    standin.context = context
    server = Server(standin, context)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    out = sys.stdout
    out.write(json.dumps({"port": server.server_address[1], "ca_file": ca}) + "\n")
    out.flush()
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            op = json.loads(line)
            if op.get("op") == "quit":
                break
            answer = standin.command(op)
        except Exception as e:  # the control channel reports every fault and keeps going
            answer = {"error": repr(e)}
        out.write(json.dumps(answer) + "\n")
        out.flush()
    server.shutdown()


if __name__ == "__main__":
    main()
