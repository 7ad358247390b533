"""Erasing a phone's copy, on a store the daemon made itself, filled by the stand-in phone
(python3-dissononce) through a real pairing and session.

ErasesBesideReaders: unlinking beside readers of replica.db. The erase must leave none of
the phone's text in replica.db or replica.db-wal before it says it is done: a reader's
snapshot (the daemon's own message search, or another program's read-only connection, as
a backup tool or an inspector holds one) keeps the text in the files until the reader ends.
The daemon stops its own readers; another program's reader makes the unlink report the
failure, and the erase is finished once that reader is gone, or at the latest at the next
start. The files' bytes are searched for words only the phone's messages held.

ErasedTextInAnswers: once an erase is done, by each of its ways, no answer of the daemon
holds a word, name or number only the erased phone gave, though every route that shows
them was asked before the erase (and shown them), so that whatever the daemon keeps in
memory was filled.

Run by CTest with VELMOD_BIN set: /usr/bin/python3 erase_e2e.py [-v CLASS]
"""

import json
import os
import sqlite3
import subprocess
import threading
import time
import unittest
import urllib.parse

from phone import Phone, up
from velmod_daemon import Daemon, DaemonTestCase, program, wait

MESSAGES = 4000
BATCH = 500
CONVERSATIONS = 40
# Words no message but the phone's holds (the page's files and the schema do not).
MARKERS = ("Quokkaplumet", "Zephyrandol", "Marmalixtrun")
# The search of the daemon's own reader: a word of the bodies, repeated to the query's
# 200 characters.
LONG_QUERY = " ".join(["東京"] * 67)[:200]


def body(i):
    return "%s 東京 %s number %d" % (MARKERS[i % 3], MARKERS[(i + 1) % 3], i)


