"""A phone pairs and syncs with the running daemon: the stand-in phone (python3-dissononce)
against a real `velmod run`, driven through the local API as the page drives it.

Run by CTest with VELMOD_BIN set: /usr/bin/python3 phone_daemon_e2e.py
"""

import threading
import time
import unittest

from phone import Phone, up
from velmod_daemon import DaemonTestCase, wait


class PhoneWithDaemon(DaemonTestCase):
    def state(self):
        r = self.d.get("/api/state")
        self.assertEqual(r.status, 200)
        return r.json()

    def messages(self):
        return sorted(row[0] for row in self.d.query("SELECT body FROM messages"))

    def pair(self, phone):
        offer, pairing, shown = self.d.pair(phone)
        self.assertEqual(offer["kind"], "waiting")
        self.assertEqual(offer["addrs"], ["127.0.0.1:%d" % self.d.phone_port])
        self.assertEqual(shown, {"kind": "confirm", "sas": pairing.code, "phone": phone.name})
        self.assertEqual(self.state()["pairing"]["kind"], "done")

    def test_pair_then_sync(self):
        phone = Phone(name="Ann's phone")
        self.pair(phone)
        phones = self.state()["phones"]
        self.assertEqual([(p["id"], p["name"], p["state"]) for p in phones], [(phone.device, "Ann's phone", "offline")])

        # A session: the first copy, then live.
        session = phone.connect(self.d.phone_port)
        session.open(plan={"epoch": "e1", "snap": "s0", "total": 3, "todo": 3}, apps="messages=1.14.0+3")
        self.assertEqual(wait(lambda: self.state()["phones"][0]["state"] == "syncing"), True)
        session.send_batch([up(1, "+15550001", "first"), up(2, "+15550002", "second")], log=1)
        self.assertEqual(session.recv_kind("Ack")["log"], 1)
        session.send_batch([up(3, "+15550001", "third", out=True)], log=2, snap="done", compressed=True)
        self.assertEqual(session.recv_kind("Ack")["log"], 2)
        session.send({"t": "Caught"})
        live = wait(lambda: self.state()["phones"][0]["state"] == "live" and self.state()["phones"][0])
        self.assertEqual(live["last_from"], "127.0.0.1")
        self.assertEqual(live["path"], "local")
        self.assertEqual(live["apps"], "messages=1.14.0+3")
        self.assertEqual(self.messages(), ["first", "second", "third"])
        self.assertEqual(self.state()["unread"], 2)

        # A fresh message while live: the change callback reads the store for its notice
        # texts, so it must never be called with the store lock held. The page's waiting
        # poll returns at once, and the daemon keeps answering.
        time.sleep(1.0)  # past the callback's 0.9 s spacing: the next change bumps at once
        v = self.state()["v"]
        answer = {}
        poll = threading.Thread(target=lambda: answer.update(r=self.d.get("/api/poll?v=%d" % v)))
        poll.start()
        time.sleep(0.3)
        sent = time.monotonic()
        session.send_batch([up(4, "+15550003", "while live")], log=3)
        self.assertEqual(session.recv_kind("Ack")["log"], 3)
        # Woken by the change, not by the end of its 25 s wait (the bound is that wait, not
        # a time the daemon is given).
        poll.join(120)
        self.assertFalse(poll.is_alive())
        self.assertLess(time.monotonic() - sent, 20.0)
        self.assertGreater(answer["r"].json()["v"], v)
        self.assertEqual(self.state()["unread"], 3)
        self.assertIn("while live", self.messages())
        session.close()
        self.assertEqual(wait(lambda: self.state()["phones"][0]["state"] == "offline"), True)

    def test_the_page_follows_a_pairing_that_the_user_refuses(self):
        phone = Phone(name="Not mine")
        offer = self.d.post("/api/pair/start", {}).json()
        pairing = phone.pair_begin(self.d.phone_port, offer["typed"])
        self.assertTrue(wait(lambda: self.state()["pairing"]["kind"] == "confirm"), "the pairing never reached the comparison")
        self.d.post("/api/pair/confirm", {"ok": "yes"})  # not the JSON true: no
        self.assertFalse(pairing.finish(True))
        self.assertEqual(self.state()["phones"], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
