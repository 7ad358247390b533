#!/usr/bin/python3
"""Stand-in for the mailbox service (the Worker and its object store) on loopback HTTPS.

Usage: mailbox_standin.py CERT_PEM KEY_PEM SIGNING_PUBLIC_KEY_HEX ACCESS_TOKEN [HOST [PORT]]

Listens on HOST (127.0.0.1 by default) and PORT (any free one by default; the port is the
first line of standard output). Every POST's access token header is recorded. POST .../v1/presign
checks the access token, the time header and the Ed25519 signature (python3-cryptography)
over "POST\\n/v1/presign\\n{ts}\\n{hex SHA-256 of the body}", and that the body is exactly
the compact object of key, len, op and prefix in that order; it answers a link of its own
for that one operation. Object links serve PUT, GET, HEAD and DELETE on objects kept in
memory, list links an S3-style listing. TLS handshakes are counted.

Standard input takes JSON lines, one answer line each:
  {"op":"set","key":K,"value":V}   a fault switch (below); null clears it
  {"op":"put","name":N,"size":S,"modified":T} or {...,"data":HEX}   an object, directly
  {"op":"stats"}                   handshakes, tokens, presigns, requests, objects
  {"op":"get","name":N}            {"data":HEX} of an object, or {"data":null}
  {"op":"wait","prefix":P}         answers {"found":true} once an object under P is put
                                   through a link ({"found":false} after a minute)
Fault switches:
  presign_answer: {"status":S,"body":TEXT}  the presign's answer instead of a link
  presign_pad: N          a link answer padded with N more bytes
  presign_redirects: N    the presign is redirected N times (302)
  presign_redirect: LINK  the presign is redirected (302) to LINK unless its query has moved=1
  redirects: N            object GETs are redirected N times (302)
  link: TEXT              the link handed out instead of a good one
  trickle: NAME           GETs of object NAME send their body one byte every 0.1 s
  delete_status: S        DELETE answers S
  head_length: false      HEAD answers carry no Content-Length
  list_pad: N             listing answers padded with N more bytes
  expire_list_links: true list links made so far stop working (403)
"""
import base64
import hashlib
import json
import os
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, quote, urlsplit

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

lock = threading.Lock()
stored = threading.Condition(lock)  # notified when an object is put
state = {
    "handshakes": 0,
    "tokens": [],         # the access token header of every POST (null when absent)
    "presigns": [],       # what each accepted presign asked for, with its body text
    "refused": [],        # why presigns were refused
    "requests": [],       # [method, kind] of every link request
    "objects": {},        # name -> (bytes, modified)
    "links": {},          # token -> {"op", "key", "prefix", "dead"}
    "faults": {},
    "clock": 0,
}


