#!/usr/bin/env python3
"""A scripted HTTP server (and plain HTTP proxy) for tests, on loopback.

usage: scripted_http_server.py WORKDIR

Reads WORKDIR/script.json: {"responses": [{"status": 200, "body_hex": "...",
"headers": [["hex name", "hex value"], ...], "delay_ms": 0, "drip_ms": 0, "drop": false}, ...]}. Answers the requests
in arrival order with those responses; the last one repeats. "drop" closes the connection
without an answer; "drip_ms" sends the body one byte at a time, that many milliseconds apart. Writes its port to WORKDIR/port once it listens, and one line per request
to WORKDIR/requests.log before it answers (HTTPS when WORKDIR holds cert.pem and key.pem): tab-separated hex of method, target, body, proxy
user, proxy password and the header block ("Name: value\\n" lines).
"""
import base64
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

workdir = sys.argv[1]
with open(os.path.join(workdir, "script.json"), encoding="utf-8") as f:
    script = json.load(f)["responses"]
lock = threading.Lock()
count = [0]


def hx(b):
    return (b if isinstance(b, bytes) else b.encode("utf-8")).hex()


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        user = password = ""
        auth = self.headers.get("Proxy-Authorization") or ""
        if auth.lower().startswith("basic "):
            user, _, password = base64.b64decode(auth[6:]).decode("utf-8").partition(":")
        header_block = "".join("%s: %s\n" % (k, v) for k, v in self.headers.items())
        with lock:
            index = min(count[0], len(script) - 1)
            count[0] += 1
            with open(os.path.join(workdir, "requests.log"), "a", encoding="ascii") as log:
                log.write("\t".join([hx(self.command), hx(self.path), hx(body), hx(user),
                                     hx(password), hx(header_block)]) + "\n")
        r = script[index]
        if r.get("delay_ms"):
            time.sleep(r["delay_ms"] / 1000.0)
        if r.get("drop"):
            self.close_connection = True
            return
        data = bytes.fromhex(r.get("body_hex", ""))
        self.send_response(r.get("status", 200))
        for k, v in r.get("headers", []):
            self.send_header(bytes.fromhex(k).decode(), bytes.fromhex(v).decode())
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if r.get("drip_ms"):
            try:
                for i in range(len(data)):
                    self.wfile.write(data[i:i + 1])
                    self.wfile.flush()
                    time.sleep(r["drip_ms"] / 1000.0)
            except OSError:
                pass
            return
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
# With WORKDIR/cert.pem and WORKDIR/key.pem present, the server speaks HTTPS.
cert = os.path.join(workdir, "cert.pem")
if os.path.exists(cert):
    import ssl
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, os.path.join(workdir, "key.pem"))
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
tmp = os.path.join(workdir, "port.tmp")
with open(tmp, "w") as f:
    f.write(str(server.server_address[1]))
os.rename(tmp, os.path.join(workdir, "port"))
server.serve_forever()