class ErasesBesideReaders(DaemonTestCase):
    def fill(self):
        """The phone's first copy; the phone's device id."""
        phone = Phone(name="Erased phone")
        self.d.pair(phone)
        session = phone.connect(self.d.phone_port)
        session.open(plan={"epoch": "e1", "snap": "s0", "total": MESSAGES, "todo": MESSAGES})
        batches = MESSAGES // BATCH
        for k in range(batches):
            events = [up(r, "+1555%07d" % (r % CONVERSATIONS), body(r))
                      for r in range(k * BATCH + 1, (k + 1) * BATCH + 1)]
            session.send_batch(events, log=k + 1, snap="done" if k + 1 == batches else None, compressed=True)
            self.assertEqual(session.recv_kind("Ack", timeout=240)["log"], k + 1)
        session.send({"t": "Caught"})
        self.assertTrue(wait(lambda: self.d.state()["phones"][0]["state"] == "live"))
        session.close()
        self.assertTrue(wait(lambda: self.d.state()["phones"][0]["state"] != "live"))
        self.assertNotEqual(self.held(), {})
        return phone.device

    def held(self):
        """Each marker word's occurrences in replica.db and its log, where there are any."""
        found = {}
        for name in ("replica.db", "replica.db-wal"):
            try:
                data = self.d.read(name, "rb")
            except FileNotFoundError:
                continue
            for word in MARKERS:
                n = data.count(word.encode())
                if n:
                    found["%s %s" % (name, word)] = n
        return found

    def pending(self):
        """The record of an unfinished erase in the store."""
        return self.d.query("SELECT k FROM settings WHERE k='erase_pending'")

    def reader(self):
        """Another program's read-only connection to replica.db, its read begun."""
        db = sqlite3.connect("file:%s?mode=ro" % self.d.path("replica.db"), uri=True, timeout=10,
                             isolation_level=None, check_same_thread=False)
        db.execute("BEGIN")
        db.execute("SELECT count(*) FROM messages").fetchall()
        return db

    def unlink_answered(self, device):
        """The unlink's answer: done with no text left, or the failure (the phone forgotten
        either way)."""
        r = self.d.post("/api/unlink", {"device": device}, timeout=120)
        if r.status == 200:
            self.assertEqual(self.held(), {}, "the unlink said it was done with the erased text still in the files")
        else:
            self.assertEqual(r.status, 500, r.body)
            self.assertIn("error", r.json())
        self.assertEqual(self.d.state()["phones"], [])
        return r

    def test_another_programs_reader_holds_the_erase_until_it_ends(self):
        device = self.fill()
        other = self.reader()
        try:
            r = self.unlink_answered(device)
            self.assertEqual(r.status, 500)  # the reader holds the text in the files
            self.assertIn("another program", r.json()["error"])
            self.assertEqual(self.pending(), [("erase_pending",)])
            # The page answers meanwhile, and the erase is not redone on every request.
            self.assertEqual(self.d.get("/api/state").status, 200)
        finally:
            other.close()
        # The tick finishes the erase once the reader is gone.
        self.assertTrue(wait(lambda: self.held() == {}, timeout=120), self.held())
        self.assertTrue(wait(lambda: self.pending() == []))
        self.assertIsNotNone(self.d.wait_for_line("the erase left unfinished is done", timeout=10))

    def test_an_erase_held_over_a_stop_is_finished_at_the_next_start(self):
        device = self.fill()
        other = self.reader()
        try:
            self.assertEqual(self.unlink_answered(device).status, 500)
            self.assertEqual(self.d.stop(), 0)
            self.assertNotEqual(self.held(), {})  # the reader still holds it
            # Started again while the reader still reads: the erase still waits, and says so.
            self.d.start()
            self.assertIsNotNone(self.d.wait_for_line("still held up by another program", timeout=10))
            self.assertNotEqual(self.held(), {})
            self.assertEqual(self.d.stop(), 0)
        finally:
            other.close()
        self.d.start()
        self.assertEqual(self.held(), {})  # gone before the ready line
        self.assertEqual(self.pending(), [])

    def test_an_erase_killed_in_its_wait_for_a_reader_is_finished_later(self):
        # The daemon killed while the erase's checkpoint waits for another program's reader,
        # its rows deleted and committed: the erase is finished once the reader ends, by the
        # next start when it ended before, or by the tick after the start otherwise.
        for reader_ends_before_start in (True, False):
            with self.subTest(reader_ends_before_start=reader_ends_before_start):
                if not reader_ends_before_start:  # a store of its own
                    self.assertEqual(self.d.stop(), 0)
                    self.d.close()
                    self.d = Daemon()
                    self.d.start()
                device = self.fill()
                other = self.reader()
                try:
                    def unlink_cut_short():
                        try:
                            self.d.post("/api/unlink", {"device": device}, timeout=120)
                        except OSError:
                            pass  # the daemon was killed before it answered
                    unlink = threading.Thread(target=unlink_cut_short, daemon=True)
                    unlink.start()
                    # The deletion committed: the erase now waits for the reader's snapshot.
                    self.assertTrue(wait(lambda: self.d.query("SELECT count(*) FROM messages") == [(0,)], 60))
                    self.d.kill()
                    unlink.join(timeout=60)
                    self.assertNotEqual(self.held(), {})  # the reader holds the text in the files
                    if reader_ends_before_start:
                        other.close()
                    self.d.start()
                    if reader_ends_before_start:
                        self.assertEqual(self.held(), {})  # gone before the ready line
                    else:
                        self.assertIsNotNone(self.d.wait_for_line("still held up by another program", timeout=10))
                        self.assertNotEqual(self.held(), {})
                finally:
                    other.close()
                self.assertTrue(wait(lambda: self.held() == {}, timeout=120), self.held())
                self.assertTrue(wait(lambda: self.pending() == []))
                self.assertEqual(self.d.state()["phones"], [])

    def test_the_daemons_own_searches_do_not_hold_the_erase(self):
        device = self.fill()
        target = "/api/msearch?q=" + urllib.parse.quote(LONG_QUERY)
        first = self.d.get(target, timeout=120)
        self.assertEqual(first.status, 200)
        self.assertTrue(first.json()["threads"])  # the search finds the phone's messages
        stop = threading.Event()
        answers = []
        answered = threading.Semaphore(0)

        def search():
            while not stop.is_set():
                answers.append(self.d.get(target, timeout=120))
                answered.release()

        searchers = [threading.Thread(target=search) for _ in range(2)]
        for t in searchers:
            t.start()
        try:
            # Searches one after another on both: whenever the unlink comes, one is reading.
            for _ in range(3):
                self.assertTrue(answered.acquire(timeout=120))
            r = self.unlink_answered(device)
        finally:
            stop.set()
            for t in searchers:
                t.join()
        # Each search answered whole: none cut short by the erase and shown as if complete.
        for a in answers:
            self.assertEqual(a.status, 200, a.body)
            self.assertIsInstance(a.json()["threads"], list)
        if r.status != 200:
            self.assertTrue(wait(lambda: self.held() == {}, timeout=120), self.held())
        self.assertEqual(self.held(), {})