def fault(name, default=None):
    with lock:
        return state["faults"].get(name, default)


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=(), length=True):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if length:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def body(self):
        n = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(n) if n else b""

    # ---- the Worker ----

    def do_POST(self):
        url = urlsplit(self.path)
        if not url.path.endswith("/v1/presign"):
            return self.answer(404, b"{}")
        body = self.body()
        with lock:
            state["tokens"].append(self.headers.get("x-velmo-token"))
        query = parse_qs(url.query)
        hop = int(query.get("hop", ["0"])[0])
        if hop < fault("presign_redirects", 0):
            return self.answer(302, b"", [("Location", "%s?hop=%d" % (url.path, hop + 1))])
        moved = fault("presign_redirect")
        if moved and query.get("moved") != ["1"]:
            return self.answer(302, b"", [("Location", moved)])
        why = self.check_presign(body)
        if why:
            with lock:
                state["refused"].append(why)
            return self.answer(403, json.dumps({"error": why}).encode())
        forced = fault("presign_answer")
        if forced:
            return self.answer(forced["status"], forced["body"].encode())
        req = json.loads(body)
        token = os.urandom(8).hex()
        with lock:
            state["presigns"].append(dict(req, body=body.decode()))
            state["links"][token] = {"op": req["op"], "key": req["key"], "prefix": req["prefix"], "dead": False}
        host, port = self.server.server_address[:2]
        if req["op"] == "list":
            link = "https://%s:%d/l/%s?prefix=%s&X-Sig=%s" % (host, port, token, quote(req["prefix"]), "secret" + token)
        else:
            link = "https://%s:%d/o/%s?X-Sig=%s" % (host, port, token, "secret" + token)
        link = fault("link", link)
        answer = {"url": link}
        pad = fault("presign_pad", 0)
        if pad:
            answer["pad"] = "x" * pad
        self.answer(200, json.dumps(answer).encode())

    def check_presign(self, body):
        if self.headers.get("content-type") != "application/json":
            return "content-type"
        if self.headers.get("x-velmo-token") != self.server.token:
            return "token"
        ts = self.headers.get("x-velmo-ts", "")
        if not ts.isdigit():
            return "ts"
        sig = self.headers.get("x-velmo-sig", "")
        if len(sig) != 86 or "=" in sig:
            return "signature form"
        text = "POST\n/v1/presign\n%s\n%s" % (ts, hashlib.sha256(body).hexdigest())
        try:
            self.server.signing_key.verify(b64url_decode(sig), text.encode())
        except (InvalidSignature, ValueError):
            return "signature"
        try:
            pairs = json.loads(body, object_pairs_hook=lambda p: p)
        except ValueError:
            return "body is not JSON"
        if [k for k, _ in pairs] != ["key", "len", "op", "prefix"]:
            return "body keys"
        if json.dumps(dict(pairs), separators=(",", ":"), ensure_ascii=False).encode() != body:
            return "body bytes"
        return None

    # ---- the store ----

    def link(self, kind):
        parts = urlsplit(self.path)
        segments = parts.path.split("/")
        if len(segments) != 3 or segments[1] != kind:
            return None, parts
        with lock:
            link = state["links"].get(segments[2])
        return link, parts

    def do_PUT(self):
        link, _ = self.link("o")
        data = self.body()
        with lock:
            state["requests"].append(["PUT", "object"])
        if not link or link["op"] != "put":
            return self.answer(403)
        with lock:
            state["clock"] += 1
            state["objects"][link["key"]] = (data, "2024-05-01T00:00:%02d.000Z" % (state["clock"] % 60))
            stored.notify_all()
        self.answer(200)

    def do_GET(self):
        if urlsplit(self.path).path.startswith("/l/"):
            return self.list()
        link, parts = self.link("o")
        with lock:
            state["requests"].append(["GET", "object"])
        hop = int(parse_qs(parts.query).get("hop", ["0"])[0])
        if hop < fault("redirects", 0):
            return self.answer(302, b"", [("Location", "%s?hop=%d" % (parts.path, hop + 1))])
        if not link or link["op"] != "get":
            return self.answer(403)
        with lock:
            obj = state["objects"].get(link["key"])
        if obj is None:
            return self.answer(404, b"<Error><Code>NoSuchKey</Code></Error>")
        if link["key"] == fault("trickle"):
            return self.trickle(obj[0])
        self.answer(200, obj[0])

    def trickle(self, data):
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            for i in range(len(data)):
                time.sleep(0.1)
                self.wfile.write(data[i:i + 1])
        except OSError:
            pass  # the client gave up
        self.close_connection = True

    def do_HEAD(self):
        link, _ = self.link("o")
        with lock:
            state["requests"].append(["HEAD", "object"])
            obj = state["objects"].get(link["key"]) if link else None
        if not link or link["op"] != "head":
            return self.answer(403)
        if obj is None:
            return self.answer(404)
        if fault("head_length", True):
            self.send_response(200)
            self.send_header("Content-Length", str(len(obj[0])))
            self.end_headers()
        else:
            # Without a length the answer ends with the connection.
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True

    def do_DELETE(self):
        link, _ = self.link("o")
        with lock:
            state["requests"].append(["DELETE", "object"])
        if not link or link["op"] != "delete":
            return self.answer(403)
        forced = fault("delete_status")
        if forced:
            return self.answer(forced)
        with lock:
            found = state["objects"].pop(link["key"], None)
        self.answer(204 if found is not None else 404)

    def list(self):
        link, parts = self.link("l")
        with lock:
            state["requests"].append(["GET", "list"])
        if not link or link["op"] != "list" or link["dead"]:
            return self.answer(403)
        prefix = link["prefix"]
        with lock:
            items = [(k, v[1]) for k, v in state["objects"].items() if k.startswith(prefix)]
        body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>box</Name>"
        body += "".join("<Contents><Key>%s</Key><LastModified>%s</LastModified><Size>1</Size></Contents>" % it
                        for it in items)
        body += "<IsTruncated>false</IsTruncated></ListBucketResult>"
        body += " " * fault("list_pad", 0)
        self.answer(200, body.encode(), [("Content-Type", "application/xml")])


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def get_request(self):
        sock, addr = self.socket.accept()
        # Headers and body go out in separate writes: without this each answer would wait
        # for the client's delayed acknowledgement.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn = self.tls.wrap_socket(sock, server_side=True)
        with lock:
            state["handshakes"] += 1
        return conn, addr


def control():
    for line in sys.stdin:
        req = json.loads(line)
        out = {}
        with lock:
            if req["op"] == "set":
                if req["value"] is None:
                    state["faults"].pop(req["key"], None)
                else:
                    state["faults"][req["key"]] = req["value"]
                if req["key"] == "expire_list_links":
                    for link in state["links"].values():
                        if link["op"] == "list":
                            link["dead"] = True
            elif req["op"] == "put":
                data = bytes.fromhex(req["data"]) if "data" in req else b"x" * req["size"]
                state["objects"][req["name"]] = (data, req.get("modified", "2024-01-01T00:00:00.000Z"))
            elif req["op"] == "wait":
                names = lambda: [k for k in state["objects"] if k.startswith(req["prefix"])]
                out = {"found": bool(stored.wait_for(names, timeout=60))}
            elif req["op"] == "get":
                found = state["objects"].get(req["name"])
                out = {"data": found[0].hex() if found else None}
            elif req["op"] == "stats":
                out = {
                    "handshakes": state["handshakes"],
                    "tokens": state["tokens"],
                    "presigns": state["presigns"],
                    "refused": state["refused"],
                    "requests": state["requests"],
                    "objects": {k: len(v[0]) for k, v in state["objects"].items()},
                }
        sys.stdout.write(json.dumps(out) + "\n")
        sys.stdout.flush()
    os._exit(0)


def main():
    cert, key, signing_public, token = sys.argv[1:5]
    host = sys.argv[5] if len(sys.argv) > 5 else "127.0.0.1"
    port = int(sys.argv[6]) if len(sys.argv) > 6 else 0
    server = Server((host, port), Handler)
    server.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.tls.load_cert_chain(cert, key)
    server.signing_key = Ed25519PublicKey.from_public_bytes(bytes.fromhex(signing_public))
    server.token = token
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    control()


if __name__ == "__main__":
    main()
