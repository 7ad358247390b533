"""The page's searches on a store the daemon made itself, filled by the stand-in phone
(python3-dissononce) through a real pairing and session: the full-text index is rebuilt
once and stays so. The conversation finder (GET /api/threads?q=) and the message search
(GET /api/msearch) run in read views, which undo what they write: no search writes, and the
one-time rebuild (marked by the setting fts_synced_v2 in replica.db) is the daemon's writer's,
once the page answers, tried again while it fails, and again whenever a search fails on
the index. A rebuild shows in the file as a new
structure record of the index (the row of fts_messages_data with id 10: its segments and
its count of segments written).

Run by CTest with VELMOD_BIN set: /usr/bin/python3 search_e2e.py
"""

import sqlite3
import unittest

from phone import Phone, up
from velmod_daemon import DaemonTestCase, wait

MESSAGES = 3000
BATCH = 500
WORDS = ("hello", "dinner", "friday", "zebra", "tomorrow", "station", "garden", "ticket")


def body(i):
    return "%s %s number %d" % (WORDS[i % len(WORDS)], WORDS[(i * 7 + 3) % len(WORDS)], i)


class SearchIndex(DaemonTestCase):
    def synced(self):
        return self.d.query("SELECT v FROM settings WHERE k='fts_synced_v2'")

    def structure(self):
        (block,), = self.d.query("SELECT block FROM fts_messages_data WHERE id=10")
        return bytes(block)

    def fill(self):
        """The phone's first copy: MESSAGES messages in 100 conversations, in batches."""
        phone = Phone(name="Search phone")
        self.d.pair(phone)
        session = phone.connect(self.d.phone_port)
        session.open(plan={"epoch": "e1", "snap": "s0", "total": MESSAGES, "todo": MESSAGES})
        batches = MESSAGES // BATCH
        for k in range(batches):
            events = [up(r, "+1555%07d" % (r % 100), body(r)) for r in range(k * BATCH + 1, (k + 1) * BATCH + 1)]
            session.send_batch(events, log=k + 1, snap="done" if k + 1 == batches else None, compressed=True)
            self.assertEqual(session.recv_kind("Ack", timeout=240)["log"], k + 1)
        session.send({"t": "Caught"})
        self.assertTrue(wait(lambda: self.d.state()["phones"][0]["state"] == "live"))
        session.close()
        self.assertEqual(self.d.query("SELECT COUNT(*) FROM messages"), [(MESSAGES,)])

    def search(self):
        """One keystroke of the finder and one message search; both find what they should."""
        found = self.d.get("/api/threads?q=hel")
        self.assertEqual(found.status, 200)
        self.assertEqual(found.json()["search"], True)
        having = {r % 100 for r in range(1, MESSAGES + 1) if any(w.startswith("hel") for w in body(r).split())}
        self.assertEqual(len(found.json()["threads"]), len(having))
        hits = self.d.get("/api/msearch?q=zebra")
        self.assertEqual(hits.status, 200)
        self.assertTrue(hits.json()["threads"])
        for t in hits.json()["threads"]:
            self.assertTrue(all("zebra" in m["body"] for m in t["msgs"]), t)

    def searches_keep_the_index(self):
        """Two rounds of searches: the mark stays in the file and the index is not rebuilt."""
        index = self.structure()
        for _ in range(2):
            self.search()
            self.assertEqual(self.synced(), [("1",)])
            self.assertEqual(self.structure(), index)

    def test_the_index_is_rebuilt_once(self):
        self.fill()
        self.searches_keep_the_index()

        # A store from before the mark was kept (every store the daemon made searched in
        # read views): the next start rebuilds the index once, and the searches keep it.
        self.assertEqual(self.d.stop(), 0)
        db = sqlite3.connect(self.d.path("replica.db"), timeout=10)
        db.execute("DELETE FROM settings WHERE k='fts_synced_v2'")
        db.commit()
        db.close()
        index = self.structure()
        self.d.start()
        self.assertTrue(wait(lambda: self.synced() == [("1",)]))
        self.assertNotEqual(self.structure(), index)  # rebuilt after opening
        self.searches_keep_the_index()

    def test_a_rebuild_refused_at_opening_is_done_once_the_lock_is_gone(self):
        self.fill()
        self.assertEqual(self.d.stop(), 0)
        other = sqlite3.connect(self.d.path("replica.db"), timeout=10, isolation_level=None)
        try:
            other.execute("DELETE FROM settings WHERE k='fts_synced_v2'")
            index = self.structure()
            # Another program holds the file's write lock through the opening and the searches.
            other.execute("BEGIN IMMEDIATE")
            self.d.start()
            for _ in range(2):
                self.search()  # the index as it is answers
                self.assertEqual(self.synced(), [])
                self.assertEqual(self.structure(), index)  # no search rebuilt it
        finally:
            if other.in_transaction:
                other.execute("ROLLBACK")
            other.close()
        # The writer tries again with a growing pause: within a minute of the lock's end.
        self.assertTrue(wait(lambda: self.synced() == [("1",)], timeout=90))
        self.assertNotEqual(self.structure(), index)
        self.searches_keep_the_index()

    def test_a_damaged_index_is_rebuilt_once_a_search_fails_on_it(self):
        self.fill()
        self.assertTrue(wait(lambda: self.synced() == [("1",)]))
        index = self.structure()
        # Another program overwrites the index's term pages: its queries fail as damaged.
        other = sqlite3.connect(self.d.path("replica.db"), timeout=10)
        try:
            other.execute("UPDATE fts_messages_data SET block=X'00' WHERE id>10")
            other.commit()
        finally:
            other.close()
        self.assertEqual(self.structure(), index)
        # The search fails (and answers with no hits); the daemon's writer rebuilds the index.
        hits = self.d.get("/api/msearch?q=zebra")
        self.assertEqual(hits.status, 200)
        self.assertEqual(hits.json()["threads"], [])
        self.assertTrue(wait(lambda: self.structure() != index))
        self.searches_keep_the_index()


if __name__ == "__main__":
    unittest.main(verbosity=2)