# A word, a name and a number that only the erased phone gave: in its messages (sent and
# received), its contact card and its call log.
WORD = "Quokkaplumet"
NUMBER = "5550199731"  # its digits, as every answer writes them
ADDRESS = "+1" + NUMBER
NAME = WORD + " Zed"
# A word of the same length that nobody gave.
UNSEEN = "zorbaflinkex"


def phone_events():
    sent = ["tomorrow lunch %s" % WORD, "Tomorrow lunch %s again?" % WORD, "ok tomorrow lunch %s then" % WORD,
            "%s was good" % WORD]
    events = [up(r, ADDRESS, text, out=True) for r, text in enumerate(sent, 1)]
    events.append(up(len(sent) + 1, ADDRESS, "Is %s open on Sunday?" % WORD))
    return events


def probes(thread):
    """(what, method, path, body, unseen) of each route that shows the phone's text, its
    contacts or its calls, or answers otherwise for a word it learnt from them: for those,
    `unseen` is the same request about a word nobody gave, which must then be answered alike."""
    return [
        ("next words", "POST", "/api/typing/next", {"text": "tomorrow lunch "}, None),
        ("word completion", "POST", "/api/typing/next", {"text": "hello quok"}, None),
        ("text check", "POST", "/api/typing/check", {"text": "tomorrow lunch %s " % WORD.lower()},
         {"text": "tomorrow lunch %s " % UNSEEN}),
        ("word guesses", "POST", "/api/typing/suggest", {"word": WORD.lower(), "before": "tomorrow lunch "},
         {"word": UNSEEN, "before": "tomorrow lunch "}),
        ("conversation list", "GET", "/api/threads", None, None),
        ("conversation finder", "GET", "/api/threads?q=quokk", None, None),
        ("message search", "GET", "/api/msearch?q=" + WORD, None, None),
        ("conversation", "GET", "/api/thread?id=%d" % thread, None, None),
        ("history", "GET", "/api/history?id=%d" % thread, None, None),
        ("history export", "GET", "/api/history/export?id=%d" % thread, None, None),
        ("contacts", "GET", "/api/contacts", None, None),
        ("contact search", "GET", "/api/contacts?q=quokk", None, None),
        ("recipients", "GET", "/api/people?q=" + NUMBER[:7], None, None),
        ("recent calls", "GET", "/api/recents", None, None),
    ]


