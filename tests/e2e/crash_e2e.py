"""Crash safety: `velmod run` is killed with SIGKILL at random moments while the stand-in
phone pushes a long history in batches (and answers attachment requests) and a page client
asks for attachments and sends messages. After every kill the store must be whole, hold
every acknowledged batch exactly once and nothing past the phone's stored position, keep no
attachment file without its row, and the next session must resume at that position.

Run by CTest with VELMOD_BIN set: /usr/bin/python3 crash_e2e.py
VELMOD_CRASH_SEED picks another sequence of kill moments.
"""

import base64
import hashlib
import os
import random
import signal
import socket
import sqlite3
import sys
import threading
import time
import unittest

from phone import LinkClosed, Phone, up
from velmod_daemon import Daemon

SEED = int(os.environ.get("VELMOD_CRASH_SEED", "7031"))
ROUNDS = 20
BATCH = 40          # messages per batch; batch k holds the phone ids (k-1)*BATCH+1 .. k*BATCH
PIECE = 24000
INSERT_TRIGGER = ("CREATE TRIGGER messages_ai AFTER INSERT ON messages BEGIN\n"
                  "  INSERT INTO fts_messages(rowid, body) VALUES (new.id, new.body);\nEND")


def history(k):
    first = (k - 1) * BATCH + 1
    return [up(r, "+1555%07d" % (r % 50), "message %d of the history" % r, out=(r % 7 == 0), read=True)
            for r in range(first, first + BATCH)]


