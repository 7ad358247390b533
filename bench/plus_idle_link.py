#!/usr/bin/python3
"""The Plus side of the idle-memory benchmark: starts the relay stand-in, enrols a running
daemon with it (`velmod plus config`, `velmod plus enrol`), links the independent Plus
phone through the routes (offer, approval, the six-digit code), waits until the daemon
says it is connected, prints "linked" and keeps the relay and the phone up until standard
input closes; then prints "connected" when the daemon still is (else "disconnected").

Usage: plus_idle_link.py HOME WEB_PORT      (VELMOD_BIN names the program)
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from plus_e2e import Relay, split_qr  # noqa: E402
from plus_phone import PlusPhone  # noqa: E402
from velmod_daemon import Daemon, program, wait  # noqa: E402


def velmod(d, *args):
    r = subprocess.run([program()] + list(args), env=d.env, capture_output=True, timeout=60)
    if r.returncode != 0:
        sys.exit("velmod %s: %s" % (" ".join(args), r.stderr.decode()))


def main():
    home, web_port = sys.argv[1], int(sys.argv[2])
    d = Daemon(home=home)
    d.web_port = web_port
    relay = Relay()
    try:
        velmod(d, "plus", "config", relay.addr, relay.public_hex)
        velmod(d, "plus", "enrol", "+1 555 0100")
        phone = PlusPhone(relay.port, relay.public_hex)
        if d.post("/api/plus/link", {}).status != 200:
            sys.exit("no link offer")
        _, key, code, _ = split_qr(d.get("/api/plus/qr.txt").json()["text"])
        phone.send_text(key, "velmo-plus-link:v2:ok:%s:%s" % (phone.public_hex, code))
        if not wait(lambda: d.get("/api/plus/status").json()["link"] == "approved"):
            sys.exit("the phone's approval did not arrive")
        r = d.post("/api/plus/code", {"code": phone.code(key)})
        if r.status != 200 or not wait(lambda: d.get("/api/plus/status").json()["connected"]):
            sys.exit("not connected: %s" % r.body)
        print("linked", flush=True)
        sys.stdin.read()
        print("connected" if d.get("/api/plus/status").json()["connected"] else "disconnected", flush=True)
        phone.close()
    finally:
        relay.close()


if __name__ == "__main__":
    main()
