#!/usr/bin/python3
"""Stand-in for the Plus relay service on loopback, for the tests.

Usage: relay_standin.py SERVICE_PRIVATE_KEY_HEX [OPTIONS_JSON]

Listens on 127.0.0.1 (a port of the system's choice, printed as the first line of
standard output), answers each connection as the Noise IK responder (python3-dissononce,
an implementation independent of the program's) with the phone link's prologue, then
reads JSON requests in two-byte length-prefixed encrypted frames and answers them:

  Hello -> Welcome {dir_key}   Subscribe -> Pong    Send -> Queued {id}, and a Deliver
  EnrolAlso -> Enrolled {tag}   SetLabel -> Done    SimSms -> Pong
  push to the device the Send names, at once while it is subscribed, else held for it and
  pushed after the Pong of its next Subscribe (as the service's mailbox does)

A SimSms proves nothing here: enrolment never depends on it.

OPTIONS_JSON switches faults on:
  welcome: "good" | "bad" | "missing"     the dir_key of every Welcome
  hello: "err"                            answer the first Hello with Err
  pushes_before_welcome: N                Deliver pushes sent before the first Welcome
  pushes_before_answer: N                 Deliver pushes sent before each later answer
  answer: "empty" | "short" | "silent" | "close"
                                          what comes instead of every answer after the first
                                          Hello: an empty frame, a 5-byte frame, nothing, or
                                          the end of the connection
  handshake: "empty" | "big"              the handshake answer is an empty frame, or says 1025 bytes
  enrol: "err"                            answer EnrolAlso with Err
  hello_after_enrol: "err"                answer a Hello that follows an enrolment with Err
  setlabel: "pong"                        answer SetLabel with Pong
  check_order: true                       answer SetLabel with Err unless the connection's
                                          requests were Hello, SimSms, EnrolAlso, Hello, SetLabel
  silent_after_subscribe: true            no answer to anything after a Subscribe (a path
                                          that was dropped without a word)
"""
import json
import socket
import struct
import sys
import threading
import time

from dissononce.dh.x25519.private import PrivateKey
from dissononce.extras.meta.protocol.factory import NoiseProtocolFactory

PROLOGUE = b"velmosync1"
GOOD_DIR_KEY = "ab" * 32


def read_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise EOFError("closed")
        buf += chunk
    return buf


def read_frame(sock):
    (n,) = struct.unpack(">H", read_exact(sock, 2))
    return read_exact(sock, n)


def write_frame(sock, payload):
    sock.sendall(struct.pack(">H", len(payload)) + payload)


class Relay:
    def __init__(self, private, options):
        self.private = private
        self.options = options
        self.lock = threading.Lock()
        self.subscribed = {}  # device id -> Conn
        self.held = {}  # device id -> [(blob, sender, push id)] sent while it was not subscribed
        self.push_no = 0

    def push_id(self):
        with self.lock:
            self.push_no += 1
            return "p%d" % self.push_no


