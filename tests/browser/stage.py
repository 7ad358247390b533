#!/usr/bin/python3
"""The browser tests' stage hand: a real daemon and stand-in phones, driven over JSON lines.

The browser tests run under Node.js (playwright-core); what stands around the page is
set up here with the end-to-end helpers: `velmod_daemon.Daemon` (a real `velmod run` on
a temporary data folder with the test configuration) and `phone.Phone` (the stand-in
phone on python3-dissononce). Each line on standard input is one JSON object
{"op": name, ...}; each answer is one line {"ok": true, ...} or {"error": text}.

Operations:
  start {config?}             start a daemon (a new data folder the first time)
  stop                        POST /api/quit and wait; the data folder stays
  kill                        end the daemon at once
  seed {name, messages, typed?}
                              pair a phone through the API (with the typed code of an offer
                              already made, else a new one), copy the messages, go offline
  offer_pair {text, name}     pair from a pairing offer's text (as read from the QR code):
                              answers with the six digits; our yes follows in the background
  pair_result                 whether the pairing begun by offer_pair completed
  code {device}               the phone's current six-digit code for this computer
  seal {passphrase}           seal the identity key under a passphrase (POST /api/lock/set)
  velmod_open                 run `velmod open` with stand-in browsers on PATH: the address
                              the browser was given (a file: login page) and what it printed
  write {name, text}          write a file into the data folder
  remove {name}               delete a file from the data folder

Run with /usr/bin/python3 and PYTHONPATH holding tests/e2e.
"""

import base64
import hashlib
import hmac
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey

from phone import Phone, up
from velmod_daemon import Daemon, program, wait

OFFER_PREFIX = "velmolink:1:"
ONE_TIME_LABEL = b"velmo-one-time-code"


def read_offer(text):
    """The secret, port and addresses of an offer text: "velmolink:1:" and the Base32 of
    version 1, expiry (4 bytes), secret (16), key (32), port (2), a count n, then n
    addresses as 4 + IPv4 or 6 + IPv6 bytes."""
    if not text.startswith(OFFER_PREFIX):
        raise ValueError("not a pairing offer: %r" % text)
    b32 = text[len(OFFER_PREFIX):]
    raw = base64.b32decode(b32 + "=" * (-len(b32) % 8))
    if raw[0] != 1:
        raise ValueError("offer version %d" % raw[0])
    secret = raw[5:21]
    port = struct.unpack(">H", raw[53:55])[0]
    addrs, i = [], 56
    for _ in range(raw[55]):
        kind = raw[i]
        if kind == 4:
            addrs.append(".".join(str(b) for b in raw[i + 1:i + 5]))
            i += 5
        elif kind == 6:
            i += 17
        else:
            raise ValueError("offer address kind %d" % kind)
    if i != len(raw):
        raise ValueError("offer has %d bytes after its addresses" % (len(raw) - i))
    return secret, port, addrs


def typed_code(secret):
    """The typed form of a secret: Base32 in groups of four joined by "-"."""
    text = base64.b32encode(secret).decode().rstrip("=")
    return "-".join(text[i:i + 4] for i in range(0, len(text), 4))


