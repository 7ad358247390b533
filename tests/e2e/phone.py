#!/usr/bin/python3
"""A stand-in phone for end-to-end tests of the phone link.

An independent implementation of the phone's side on python3-dissononce: pairing by
the typed code (Noise_XXpsk3 and the six-digit confirmation), sessions in mode 'Q'
(reconnect tag, Noise_IKpsk2) and mode 'S' (Noise_IK), and the JSON messages of a
session. Run it with /usr/bin/python3.

As a library:

    phone = Phone(name="Test phone")                  # a fresh key pair
    pairing = phone.pair_begin(port, typed_code)      # handshake and Hello exchange
    print(pairing.code)                               # the six digits to compare
    assert pairing.finish(True)                       # our yes; True when both said yes
    session = phone.connect(port)                     # mode Q with the session key (S without)
    session.open(plan=...)                            # Hello, Have, Plan; returns the Have
    session.send_batch([up(1, "+15550001", "hi")], log=1, compressed=True)
    session.recv()                                    # the next message as a dict
    phone.save("phone.json"); Phone.load("phone.json")

From the command line (prints one JSON object per line):

    phone.py pair   --port N --code CODE --state FILE [--name NAME] [--caps N] [--refuse]
    phone.py sync   --port N --state FILE [--mode Q|S] [--events FILE] [--compressed]
                    [--caught] [--stay SECONDS] [--no-ack] [--unlink [--keep]]
    phone.py silent --port N [--mode-byte X] [--seconds S]

`pair` prints {"confirm": "123456"} once the code is known, then {"paired": true|false};
on success the key pair and session key are saved in the state file. `sync` opens a
session, sends the events of FILE (a JSON array of events) as one batch, reports
every message it receives and, unless --no-ack, answers commands, actions and read
marks as done; with --unlink it ends by unlinking.
"""
import argparse
import base64
import hashlib
import hmac
import json
import os
import socket
import struct
import sys
import time
import zlib

from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.public import PublicKey
from dissononce.extras.meta.protocol.factory import NoiseProtocolFactory

PROLOGUE = b"velmosync1"
PAIRING_LABEL = b"velmo-pair-key-1"
RECONNECT_LABEL = b"velmo-reconnect-v1"
SESSION_LABEL = b"velmo-link-session-key-1"
ONE_TIME_LABEL = b"velmo-one-time-code"

XXPSK3 = "Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s"
IK = "Noise_IK_25519_ChaChaPoly_BLAKE2s"
IKPSK2 = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"

CAPS_ALL = 31
CAP_RESUME = 16


class LinkClosed(Exception):
    """The computer ended the connection."""


def blake2s(*parts):
    return hashlib.blake2s(b"".join(parts), digest_size=32).digest()


def secret_of_code(code):
    """The 16-byte secret of a typed code (groups joined by "-")."""
    text = code.replace("-", "").strip().upper()
    return base64.b32decode(text + "=" * (-len(text) % 8))


def confirmation_code(handshake_hash):
    return "%06d" % (int.from_bytes(handshake_hash[:4], "big") % 1000000)


def up(r, sender, body, ts=None, out=False, read=False, **extra):
    """An "Up" event of one message."""
    ev = {"k": "Up", "r": r, "addrs": [sender], "body": body,
          "ts": ts if ts is not None else 1700000000000 + r * 1000,
          "out": out, "st": "sent" if out else "received", "read": read, "sub": -1, "ch": "sms"}
    ev.update(extra)
    return ev


def compress_events(events):
    """The z text of a BatchZ."""
    text = json.dumps(events, separators=(",", ":"), ensure_ascii=False).encode()
    return base64.b64encode(zlib.compress(text)).decode()


