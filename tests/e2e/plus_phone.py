#!/usr/bin/python3
"""A stand-in phone on the Plus relay for the tests, independent of the program's code:
the Noise IK initiator (python3-dissononce) to the relay stand-in
(plus/tests/relay_standin.py), its JSON requests in two-byte length-prefixed frames, and
sealed messages through the independent ratchet peer (plus/tests/ratchet_peer.py).

    phone = PlusPhone(relay_port, relay_public_hex)
    phone.send_text(computer_public_hex, "velmo-plus-link:v2:ok:...")
    phone.next_text(timeout=5)      # the next chat text pushed to the phone, or None
    phone.code(computer_public_hex) # the six digits the phone shows for the computer
"""
import hashlib
import hmac
import json
import os
import queue
import socket
import sys
import threading
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.public import PublicKey
from dissononce.extras.meta.protocol.factory import NoiseProtocolFactory

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "plus", "tests"))
import ratchet_peer  # noqa: E402
from relay_standin import PROLOGUE, read_frame, write_frame  # noqa: E402

ONE_TIME_LABEL = b"velmo-one-time-code"
LINK_PREFIX = "velmo-plus-link:v2:"


class PlusPhone:
    def __init__(self, relay_port, relay_public_hex, number="+15550100"):
        self.secret = os.urandom(32)
        self.public = X25519PrivateKey.from_private_bytes(self.secret).public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        self.me = {"secret": self.secret, "public": self.public}
        self.number = number
        self.chats = {}
        self.answers = queue.Queue()
        self.texts = queue.Queue()
        self.sock = socket.create_connection(("127.0.0.1", relay_port), timeout=10)
        proto = NoiseProtocolFactory().get_noise_protocol("Noise_IK_25519_ChaChaPoly_BLAKE2s")
        hs = proto.create_handshakestate()
        keypair = proto.dh.generate_keypair(PrivateKey(self.secret))
        hs.initialize(proto.pattern, True, PROLOGUE, s=keypair, rs=PublicKey(bytes.fromhex(relay_public_hex)))
        out = bytearray()
        hs.write_message(b"", out)
        write_frame(self.sock, bytes(out))
        self.send_cipher, self.recv_cipher = hs.read_message(read_frame(self.sock), bytearray())
        self.sock.settimeout(None)
        self.lock = threading.Lock()
        threading.Thread(target=self._reader, daemon=True).start()
        assert self.request({"t": "Hello", "proto": 1})["t"] == "Welcome"
        assert self.request({"t": "Subscribe"})["t"] == "Pong"

    @property
    def public_hex(self):
        return self.public.hex()

    def _reader(self):
        try:
            while True:
                msg = json.loads(self.recv_cipher.decrypt_with_ad(b"", read_frame(self.sock)))
                if msg.get("t") == "Deliver":
                    self._deliver(msg)
                else:
                    self.answers.put(msg)
        except Exception:
            pass

    def _chat(self, peer_hex):
        if peer_hex not in self.chats:
            c = ratchet_peer.Chat()
            self.chats[peer_hex] = c
        return self.chats[peer_hex]

    def _deliver(self, msg):
        peer = bytes.fromhex(msg["from"])
        out = self._chat(msg["from"]).open(self.me, peer, bytes.fromhex(msg["blob"]), int(time.time() * 1000))
        if out["kind"] == "opened" and out["plain"]:
            env = json.loads(bytes.fromhex(out["plain"]).decode())
            self.texts.put(env["text"])

    def request(self, obj, timeout=10):
        data = json.dumps(obj, separators=(",", ":")).encode()
        with self.lock:
            payload = self.send_cipher.encrypt_with_ad(b"", data)
            write_frame(self.sock, payload)
        return self.answers.get(timeout=timeout)

    def send_text(self, to_hex, text):
        now = int(time.time() * 1000)
        plain = ratchet_peer.envelope(text, now, self.number)
        sealed = self._chat(to_hex).seal(self.me, bytes.fromhex(to_hex), plain, False, now)
        answer = self.request({"t": "Send", "id": "m%d" % now, "to": to_hex[:16], "blob": sealed.hex()})
        assert answer["t"] == "Queued", answer

    def next_text(self, timeout=5.0):
        try:
            return self.texts.get(timeout=timeout)
        except queue.Empty:
            return None

    def code(self, computer_hex, at=None):
        shared = X25519PrivateKey.from_private_bytes(self.secret).exchange(
            X25519PublicKey.from_public_bytes(bytes.fromhex(computer_hex)))
        key = hmac.new(ONE_TIME_LABEL, shared, hashlib.sha256).digest()
        step = int((time.time() if at is None else at) // 30)
        mac = hmac.new(key, step.to_bytes(8, "big"), hashlib.sha256).digest()
        off = mac[31] & 0x0F
        return "%06d" % ((int.from_bytes(mac[off:off + 4], "big") & 0x7FFFFFFF) % 1000000)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def main():
    """approve RELAY_PORT RELAY_PUBLIC_HEX QR_TEXT: scans a link QR text, approves it and
    prints {"code": the six digits the phone shows} as one JSON line."""
    if len(sys.argv) != 5 or sys.argv[1] != "approve":
        sys.exit("usage: plus_phone.py approve RELAY_PORT RELAY_PUBLIC_HEX QR_TEXT")
    port, relay_hex, qr = int(sys.argv[2]), sys.argv[3], sys.argv[4]
    kind, key, code, _label = qr[len(LINK_PREFIX):].split(":", 3)
    assert qr.startswith(LINK_PREFIX) and kind == "scan", qr
    phone = PlusPhone(port, relay_hex)
    phone.send_text(key, "%sok:%s:%s" % (LINK_PREFIX, phone.public_hex, code))
    print(json.dumps({"code": phone.code(key)}), flush=True)
    phone.close()


if __name__ == "__main__":
    main()
