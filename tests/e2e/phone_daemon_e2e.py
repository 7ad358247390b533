"""A phone pairs and syncs with the running daemon: the stand-in phone (python3-dissononce)
against a real `velmod run`, driven through the local API as the page drives it; with two
phones linked, what the page asks of a conversation reaches that conversation's phone.

Run by CTest with VELMOD_BIN set: /usr/bin/python3 phone_daemon_e2e.py
"""

import json
import socket
import threading
import time
import unittest

from phone import LinkClosed, Phone, up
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


class Listening:
    """A live session of a stand-in phone that keeps what the computer sends it (answering
    commands, actions and read marks as done) on a thread of its own."""

    def __init__(self, session):
        self.session = session
        self.got = []
        self.lock = threading.Lock()
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop:
            try:
                msg = self.session.recv(0.2)
            except socket.timeout:
                continue
            except (LinkClosed, OSError):
                return
            reply = self.session.answer(msg)
            if reply:
                self.session.send(reply)
            if msg.get("t") in ("Act", "Cmd", "Read", "MediaList"):
                with self.lock:
                    self.got.append(msg)

    def received(self):
        with self.lock:
            return list(self.got)

    def close(self):
        self.stop = True
        self.thread.join(10)
        self.session.close()


def what(msg):
    """A message the computer sent, as the table names it."""
    if msg["t"] == "Act":
        return "Act " + msg["kind"]
    return msg["t"]


