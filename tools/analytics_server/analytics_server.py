#!/usr/bin/env python3
"""Local analytics server for tests and benchmarks.

Accepts upload bodies by HTTP POST on loopback and decodes each one on its own: a 4-byte
big-endian header length, the header text "{'topic': '<topic>'}", a 4-byte big-endian data
length and gzip data holding UTF-8 JSON (one record, or {"logs": [...]} for batch topics).
Every request becomes one JSON line in the log file:
  {"topic": ..., "records": [...], "answer": mode, "path": ..., "content_type": ...,
   "version": ..., "proxy_auth": ..., "received": ..., "answering": ...}
or {"error": ...} for a body that does not decode. "received" is when the request's handling
began and "answering" a moment before any byte of the answer went out, both in seconds of the
system's monotonic clock.

The answer is chosen by the first line of the mode file, read at every request:
  Y, yes, N, busy, retry, true (boolean), missing, nonjson, 500, split (the answer in
  several writes), slow (answers after 120 s unless the client goes away first), big
  (a 6000-byte answer), ctl (a refusal followed by control characters), drip (a confirming answer one byte every 100 ms, without end),
  ask (plays a proxy that wants credentials: a request without Proxy-Authorization gets 407
  and is not logged), refuse=TEXT (N for a body whose record text holds TEXT, else Y),
  reject=TEXT (status 400 for such a body, else Y).

Usage: analytics_server.py [--echo] LOGFILE MODEFILE [CERTFILE KEYFILE]
  (prints the port on the first stdout line; with a certificate it speaks HTTPS; with --echo
  it then prints one line per decoded record on stdout)
Environment: ANALYTICS_SERVER_BIND (default 127.0.0.1; "::1" for IPv6);
  ANALYTICS_SERVER_SILENT=1 accepts connections and never says a word (a TLS handshake that
  never ends).
"""
import gzip
import http.server
import json
import os
import select
import socket
import socketserver
import struct
import sys
import threading
import time

ECHO = len(sys.argv) > 1 and sys.argv[1] == "--echo"
if ECHO:
    del sys.argv[1]
LOG, MODE = sys.argv[1], sys.argv[2]
lock = threading.Lock()

BATCH_TOPICS = ("pc.errorlog", "pc.checklog")


def decode_text(body):
    (hlen,) = struct.unpack(">I", body[:4])
    rest = body[4 + hlen:]
    return gzip.decompress(rest[4:]).decode("utf-8")


def decode(body):
    if len(body) < 8:
        raise ValueError("short body")
    (hlen,) = struct.unpack(">I", body[:4])
    header = body[4:4 + hlen]
    if len(header) != hlen:
        raise ValueError("short header")
    text = header.decode("ascii")
    if not (text.startswith("{'topic': '") and text.endswith("'}")):
        raise ValueError("bad header %r" % text)
    topic = text[len("{'topic': '"):-2]
    rest = body[4 + hlen:]
    (dlen,) = struct.unpack(">I", rest[:4])
    data = rest[4:]
    if len(data) != dlen:
        raise ValueError("data length %d, %d bytes follow" % (dlen, len(data)))
    if data[:2] != b"\x1f\x8b":
        raise ValueError("not gzip")
    raw = gzip.decompress(data).decode("utf-8")
    if raw.endswith("\n"):
        raise ValueError("trailing newline in record text")
    value = json.loads(raw)
    records = value["logs"] if topic in BATCH_TOPICS else [value]
    return topic, records


def mode():
    try:
        with open(MODE) as f:
            return f.readline().strip() or "Y"
    except OSError:
        return "Y"


def write_log(entry):
    with lock:
        with open(LOG, "a") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")