class Connection:
    """A TCP connection in two-byte big-endian length frames; `source` is the local
    address to connect from (another loopback address stands for another device)."""

    def __init__(self, port, host="127.0.0.1", timeout=10.0, source=None):
        self.sock = socket.create_connection((host, port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.sent = bytearray()  # every byte sent, as a stranger on the network could record it

    def raw(self, data):
        self.sent += data
        self.sock.sendall(data)

    def read_exact(self, n):
        buf = b""
        while len(buf) < n:
            try:
                chunk = self.sock.recv(n - len(buf))
            except ConnectionResetError as e:
                raise LinkClosed("reset") from e
            if not chunk:
                raise LinkClosed("closed")
            buf += chunk
        return buf

    def read_frame(self):
        (n,) = struct.unpack(">H", self.read_exact(2))
        return self.read_exact(n)

    def write_frame(self, payload):
        self.raw(struct.pack(">H", len(payload)) + payload)

    def closed_by_peer(self, timeout=5.0):
        """True once the computer closed the connection (reading and dropping anything else)."""
        self.sock.settimeout(timeout)
        try:
            while True:
                if not self.sock.recv(65536):
                    return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class Session:
    """An encrypted session: JSON messages in frames."""

    def __init__(self, conn, send_cipher, recv_cipher, handshake_hash, phone):
        self.conn = conn
        self.send_cipher = send_cipher
        self.recv_cipher = recv_cipher
        self.handshake_hash = handshake_hash
        self.phone = phone

    def send(self, msg):
        text = json.dumps(msg, separators=(",", ":"), ensure_ascii=False).encode()
        self.conn.write_frame(self.send_cipher.encrypt_with_ad(b"", text))

    def recv(self, timeout=10.0):
        self.conn.sock.settimeout(timeout)
        return json.loads(self.recv_cipher.decrypt_with_ad(b"", self.conn.read_frame()))

    def recv_kind(self, kind, timeout=10.0, seen=None):
        """The next message of this kind; others are skipped (and kept in seen)."""
        deadline = time.monotonic() + timeout
        while True:
            msg = self.recv(max(0.05, deadline - time.monotonic()))
            if msg.get("t") == kind:
                return msg
            if seen is not None:
                seen.append(msg)
            if time.monotonic() > deadline:
                raise TimeoutError(kind)

    def hello(self, caps=None, apps=""):
        caps = self.phone.caps if caps is None else caps
        msg = {"t": "Hello", "proto": 1, "device": self.phone.device, "name": self.phone.name, "caps": caps}
        if apps:
            msg["apps"] = apps
        self.send(msg)
        return self.recv()

    def open(self, plan=None, caps=None, apps=""):
        """Hello both ways, the computer's Have, then our Plan. Returns the Have. A
        failure closes the connection."""
        try:
            return self._open(plan, caps, apps)
        except BaseException:
            self.close()
            raise

    def _open(self, plan, caps, apps):
        theirs = self.hello(caps, apps)
        if theirs.get("t") != "Hello":
            raise AssertionError("expected the computer's Hello, got %r" % theirs)
        have = self.recv()
        if have.get("t") != "Have":
            raise AssertionError("expected Have, got %r" % have)
        p = {"t": "Plan", "epoch": "e1", "reset": False, "snap": "done", "log": 0, "total": 0, "todo": 0}
        p.update(plan or {})
        self.send(p)
        return have

    def send_batch(self, events, log=None, snap=None, compressed=False):
        msg = {"t": "BatchZ", "z": compress_events(events)} if compressed else {"t": "Batch", "evs": events}
        if snap is not None:
            msg["snap"] = snap
        if log is not None:
            msg["log"] = log
        self.send(msg)

    def answer(self, msg, ok=True):
        """The phone's answer to a command, an action or read marks; None for other kinds."""
        kind = msg.get("t")
        if kind == "Cmd":
            return {"t": "CmdAck", "id": msg["id"], "ok": ok}
        if kind == "Act":
            return {"t": "ActAck", "id": msg["id"], "ok": ok}
        if kind == "Read":
            return {"t": "ReadAck", "refs": msg["refs"]}
        if kind == "Ping":
            return {"t": "Pong"}
        return None

    def close(self):
        self.conn.close()


class Pairing:
    """A pairing connection waiting for both answers."""

    def __init__(self, session, code, session_key, phone):
        self.session = session
        self.code = code
        self.session_key = session_key
        self.phone = phone
        self.computer = None

    def finish(self, yes=True, timeout=130.0):
        """Sends our answer, reads the computer's. True when both said yes (then saved)."""
        self.session.send({"t": "Confirm", "ok": bool(yes)})
        theirs = self.session.recv(timeout)
        ok = theirs.get("t") == "Confirm" and theirs.get("ok") is True and yes
        if ok:
            self.phone.session_key = self.session_key if self.phone.caps & CAP_RESUME else None
            self.phone.server_key = self.computer
        self.session.close()
        return ok


class Phone:
    def __init__(self, private_key=None, name="Test phone", caps=CAPS_ALL):
        self.dh = NoiseProtocolFactory().get_noise_protocol(IK).dh
        self.keypair = self.dh.generate_keypair(PrivateKey(private_key)) if private_key else self.dh.generate_keypair()
        self.name = name
        self.caps = caps
        self.session_key = None  # bytes, after a pairing with the resume capability
        self.server_key = None   # the computer's public key, learnt while pairing

    @property
    def public_key(self):
        return self.keypair.public.data

    @property
    def device(self):
        return self.public_key[:8].hex()

    def code(self, at=None):
        """The six digits this phone shows for the computer it paired with (30-second
        steps of the Unix time `at`, now when not given)."""
        shared = self.dh.dh(self.keypair, PublicKey(self.server_key))
        key = hmac.new(ONE_TIME_LABEL, bytes(shared), hashlib.sha256).digest()
        step = int((time.time() if at is None else at) // 30)
        mac = hmac.new(key, step.to_bytes(8, "big"), hashlib.sha256).digest()
        off = mac[31] & 0x0F
        return "%06d" % ((int.from_bytes(mac[off:off + 4], "big") & 0x7FFFFFFF) % 1000000)

    # ---- state file ----
    def save(self, path):
        state = {"private_key": self.keypair.private.data.hex(), "name": self.name, "caps": self.caps,
                 "session_key": self.session_key.hex() if self.session_key else None,
                 "server_key": self.server_key.hex() if self.server_key else None}
        tmp = path + ".tmp"
        with open(os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            json.dump(state, f)
        os.replace(tmp, path)

    @classmethod
    def load(cls, path):
        with open(path) as f:
            state = json.load(f)
        phone = cls(bytes.fromhex(state["private_key"]), state.get("name", "Test phone"), state.get("caps", CAPS_ALL))
        if state.get("session_key"):
            phone.session_key = bytes.fromhex(state["session_key"])
        if state.get("server_key"):
            phone.server_key = bytes.fromhex(state["server_key"])
        return phone

    # ---- handshakes ----
    def _handshake(self, conn, protocol, remote=None, psk=None):
        proto = NoiseProtocolFactory().get_noise_protocol(protocol)
        hs = proto.create_handshakestate()
        hs.initialize(proto.pattern, True, PROLOGUE, s=self.keypair,
                      rs=PublicKey(remote) if remote else None, psks=[psk] if psk else None)
        ciphers = None
        writing = True
        while ciphers is None:
            if writing:
                buf = bytearray()
                ciphers = hs.write_message(b"", buf)
                conn.write_frame(bytes(buf))
            else:
                ciphers = hs.read_message(conn.read_frame(), bytearray())
            writing = not writing
        send, recv = ciphers
        return Session(conn, send, recv, hs.symmetricstate.get_handshake_hash(), self), hs

    def pair_begin(self, port, typed_code, host="127.0.0.1", source=None):
        """Mode 'P': the handshake keyed by the typed code's secret, then the Hello exchange."""
        secret = secret_of_code(typed_code)
        conn = Connection(port, host, source=source)
        try:
            conn.raw(b"P")
            session, hs = self._handshake(conn, XXPSK3, psk=blake2s(PAIRING_LABEL, secret))
            theirs = session.hello()
            if theirs.get("t") != "Hello":
                raise AssertionError("expected the computer's Hello, got %r" % theirs)
        except BaseException:
            conn.close()
            raise
        pairing = Pairing(session, confirmation_code(session.handshake_hash),
                          blake2s(SESSION_LABEL, secret, session.handshake_hash), self)
        pairing.computer = hs.rs.data
        return pairing

    def pair_attempt(self, port, typed_code, host="127.0.0.1", source=None):
        """One pairing handshake with a code that is expected to be wrong, as a stranger
        makes it: "answered" when the computer answered our first message and, having read
        the third, closed the connection (the try was judged); "refused" when it closed the
        connection before answering. A wrong code the computer accepts is an error."""
        secret = secret_of_code(typed_code)
        conn = Connection(port, host, source=source)
        try:
            try:
                conn.raw(b"P")
                session, _ = self._handshake(conn, XXPSK3, psk=blake2s(PAIRING_LABEL, secret))
            except (LinkClosed, ConnectionResetError, BrokenPipeError):
                return "refused"
            try:
                session.send({"t": "Hello", "proto": 1, "device": self.device, "name": self.name, "caps": self.caps})
            except (ConnectionResetError, BrokenPipeError):
                pass
            if not conn.closed_by_peer():
                raise AssertionError("the computer went on with a wrong code")
            return "answered"
        finally:
            conn.close()

    def connect(self, port, mode=None, host="127.0.0.1", session_key=None, server_key=None):
        """A session connection: mode 'Q' when a session key is known, else 'S'."""
        session_key = session_key or self.session_key
        server_key = server_key or self.server_key
        mode = mode or ("Q" if session_key else "S")
        conn = Connection(port, host)
        try:
            if mode == "Q":
                nonce = os.urandom(8)
                conn.raw(b"Q" + nonce + blake2s(RECONNECT_LABEL, session_key, nonce)[:8])
                session, _ = self._handshake(conn, IKPSK2, remote=server_key, psk=session_key)
            else:
                conn.raw(b"S")
                session, _ = self._handshake(conn, IK, remote=server_key)
        except BaseException:
            conn.close()
            raise
        # The session's opening as it went over the network: the mode byte, the reconnect
        # header and the first handshake message.
        session.opening = bytes(conn.sent)
        return session


# ---- command line ----

def emit(obj):
    print(json.dumps(obj, ensure_ascii=False), flush=True)


def cmd_pair(args):
    phone = Phone.load(args.state) if os.path.exists(args.state) else Phone(name=args.name, caps=args.caps)
    pairing = phone.pair_begin(args.port, args.code, args.host)
    emit({"confirm": pairing.code, "device": phone.device})
    ok = pairing.finish(not args.refuse)
    if ok:
        phone.save(args.state)
    emit({"paired": ok})
    return 0 if ok else 1


def cmd_sync(args):
    phone = Phone.load(args.state)
    session = phone.connect(args.port, args.mode, args.host)
    have = session.open()
    emit({"have": have})
    if args.events:
        with open(args.events) as f:
            events = json.load(f)
        session.send_batch(events, log=args.log, compressed=args.compressed)
        if args.log is not None:
            emit({"received": session.recv_kind("Ack")})
    if args.caught:
        session.send({"t": "Caught"})
    deadline = time.monotonic() + args.stay
    while time.monotonic() < deadline:
        try:
            msg = session.recv(max(0.05, deadline - time.monotonic()))
        except socket.timeout:
            break
        except LinkClosed:
            emit({"closed": True})
            return 0
        emit({"received": msg})
        reply = session.answer(msg)
        if reply and not args.no_ack:
            session.send(reply)
    if args.unlink:
        session.send({"t": "Unlink", "keep": args.keep})
        emit({"closed": session.conn.closed_by_peer()})
    session.close()
    return 0


def cmd_silent(args):
    conn = Connection(args.port, args.host)
    if args.mode_byte:
        conn.raw(args.mode_byte.encode())
    start = time.monotonic()
    closed = conn.closed_by_peer(args.seconds)
    emit({"closed": closed, "after": round(time.monotonic() - start, 2)})
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(description="A stand-in phone for the phone link.")
    parser.add_argument("--host", default="127.0.0.1")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("pair")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--code", required=True)
    p.add_argument("--state", required=True)
    p.add_argument("--name", default="Test phone")
    p.add_argument("--caps", type=int, default=CAPS_ALL)
    p.add_argument("--refuse", action="store_true")
    s = sub.add_parser("sync")
    s.add_argument("--port", type=int, required=True)
    s.add_argument("--state", required=True)
    s.add_argument("--mode", choices=["Q", "S"])
    s.add_argument("--events")
    s.add_argument("--log", type=int)
    s.add_argument("--compressed", action="store_true")
    s.add_argument("--caught", action="store_true")
    s.add_argument("--stay", type=float, default=1.0)
    s.add_argument("--no-ack", action="store_true")
    s.add_argument("--unlink", action="store_true")
    s.add_argument("--keep", action="store_true")
    q = sub.add_parser("silent")
    q.add_argument("--port", type=int, required=True)
    q.add_argument("--mode-byte")
    q.add_argument("--seconds", type=float, default=15.0)
    args = parser.parse_args(argv)
    return {"pair": cmd_pair, "sync": cmd_sync, "silent": cmd_silent}[args.command](args)


if __name__ == "__main__":
    sys.exit(main())