def attachment(r):
    """The bytes of message r's one attachment, the same every time the phone sends it."""
    size = 30000 + (r % 5) * 9000
    seed = hashlib.sha256(b"%d" % r).digest()
    return (seed * (size // len(seed) + 1))[:size]


def piece(r, off):
    data = attachment(r)
    chunk = data[off:off + PIECE]
    return {"t": "MediaData", "r": r, "n": 0, "off": off, "total": len(data), "data": base64.b64encode(chunk).decode()}


class PageClient(threading.Thread):
    """Asks for attachments of copied messages and, where the daemon serves it, sends
    messages through POST /api/send, until told to stop. Failures (the daemon is killed
    under it) are expected and dropped."""

    def __init__(self, d, rnd, sends):
        super().__init__(daemon=True)
        self.d = d
        self.rnd = rnd
        self.sends = sends  # the command ids the daemon confirmed, shared across rounds
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            try:
                self.step()
            except (OSError, ValueError, KeyError, sqlite3.Error):
                self.stopping.wait(0.05)

    def step(self):
        db = sqlite3.connect("file:%s?mode=ro" % self.d.path("replica.db"), uri=True, timeout=2)
        try:
            rows = db.execute("SELECT id FROM messages WHERE provider_id IS NOT NULL ORDER BY random() LIMIT 3").fetchall()
        finally:
            db.close()
        for (mid,) in rows:
            self.d.get("/api/media/list?id=%d" % mid, timeout=5)
            self.d.get("/api/media/state?id=%d&n=0" % mid, timeout=5)
        if self.sends.get("route", True):
            r = self.d.post("/api/send", {"to": "+15550009999", "body": "sent %d" % self.rnd.randrange(10 ** 9)},
                            timeout=5)
            if r.status == 404:
                self.sends["route"] = False
                sys.stderr.write("POST /api/send is not served by this build: the page client only asks for "
                                 "attachments\n")
            elif r.status == 200:
                self.sends.setdefault("cmds", []).append(r.json()["cmd"])
        self.stopping.wait(0.02)


class CrashSafety(unittest.TestCase):
    def check_store(self, d, device, acked):
        """The store as a killed daemon left it; the stored position of the phone's log."""
        db = sqlite3.connect(d.path("replica.db"), timeout=10)
        try:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
            # A batch takes the index trigger out while it runs: it is back, and the index
            # holds exactly the stored messages.
            self.assertEqual(db.execute("SELECT sql FROM sqlite_master WHERE name='messages_ai'").fetchone(),
                             (INSERT_TRIGGER,))
            db.execute("INSERT INTO fts_messages(fts_messages, rank) VALUES('integrity-check', 1)")
            (log,) = db.execute("SELECT v FROM settings WHERE k=?", ("sync_log:" + device,)).fetchone() or ("0",)
            log = int(log)
            self.assertGreaterEqual(log, acked, "a batch the phone saw acknowledged is not kept")
            counts = dict(db.execute("SELECT provider_id, COUNT(*) FROM messages WHERE provider_id IS NOT NULL "
                                     "GROUP BY provider_id").fetchall())
            self.assertEqual([r for r, n in counts.items() if n != 1], [], "a phone message stored twice")
            self.assertEqual(sorted(counts), list(range(1, log * BATCH + 1)),
                             "the store holds exactly the batches up to the stored position")
            rows = {os.path.realpath(p): (state, total) for p, state, total in
                    db.execute("SELECT path, state, total FROM sync_media WHERE n>=0")}
            for folder, _, files in os.walk(d.path("media")):
                for name in files:
                    path = os.path.realpath(os.path.join(folder, name))
                    self.assertIn(path, rows, "a file under media/ without its row")
                    state, _ = rows[path]
                    if state == "done":
                        with open(path, "rb") as f:
                            self.assertEqual(f.read(), attachment(int(name.split("-")[0])))
            for cmd in self.sends.get("cmds", []):
                found = db.execute("SELECT COUNT(*) FROM sync_commands c JOIN messages m ON m.id=c.message_id "
                                   "WHERE c.id=?", (cmd,)).fetchone()[0]
                self.assertEqual(found, 1, "a send the page was told about is gone")
            return log
        finally:
            db.close()

    def connect(self, phone, d):
        """The phone's session once the daemon takes it; None when the daemon died first."""
        end = time.monotonic() + 15
        while time.monotonic() < end and d.proc.poll() is None:
            try:
                return phone.connect(d.phone_port)
            except (OSError, LinkClosed):
                time.sleep(0.05)
        return None

    def push(self, session, have_log):
        """Sends batches from the stored position on, answering the daemon, until the
        connection ends; the last log acknowledged."""
        acked = have_log
        k = have_log + 1
        while True:
            session.send_batch(history(k), log=k, compressed=bool(k % 2))
            while True:
                msg = session.recv(10)
                kind = msg.get("t")
                if kind == "Ack":
                    self.assertEqual(msg["log"], k)
                    acked = k
                    self.last_acked = k
                    break
                if kind == "MediaList":
                    r = msg["r"]
                    session.send({"t": "MediaInfo", "r": r, "parts": [
                        {"n": 0, "mime": "image/jpeg", "name": "%d.jpg" % r, "size": len(attachment(r)), "w": 1, "h": 1}]})
                elif kind == "MediaGet":
                    session.send(piece(msg["r"], msg["off"]))
                else:
                    reply = session.answer(msg)
                    if reply:
                        session.send(reply)
            k += 1
        return acked

    def test_sigkill_at_random_moments(self):
        rnd = random.Random(SEED)
        self.sends = {}
        with Daemon() as d:
            d.start()
            phone = Phone(name="Long history")
            d.pair(phone)
            d.stop()
            acked = 0
            stored = 0
            for round_no in range(ROUNDS):
                d.start()
                page = PageClient(d, random.Random(rnd.random()), self.sends)
                page.start()
                killer = threading.Timer(rnd.uniform(0.05, 1.5), lambda: d.proc.send_signal(signal.SIGKILL))
                killer.start()
                self.last_acked = acked
                session = self.connect(phone, d)
                if session is not None:
                    try:
                        have = session.open(plan={"epoch": "e1", "snap": "done", "log": stored})
                        # The next session resumes where the acknowledgements left off.
                        self.assertGreaterEqual(have["log"], acked, "round %d" % round_no)
                        self.assertEqual(have["log"], stored, "round %d" % round_no)
                        self.push(session, have["log"])
                    except (LinkClosed, OSError, socket.timeout):
                        pass  # killed under the phone
                    finally:
                        session.close()
                killer.join()
                d.wait()
                page.stopping.set()
                page.join(10)
                acked = max(acked, self.last_acked)
                stored = self.check_store(d, phone.device, acked)
            db = sqlite3.connect(d.path("replica.db"))
            media = dict(db.execute("SELECT state, COUNT(*) FROM sync_media WHERE n>=0 GROUP BY state").fetchall())
            db.close()
            sys.stderr.write("%d kills: %d batches acknowledged, attachment rows %r, %d sends\n"
                             % (ROUNDS, acked, media, len(self.sends.get("cmds", []))))
            self.assertGreater(acked, ROUNDS, "the phone got too few batches through to test much")
            d.start()
            session = self.connect(phone, d)
            self.assertEqual(session.open(plan={"epoch": "e1", "snap": "done", "log": stored})["log"], stored)
            session.close()
            self.assertEqual(d.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