class Conn:
    def __init__(self, relay, sock):
        self.relay = relay
        self.sock = sock
        self.lock = threading.Lock()
        self.send_cipher = None
        self.recv_cipher = None
        self.remote = None
        self.enrolled = False
        self.hellos = 0
        self.seen = []
        self.subscribed_once = False

    def send(self, obj):
        data = json.dumps(obj, separators=(",", ":")).encode()
        with self.lock:
            write_frame(self.sock, self.send_cipher.encrypt_with_ad(b"", data))

    def push(self, blob="00", sender=None, push_id=None):
        self.send({"t": "Deliver", "id": push_id or self.relay.push_id(), "from": sender or "00" * 32,
                   "blob": blob, "ts": int(time.time() * 1000), "age_ms": 0})

    def subscribe(self):
        device = self.remote[:8].hex()
        with self.relay.lock:
            self.relay.subscribed[device] = self
            held = self.relay.held.pop(device, [])
            # Under the lock: a Send that comes now waits, and is pushed after these.
            for blob, sender, push_id in held:
                self.push(blob, sender, push_id)

    def handshake(self):
        proto = NoiseProtocolFactory().get_noise_protocol("Noise_IK_25519_ChaChaPoly_BLAKE2s")
        hs = proto.create_handshakestate()
        hs.initialize(proto.pattern, False, PROLOGUE, s=proto.dh.generate_keypair(PrivateKey(self.relay.private)))
        hs.read_message(read_frame(self.sock), bytearray())
        self.remote = hs.rs.data
        out = bytearray()
        ciphers = hs.write_message(b"", out)
        mode = self.relay.options.get("handshake")
        if mode == "empty":
            self.sock.sendall(b"\x00\x00")
            return False
        if mode == "big":
            self.sock.sendall(struct.pack(">H", 1025) + b"\x00" * 1025)
            return False
        write_frame(self.sock, bytes(out))
        self.recv_cipher, self.send_cipher = ciphers
        return True

    def answer(self, req):
        o = self.relay.options
        t = req.get("t")
        if t == "Hello":
            self.hellos += 1
            if self.hellos == 1:
                for _ in range(o.get("pushes_before_welcome", 0)):
                    self.push()
                if o.get("hello") == "err":
                    return {"t": "Err", "why": "not enrolled"}
            elif self.enrolled and o.get("hello_after_enrol") == "err":
                return {"t": "Err", "why": "try later"}
            welcome = o.get("welcome", "good")
            if welcome == "missing":
                return {"t": "Welcome"}
            return {"t": "Welcome", "dir_key": GOOD_DIR_KEY if welcome == "good" else "not-a-key",
                    "motd": "extra keys are fine"}
        if t == "Subscribe":
            # Pushed to from after its Pong (subscribe()), so no Deliver comes before it.
            self.subscribed_once = True
            return {"t": "Pong"}
        if t == "Send":
            with self.relay.lock:
                target = self.relay.subscribed.get(req["to"])
                if target is None:
                    self.relay.held.setdefault(req["to"], []).append((req["blob"], self.remote.hex(), req["id"]))
            if target is not None:
                target.push(req["blob"], self.remote.hex(), req["id"])
            return {"t": "Queued", "id": req["id"]}
        if t == "EnrolAlso":
            if o.get("enrol") == "err":
                return {"t": "Err", "why": "That number is enrolled elsewhere."}
            self.enrolled = True
            return {"t": "Enrolled", "tag": "t-" + req["number"][-4:]}
        if t == "SetLabel":
            if o.get("check_order") and self.seen != ["Hello", "SimSms", "EnrolAlso", "Hello", "SetLabel"]:
                return {"t": "Err", "why": "requests out of order: " + ",".join(self.seen)}
            if o.get("setlabel") == "pong":
                return {"t": "Pong"}
            return {"t": "Done", "len": len(req["label"])}
        if t == "SimSms":
            return {"t": "Pong"}
        return {"t": "Err", "why": "unknown request"}

    def run(self):
        try:
            if not self.handshake():
                return
            o = self.relay.options
            while True:
                frame = read_frame(self.sock)
                req = json.loads(self.recv_cipher.decrypt_with_ad(b"", frame))
                self.seen.append(req.get("t"))
                if o.get("silent_after_subscribe") and self.subscribed_once:
                    continue
                later = self.hellos > 0
                mode = o.get("answer") if later else None
                if mode == "silent":
                    continue
                if mode == "close":
                    return
                if mode == "empty":
                    self.sock.sendall(b"\x00\x00")
                    continue
                if mode == "short":
                    write_frame(self.sock, b"\x01\x02\x03\x04\x05")
                    continue
                if later:
                    for _ in range(o.get("pushes_before_answer", 0)):
                        self.push()
                self.send(self.answer(req))
                if req.get("t") == "Subscribe":
                    self.subscribe()
        except Exception:  # a bad peer or a closed socket ends the connection
            pass
        finally:
            with self.relay.lock:
                for k, v in list(self.relay.subscribed.items()):
                    if v is self:
                        del self.relay.subscribed[k]
            try:
                self.sock.close()
            except OSError:
                pass


def main():
    private = bytes.fromhex(sys.argv[1])
    options = json.loads(sys.argv[2]) if len(sys.argv) > 2 else {}
    relay = Relay(private, options)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    print(server.getsockname()[1], flush=True)
    while True:
        try:
            sock, _ = server.accept()
        except OSError:
            break
        threading.Thread(target=Conn(relay, sock).run, daemon=True).start()


if __name__ == "__main__":
    main()