def echo(entry):
    with lock:
        if "error" in entry:
            print("analytics server: undecodable body: %s" % entry["error"], flush=True)
            return
        for record in entry["records"]:
            # The members every record carries, and empty ones, say little about the record.
            if isinstance(record, dict):
                record = {k: v for k, v in record.items()
                          if v != "" and k not in ("app", "os", "os_version", "stamp")}
            text = json.dumps(record, ensure_ascii=False, separators=(",", ":"), sort_keys=True)
            if len(text) > 110:
                text = text[:107] + "..."
            print("analytics server: %s %s" % (entry["topic"], text), flush=True)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_POST(self):
        received = time.monotonic()
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        m = mode()
        if m == "ask" and not self.headers.get("Proxy-Authorization"):
            self.send_response(407)
            self.send_header("Proxy-Authenticate", 'Basic realm="proxy"')
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        try:
            topic, records = decode(body)
            entry = {"topic": topic, "records": records}
        except Exception as e:  # a body that does not decode is recorded, not confirmed
            entry = {"error": str(e)}
            m = "N"
        for prefix, verdict in (("refuse=", "N"), ("reject=", "400")):
            if m.startswith(prefix):
                try:
                    m = verdict if m[len(prefix):] in decode_text(body) else "Y"
                except Exception:
                    m = "N"
        entry.update({"answer": m, "path": self.path,
                      "content_type": self.headers.get("Content-Type", ""),
                      "version": self.request_version,
                      "proxy_auth": self.headers.get("Proxy-Authorization", ""),
                      "received": received, "answering": time.monotonic()})
        write_log(entry)
        if ECHO:
            echo(entry)
        if m == "slow":
            # Wait for the client to go away (or for a very long time).
            deadline = time.time() + 120
            while time.time() < deadline:
                r, _, _ = select.select([self.connection], [], [], 0.05)
                if r and not self.connection.recv(1, 0x40 | 0x2):  # MSG_DONTWAIT | MSG_PEEK
                    return
            m = "Y"
        if m == "400":
            self.send_response(400)
            self.end_headers()
            return
        if m == "drip":
            self.send_response(200)
            self.end_headers()
            try:
                while True:
                    self.wfile.write(b" ")
                    self.wfile.flush()
                    time.sleep(0.1)
            except OSError:
                return
        if m == "500":
            self.send_response(500)
            self.end_headers()
            self.wfile.write(b'{"isSuccessed":"Y"}')
            return
        answers = {
            "Y": '{"isSuccessed":"Y"}', "yes": '{"isSuccessed":"yes"}', "YES": '{"isSuccessed":"YES"}',
            "N": '{"isSuccessed":"N"}', "busy": '{"isSuccessed":"busy"}', "retry": '{"isSuccessed":"retry"}',
            "true": '{"isSuccessed":true}', "missing": '{"ok":"Y"}', "nonjson": "Y yes",
            "split": '{"isSuccessed" : "Y", "note": "' + "x" * 3000 + '"}',
            "big": '{"isSuccessed":"Y","pad":"' + "p" * 6000 + '"}',
            "ctl": '{"isSuccessed":"N"}\r\nQuantia: forged\x1b[2J',
        }
        out = answers.get(m, answers["Y"]).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        if m == "split":
            for i in range(0, len(out), 700):
                self.wfile.write(out[i:i + 700])
                self.wfile.flush()
                time.sleep(0.02)
        else:
            self.wfile.write(out)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class Server6(Server):
    address_family = socket.AF_INET6


def silent(bind):
    family = socket.AF_INET6 if ":" in bind else socket.AF_INET
    lst = socket.socket(family, socket.SOCK_STREAM)
    lst.bind((bind, 0))
    lst.listen(16)
    sys.stdout.write("%d\n" % lst.getsockname()[1])
    sys.stdout.flush()
    held = []
    while True:
        conn, _ = lst.accept()
        held.append(conn)
        write_log({"accepted": len(held)})


def watch_parent(parent):
    # A test that dies leaves no server behind.
    while os.getppid() == parent:
        time.sleep(0.2)
    os._exit(0)


def main():
    threading.Thread(target=watch_parent, args=(os.getppid(),), daemon=True).start()
    bind = os.environ.get("ANALYTICS_SERVER_BIND", "127.0.0.1")
    if os.environ.get("ANALYTICS_SERVER_SILENT") == "1":
        silent(bind)
        return
    srv = (Server6 if ":" in bind else Server)((bind, 0), Handler)
    if len(sys.argv) > 4:
        import ssl
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[3], sys.argv[4])
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    sys.stdout.write("%d\n" % srv.server_address[1])
    sys.stdout.flush()
    srv.serve_forever()


if __name__ == "__main__":
    main()