def one_time_code(phone, unix_seconds=None):
    """The six digits the phone shows for this computer: TOTP over HMAC-SHA256 with the
    key HMAC(label, X25519(phone's private key, computer's public key))."""
    private = X25519PrivateKey.from_private_bytes(phone.keypair.private.data)
    shared = private.exchange(X25519PublicKey.from_public_bytes(phone.server_key))
    key = hmac.new(ONE_TIME_LABEL, shared, hashlib.sha256).digest()
    step = int((time.time() if unix_seconds is None else unix_seconds) // 30)
    mac = hmac.new(key, struct.pack(">Q", step), hashlib.sha256).digest()
    off = mac[31] & 0x0F
    value = struct.unpack(">I", mac[off:off + 4])[0] & 0x7FFFFFFF
    return "%06d" % (value % 1000000)


class Stage:
    def __init__(self):
        self.daemon = None
        self.phones = {}
        self.pairing = None  # (thread, result dict) of offer_pair

    def op_start(self, config=None):
        if self.daemon is None:
            self.daemon = Daemon(config=config)
        elif config:
            self.daemon.config.update(config)
            self.daemon.write_config()
        self.daemon.start()
        return {"web_port": self.daemon.web_port, "phone_port": self.daemon.phone_port,
                "token": self.daemon.token, "home": self.daemon.home}

    def op_stop(self):
        return {"code": self.daemon.stop()}

    def op_kill(self):
        self.daemon.kill()
        return {}

    def state(self):
        return self.daemon.get("/api/state").json()

    def op_seed(self, name="Ann's phone", messages=(), typed=None):
        d = self.daemon
        phone = Phone(name=name)
        computer = None
        if typed is None:
            offer = d.post("/api/pair/start", {}).json()
            typed = offer["typed"]
            # the computer's device id: the first 8 bytes of the key in its offer
            text = d.get("/api/pair/qr.txt").json()["text"]
            b32 = text[len(OFFER_PREFIX):]
            computer = base64.b32decode(b32 + "=" * (-len(b32) % 8))[21:29].hex()
        pairing = phone.pair_begin(d.phone_port, typed)
        if not wait(lambda: self.state()["pairing"]["kind"] == "confirm"):
            raise AssertionError("the pairing never reached the comparison")
        d.post("/api/pair/confirm", {"ok": True})
        if not pairing.finish(True):
            raise AssertionError("the seeded pairing failed")
        wait(lambda: self.state()["pairing"]["kind"] == "done")
        self.phones[phone.device] = phone
        if messages:
            session = phone.connect(d.phone_port)
            session.open(plan={"epoch": "e1", "snap": "s0", "total": len(messages), "todo": len(messages)})
            events = [up(i + 1, m["from"], m["body"], out=m.get("out", False)) for i, m in enumerate(messages)]
            session.send_batch(events, log=1, snap="done")
            session.recv_kind("Ack")
            session.send({"t": "Caught"})
            wait(lambda: any(p["id"] == phone.device and p["state"] == "live" for p in self.state()["phones"]))
            session.close()
            wait(lambda: all(p["state"] == "offline" for p in self.state()["phones"]))
        return {"device": phone.device, "computer": computer}

    def op_offer_pair(self, text, name="Test phone"):
        secret, port, addrs = read_offer(text)
        if addrs != ["127.0.0.1"]:
            raise AssertionError("the offer names %r" % addrs)
        phone = Phone(name=name)
        pairing = phone.pair_begin(port, typed_code(secret))
        result = {}

        def finish():
            try:
                result["paired"] = pairing.finish(True)
            except Exception as e:  # reported by pair_result
                result["error"] = repr(e)

        thread = threading.Thread(target=finish, daemon=True)
        thread.start()
        self.pairing = (thread, result, phone)
        return {"sas": pairing.code, "typed": typed_code(secret), "port": port, "device": phone.device}

    def op_pair_result(self):
        thread, result, phone = self.pairing
        thread.join(60)
        if result.get("paired"):
            self.phones[phone.device] = phone
        return {"paired": bool(result.get("paired")), "error": result.get("error")}

    def op_code(self, device):
        return {"code": one_time_code(self.phones[device])}

    def op_seal(self, passphrase):
        r = self.daemon.post("/api/lock/set", {"secret": passphrase})
        if r.status != 200:
            raise AssertionError("lock/set answered %d %r" % (r.status, r.body))
        return r.json()

    def op_velmod_open(self):
        # `velmod open` opens the page in the first browser it finds on PATH, else
        # through xdg-open: a stand-in for both records the address it was given instead.
        folder = tempfile.mkdtemp(prefix="velmod-open-")
        record = os.path.join(folder, "opened")
        stand_in = os.path.join(folder, "chromium")
        with open(stand_in, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$@" > "%s.tmp" && mv "%s.tmp" "%s"\n' % (record, record, record))
        os.chmod(stand_in, 0o755)
        os.symlink(stand_in, os.path.join(folder, "xdg-open"))
        env = dict(self.daemon.env)
        env["PATH"] = folder + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")
        try:
            done = subprocess.run([program(), "open"], env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
            if not wait(lambda: os.path.exists(record), 10):
                raise AssertionError("velmod open opened nothing (exit %d): %r" % (done.returncode, done.stderr))
            with open(record) as f:
                args = f.read().split("\n")
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        url = next(a[len("--app="):] if a.startswith("--app=") else a for a in args if a)
        return {"url": url, "printed": done.stdout.decode(), "code": done.returncode}

    def op_write(self, name, text):
        with open(self.daemon.path(name), "w") as f:
            f.write(text)
        return {}

    def op_remove(self, name):
        os.remove(self.daemon.path(name))
        return {}

    def close(self):
        if self.daemon is not None:
            try:
                self.daemon.stop(10)
            except Exception:
                pass
            self.daemon.close()


def main():
    stage = Stage()
    try:
        for line in sys.stdin:
            if not line.strip():
                continue
            msg = json.loads(line)
            op = msg.pop("op")
            try:
                answer = getattr(stage, "op_" + op)(**msg)
                answer["ok"] = True
            except Exception as e:
                answer = {"error": "%s: %s" % (type(e).__name__, e), "trace": traceback.format_exc()}
            sys.stdout.write(json.dumps(answer) + "\n")
            sys.stdout.flush()
    finally:
        stage.close()


if __name__ == "__main__":
    main()
