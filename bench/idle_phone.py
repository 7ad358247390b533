#!/usr/bin/python3
"""The phone side of the idle-memory benchmark: pairs the stand-in phone with a running
daemon through its local API, opens a session, finishes its first copy, prints "live"
and keeps the session open (answering pings) until standard input closes.

Usage: idle_phone.py HOME WEB_PORT PHONE_PORT
"""
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from phone import LinkClosed, Phone, up  # noqa: E402
from velmod_daemon import Daemon  # noqa: E402


def main():
    home, web_port, phone_port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    d = Daemon(home=home)
    d.web_port, d.phone_port = web_port, phone_port
    offer = d.post("/api/pair/start", {}).json()
    phone = Phone(name="Bench phone")
    pairing = phone.pair_begin(phone_port, offer["typed"])
    while d.get("/api/state").json()["pairing"]["kind"] != "confirm":
        time.sleep(0.05)
    d.post("/api/pair/confirm", {"ok": True})
    if not pairing.finish(True):
        sys.exit("pairing refused")
    session = phone.connect(phone_port)
    session.open(plan={"epoch": "e1", "snap": "s0", "total": 200, "todo": 200})
    events = [up(i, "+1555%07d" % (i % 40), "message number %d" % i) for i in range(1, 201)]
    session.send_batch(events, log=1, snap="done", compressed=True)
    session.recv_kind("Ack", timeout=30)
    session.send({"t": "Caught"})
    print("live", flush=True)

    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    while not stop.is_set():
        try:
            msg = session.recv(timeout=0.5)
        except socket.timeout:
            continue
        except LinkClosed:
            break
        reply = session.answer(msg)
        if reply:
            session.send(reply)
    session.close()


if __name__ == "__main__":
    main()