class TwoPhones(DaemonTestCase):
    """Phone A holds the conversation with +15557770001, phone B the one with +15557770002;
    the page has chosen phone B. What it asks of A's conversation, or of a message in it,
    goes to A only; what it asks of the chosen phone goes to B only."""

    def link(self, name, number, first_r, extra=()):
        phone = Phone(name=name)
        self.d.pair(phone)
        session = phone.connect(self.d.phone_port)
        session.open(plan={"epoch": "e1", "snap": "done"})
        session.send_batch([up(first_r, number, "hello from " + name),
                            up(first_r + 1, number, "and again from " + name)] + list(extra), log=1)
        self.assertEqual(session.recv_kind("Ack")["log"], 1)
        session.send({"t": "Caught"})
        return phone, Listening(session)

    def test_each_action_reaches_the_conversations_phone(self):
        a, on_a = self.link("Phone A", "+15557770001", 1)
        b, on_b = self.link("Phone B", "+15557770002", 101)
        try:
            live = wait(lambda: [p["state"] for p in self.d.state()["phones"]] == ["live", "live"])
            self.assertTrue(live, self.d.state()["phones"])
            (thread, msg_id), = self.d.query("SELECT thread_id, id FROM messages WHERE body='hello from Phone A'")
            as_b = {"X-Phone": b.device}

            def post(path, body, headers):
                r = self.d.post(path, body, headers=headers)
                self.assertEqual(r.status, 200, "%s %r: %r" % (path, body, r))
                return r

            # What the page asks of A's conversation with B chosen, and what A must get.
            t = {"thread_id": thread}
            later = int(time.time() * 1000) + 3600000
            conversation = [
                ("POST", "/api/read", t, "Read"),
                ("POST", "/api/send", dict(t, body="a reply"), "Cmd"),
                ("GET", "/api/media/list?id=%d" % msg_id, None, "MediaList"),
                ("POST", "/api/scheduled/add", dict(t, body="later", when=later), "Act sched.add"),
            ] + [("POST", "/api/msg/act", dict(id=msg_id, act=act, **extra), "Act " + kind) for act, extra, kind in (
                ("star", {}, "msg.star"), ("unstar", {}, "msg.star"), ("edit", {"text": "x"}, "msg.edit"),
                ("react", {"emoji": "x"}, "msg.react"), ("unreact", {"emoji": "x"}, "msg.react"),
                ("retry", {}, "msg.retry"), ("delete_own", {}, "msg.delete_own"), ("trash", {}, "msg.trash"))
            ] + [("POST", "/api/thread/act", dict(t, act=act, **extra), "Act " + kind) for act, extra, kind in (
                ("pin", {}, "thread.pin"), ("unpin", {}, "thread.pin"), ("vip", {}, "thread.vip"),
                ("unvip", {}, "thread.vip"), ("mute", {"ms": 3600000}, "thread.mute"), ("unmute", {}, "thread.mute"),
                ("archive", {}, "thread.archive"), ("unarchive", {}, "thread.archive"),
                ("nickname", {"name": "Ann"}, "thread.nickname"), ("unread", {}, "thread.unread"),
                ("block", {}, "thread.block"), ("spam", {}, "thread.block"), ("delete_phone", {}, "thread.delete"))
            ]
            # What the page asks of the chosen phone itself: B must get it.
            chosen = [
                ("POST", "/api/blocked/unblock", {"address": "+15557770001"}, "Act thread.unblock"),
                ("POST", "/api/scheduled/cancel", {"id": 5}, "Act sched.cancel"),
                ("POST", "/api/call", {"num": "+15557770001"}, "Act call.place"),
                ("POST", "/api/contacts/star", {"id": "c1"}, "Act contact.star"),
                ("POST", "/api/phone/update", {}, "Act phone.update"),
                ("POST", "/api/phone/find", {"op": "ping"}, "Act phone.find.ping"),
            ]

            def ask(rows):
                for method, path, body, _ in rows:
                    if method == "GET":
                        self.assertEqual(self.d.get(path, headers=as_b).status, 200, path)
                    else:
                        post(path, body, as_b)

            def expect(listening, rows):
                """What the phone got equals what the rows name (in any order), once it does."""
                want = sorted(w for _, _, _, w in rows)
                got = lambda: sorted(what(m) for m in listening.received())  # noqa: E731
                wait(lambda: got() == want, 60)
                self.assertEqual(got(), want)

            # The read marks, the send and the attachments' list reach A before the rest.
            ask(conversation[:3])
            expect(on_a, conversation[:3])
            ask(conversation[3:] + chosen)
            # Last, one more for A with A chosen: whatever was queued for A before it reaches
            # A no later (B's last, Find my phone's ping, does the same for B).
            marker = ("POST", "/api/phone/find", {"op": "ring"}, "Act phone.find.ring")
            post(marker[1], marker[2], {"X-Phone": a.device})
            expect(on_a, conversation + [marker])
            expect(on_b, chosen)
            # Each of A's actions names A's conversation.
            for m in on_a.received():
                if m["t"] == "Act" and m["kind"].startswith("thread."):
                    self.assertEqual(json.loads(m["args"])["addrs"], ["+15557770001"], m)
            self.assertEqual(self.d.query("SELECT DISTINCT device FROM sync_acts WHERE kind LIKE 'msg.%' OR kind='sched.add' "
                                          "OR (kind LIKE 'thread.%' AND kind<>'thread.unblock')"), [(a.device,)])
        finally:
            on_a.close()
            on_b.close()

    def test_a_conversation_reaches_every_linked_phone_that_holds_it(self):
        """A conversation whose messages A's copy trashed here (emptied), one A and a phone
        since unlinked (G) hold, G's newest (A+G), and one both A and B hold (merged): with B
        chosen, each action reaches every linked phone that holds it, once, and each read mark
        the phone whose message it is."""
        emptied, held, merged = "+15557770003", "+15557770004", "+15557770005"
        a, on_a = self.link("Phone A", "+15557770001", 201, extra=[
            up(210, emptied, "A: soon trashed"), up(211, held, "A: held"), up(212, merged, "A: merged")])
        b, on_b = self.link("Phone B", "+15557770002", 301, extra=[up(310, merged, "B: merged", ts=1700000900000)])
        g = Phone(name="Phone G")
        self.d.pair(g)
        gs = g.connect(self.d.phone_port)
        gs.open(plan={"epoch": "e1", "snap": "done"})
        gs.send_batch([up(410, held, "G: held, newest", ts=1700000900000)], log=1)
        self.assertEqual(gs.recv_kind("Ack")["log"], 1)
        gs.send({"t": "Unlink", "keep": True})
        self.assertTrue(gs.conn.closed_by_peer())
        gs.close()
        try:
            live = wait(lambda: [p["state"] for p in self.d.state()["phones"]] == ["live", "live"])
            self.assertTrue(live, self.d.state()["phones"])
            ids = dict(self.d.query("SELECT body, id FROM messages"))
            threads = dict(self.d.query("SELECT body, thread_id FROM messages"))
            as_b = {"X-Phone": b.device}

            def post(path, body, headers=as_b):
                r = self.d.post(path, body, headers=headers)
                self.assertEqual(r.status, 200, "%s %r: %r" % (path, body, r))
                return r.json()

            # Emptied: A's only message trashed here; the conversation is still A's.
            self.assertEqual(post("/api/msg/act", {"id": ids["A: soon trashed"], "act": "trash"}),
                             {"ok": True, "queued": True})
            later = int(time.time() * 1000) + 3600000
            t = {"thread_id": threads["A: soon trashed"]}
            post("/api/scheduled/add", dict(t, body="later", when=later))
            for act in ("block", "spam", "vip", "delete_phone"):
                self.assertEqual(post("/api/thread/act", dict(t, act=act)), {"ok": True, "queued": True}, act)

            # A+G: A's; G is asked nothing, and its message's attachments say why at once.
            listed = self.d.get("/api/media/list?id=%d" % ids["G: held, newest"], headers=as_b)
            self.assertEqual(listed.json(), {"state": "failed", "reason": "The phone this message came from is not linked.",
                                             "parts": []})
            self.assertEqual(self.d.query("SELECT COUNT(*) FROM sync_media"), [(0,)])
            t = {"thread_id": threads["A: held"]}
            post("/api/send", dict(t, body="a reply"))
            # Taken by the phone before "delete on the phone" takes its queued message away.
            wait(lambda: "Cmd" in [what(m) for m in on_a.received() + on_b.received()], 60)
            post("/api/scheduled/add", dict(t, body="later", when=later))
            for act in ("pin", "vip", "delete_phone"):
                self.assertEqual(post("/api/thread/act", dict(t, act=act)), {"ok": True, "queued": True}, act)

            # Merged: both; each its own read mark.
            t = {"thread_id": threads["A: merged"]}
            self.assertEqual(threads["B: merged"], t["thread_id"])
            self.assertEqual(post("/api/read", t), {"ok": True, "n": 2})
            for act in ("pin", "mute", "block", "delete_phone"):
                self.assertEqual(post("/api/thread/act", dict(t, act=act)), {"ok": True, "queued": True}, act)

            # Last, one more for each with it chosen: whatever was queued before reaches it no later.
            post("/api/phone/find", {"op": "ring"}, {"X-Phone": a.device})
            post("/api/phone/find", {"op": "ping"})
            merged_acts = ["Read", "Act thread.pin", "Act thread.mute", "Act thread.block", "Act thread.delete"]
            want_a = sorted(["Act msg.trash", "Act sched.add", "Act thread.block", "Act thread.block", "Act thread.vip",
                             "Act thread.delete", "Cmd", "Act sched.add", "Act thread.pin", "Act thread.vip",
                             "Act thread.delete", "Act phone.find.ring"] + merged_acts)
            want_b = sorted(merged_acts + ["Act phone.find.ping"])
            for listening, want in ((on_a, want_a), (on_b, want_b)):
                got = lambda: sorted(what(m) for m in listening.received())  # noqa: E731
                wait(lambda: got() == want, 60)
                self.assertEqual(got(), want)

            # Each action names its conversation; each read mark is the phone's own message.
            def named(listening):
                return sorted(json.loads(m["args"])["addrs"][0]
                              for m in listening.received() if m["t"] == "Act" and m["kind"].startswith("thread."))
            self.assertEqual(named(on_a), sorted([emptied] * 4 + [held] * 3 + [merged] * 4))
            self.assertEqual(named(on_b), [merged] * 4)
            self.assertEqual([m["refs"] for m in on_a.received() if m["t"] == "Read"], [[212]])
            self.assertEqual([m["refs"] for m in on_b.received() if m["t"] == "Read"], [[310]])
            self.assertEqual(self.d.query("SELECT COUNT(*) FROM sync_acts WHERE device=?", g.device), [(0,)])
        finally:
            on_a.close()
            on_b.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