class ErasedTextInAnswers(unittest.TestCase):
    def fill(self, d):
        """A phone paired and copied, with its contacts and call log; its live session."""
        phone = Phone(name="Erased phone")
        d.pair(phone)
        session = phone.connect(d.phone_port)
        session.open(plan={"epoch": "e1", "snap": "s0", "total": 5, "todo": 5})
        session.send_batch(phone_events(), log=1, snap="done", compressed=True)
        self.assertEqual(session.recv_kind("Ack", timeout=60)["log"], 1)
        now = int(time.time() * 1000)
        contacts = [{"id": "c1", "name": NAME, "company": "", "phones": [ADDRESS], "emails": [], "starred": False,
                     "rows": 2}]
        for kind, data in (("contacts", contacts), ("calls_allowed", "1"),
                           ("calls", [{"n": ADDRESS, "t": 1, "d": now - 3600000, "s": 30}])):
            session.send({"t": "Push", "kind": kind, "data": data if isinstance(data, str) else json.dumps(data)})
        session.send({"t": "Caught"})
        self.assertTrue(wait(lambda: d.state()["phones"][0]["state"] == "live"))
        self.assertTrue(wait(lambda: d.get("/api/contacts").json().get("known")))
        self.assertTrue(wait(lambda: NUMBER in d.get("/api/recents").body.decode()))
        return phone, session

    def offline(self, d, session):
        session.close()
        self.assertTrue(wait(lambda: d.state()["phones"][0]["state"] != "live"))

    def holding(self, d, thread):
        """The routes whose answer holds the phone's word, name or number, or tells that it
        was learnt."""
        def ask(what, method, path, body):
            r = d.request(method, path, body, timeout=60)
            self.assertIn(r.status, (200, 404), "%s: %r" % (what, r))
            return r.body.decode("utf-8", "replace")
        held = []
        for what, method, path, body, unseen in probes(thread):
            text = ask(what, method, path, body)
            if unseen is not None:
                if text != ask(what, method, path, unseen):
                    held.append(what)
            elif WORD.lower() in text.lower() or NUMBER in text:
                held.append(what)
        return sorted(held)

    # ---- the ways of an erase: each returns once the erase is over ----

    def page_unlink(self, d, phone, session):
        self.offline(d, session)
        r = d.post("/api/unlink", {"device": phone.device}, timeout=120)
        self.assertEqual(r.status, 200, r.body)

    def command_line_unlink(self, d, phone, session):
        self.offline(d, session)
        run = subprocess.run([program(), "unlink"], env=d.env, stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=120)
        self.assertEqual((run.returncode, run.stdout), (0, b"Unlinked Erased phone.\n"), run.stderr)

    def phone_unlinks(self, d, phone, session):
        session.send({"t": "Unlink", "keep": False})
        self.assertTrue(session.conn.closed_by_peer(timeout=120))  # the session ends once the erase is over
        session.close()

    def phone_starts_over(self, d, phone, session):
        self.offline(d, session)
        again = phone.connect(d.phone_port)
        try:
            again.open(plan={"reset": True, "epoch": "e2", "snap": "s0", "total": 0, "todo": 0})
            # Its new position is stored once the erase is over.
            self.assertTrue(wait(lambda: d.query("SELECT v FROM settings WHERE k=?", "sync_epoch:" + phone.device)
                                 == [("e2",)], timeout=120))
        finally:
            again.close()

    def resync(self, d, phone, session):
        self.offline(d, session)
        r = d.post("/api/resync", {}, timeout=120)
        self.assertEqual(r.status, 200, r.body)

    def dead_man_switch(self, d, phone, session):
        self.offline(d, session)
        self.assertEqual(d.post("/api/deadman", {"days": 1}).json(), {"days": 1})
        # The phone last seen two days ago (the store's own record of it).
        db = sqlite3.connect(d.path("replica.db"), timeout=30)
        try:
            with db:
                db.execute("UPDATE sync_peers SET added_ts=?1, last_seen=?1", (int(time.time() * 1000) - 2 * 86400000,))
        finally:
            db.close()
        # The tick notes the wipe once it is over.
        self.assertTrue(wait(lambda: d.query("SELECT 1 FROM settings WHERE k='deadman_wiped'"), timeout=120))

    def unlink_finished_by_the_tick(self, d, phone, session):
        self.offline(d, session)
        other = sqlite3.connect("file:%s?mode=ro" % d.path("replica.db"), uri=True, timeout=10, isolation_level=None)
        try:
            other.execute("BEGIN")
            other.execute("SELECT count(*) FROM messages").fetchall()
            r = d.post("/api/unlink", {"device": phone.device}, timeout=120)
            self.assertEqual(r.status, 500, r.body)  # not done: the reader holds the text in the files
        finally:
            other.close()
        self.assertIsNotNone(d.wait_for_line("the erase left unfinished is done", timeout=120))

    def test_no_answer_holds_an_erased_phones_text(self):
        erases = (self.page_unlink, self.command_line_unlink, self.phone_unlinks, self.phone_starts_over,
                  self.resync, self.dead_man_switch, self.unlink_finished_by_the_tick)
        for erase in erases:
            with self.subTest(erase=erase.__name__), Daemon() as d:
                d.start()
                phone, session = self.fill(d)
                thread = d.get("/api/threads").json()["threads"][0]["thread_id"]
                # Every route shows the phone's text before: what it keeps is filled.
                self.assertEqual(self.holding(d, thread), sorted(p[0] for p in probes(thread)))
                erase(d, phone, session)
                self.assertEqual(self.holding(d, thread), [])
                self.assertEqual(d.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
