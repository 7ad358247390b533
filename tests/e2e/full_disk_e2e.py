"""The search index's rebuild on a full disk, against a real `velmod run` whose data folder is
on a small file system of the test's own: full_disk.sh mounts a tmpfs inside a user and mount
namespace made for this test and names it in VELMOD_FULL_DISK.

The store is filled by the stand-in phone (python3-dissononce) through a pairing and a
session; then, with the index's mark (the setting fts_synced_v2) removed and the disk left
with less room than the rebuild writes, the daemon's rebuild after its ready line fails for
want of room. The failed try gives back the room it took, the next one waits long (a try
that failed on space is not made again within seconds, each filling the disk anew), the page
answers meanwhile, and once there is room a restart rebuilds the index. A used-up disk quota
(EDQUOT, as a preloaded library of the test's own makes every such failure) is taken alike.

Run by CTest with VELMOD_BIN set: full_disk.sh (it runs this file with /usr/bin/python3)
"""

import os
import random
import shutil
import sqlite3
import subprocess
import tempfile
import time
import unittest

from phone import Phone, up
from velmod_daemon import Daemon, wait

MESSAGES = 20000
BATCH = 200          # a compressed batch of this many fits one frame
WORDS_PER_BODY = 16
SLACK = 256 * 1024   # what the daemon itself writes meanwhile: its log's index, small commits
FAILED = "cannot rebuild the search index: database or disk is full"
FAILED_QUOTA = "cannot rebuild the search index: disk I/O error"
HERE = os.path.dirname(os.path.abspath(__file__))


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


class FullDisk(unittest.TestCase):
    def setUp(self):
        self.disk = os.environ.get("VELMOD_FULL_DISK")
        if not self.disk:
            self.skipTest("run through full_disk.sh, which mounts the small disk")
        self.filler = os.path.join(self.disk, "filler")
        self.d = Daemon(home=os.path.join(self.disk, "home"))
        rng = random.Random(67)
        vocabulary = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(7)) for _ in range(200000)]
        self.bodies = [" ".join(rng.choice(vocabulary) for _ in range(WORDS_PER_BODY)) for _ in range(MESSAGES)]

    def tearDown(self):
        try:
            if os.path.exists(self.filler):
                os.remove(self.filler)
            self.d.stop()
        finally:
            self.d.close()
            shutil.rmtree(self.d.home, ignore_errors=True)

    def synced(self):
        return self.d.query("SELECT v FROM settings WHERE k='fts_synced_v2'")

    def fill(self):
        phone = Phone(name="Full disk phone")
        self.d.pair(phone)
        session = phone.connect(self.d.phone_port)
        session.open(plan={"epoch": "e1", "snap": "s0", "total": MESSAGES, "todo": MESSAGES})
        batches = MESSAGES // BATCH
        for k in range(batches):
            events = [up(r + 1, "+1555%07d" % (r % 50), self.bodies[r]) for r in range(k * BATCH, (k + 1) * BATCH)]
            session.send_batch(events, log=k + 1, snap="done" if k + 1 == batches else None, compressed=True)
            self.assertEqual(session.recv_kind("Ack", timeout=240)["log"], k + 1)
        session.send({"t": "Caught"})
        session.close()
        self.assertEqual(self.d.query("SELECT COUNT(*) FROM messages"), [(MESSAGES,)])

    def test_a_rebuild_that_fails_on_space_gives_the_room_back_and_waits(self):
        self.d.start()
        self.fill()
        self.assertTrue(wait(lambda: self.synced() == [("1",)], 60))
        self.assertEqual(self.d.stop(), 0)
        db = sqlite3.connect(self.d.path("replica.db"), timeout=10, isolation_level=None)
        try:
            db.execute("DELETE FROM settings WHERE k='fts_synced_v2'")
            (index,), = db.execute("SELECT sum(length(block)) FROM fts_messages_data").fetchall()
            db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        finally:
            db.close()
        # The rebuild writes the whole index again; leave it half that room. A home folder whose
        # disk quota is used up fails the same writes otherwise (EDQUOT, which SQLite reports
        # as a failed write): a preloaded library of the test's own turns the full file
        # system's failures into those.
        self.assertGreater(index, 2 * 1024 * 1024, "too small an index to show anything")
        room = index // 2
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work, True)
        quota = os.path.join(work, "quota_full.so")
        subprocess.run(["cc", "-shared", "-fPIC", "-o", quota, os.path.join(HERE, "quota_full.c"), "-ldl"], check=True)
        asan = os.environ.get("ASAN_OPTIONS", "")
        cases = (("a full disk", FAILED, {}),
                 ("a full quota", FAILED_QUOTA,
                  {"LD_PRELOAD": quota, "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"}))
        plain = dict(self.d.env)
        for name, failed, env in cases:
            with self.subTest(name):
                with open(self.filler, "wb") as f:
                    os.posix_fallocate(f.fileno(), 0, free_bytes(self.disk) - room)
                found = free_bytes(self.disk)
                self.assertLess(abs(found - room), SLACK)

                self.d.env = dict(plain, **env)
                self.d.start()
                self.assertIsNotNone(self.d.wait_for_line(failed, 120), self.d.lines)
                # The failed try gives back the room it took: the disk is as it found it.
                self.assertTrue(wait(lambda: free_bytes(self.disk) >= found - SLACK, 30),
                                "%d bytes free, %d before the try" % (free_bytes(self.disk), found))
                # And it is not tried again within seconds, each try filling the disk again.
                least = found
                end = time.monotonic() + 20
                while time.monotonic() < end:
                    least = min(least, free_bytes(self.disk))
                    time.sleep(0.005)
                self.assertGreaterEqual(least, found - SLACK, "a try filled the disk again")
                self.assertEqual(len([l for l in self.d.lines if failed in l]), 1, self.d.lines)
                self.assertEqual(self.d.get("/api/state").status, 200)
                self.assertEqual(self.synced(), [])
                self.assertEqual(self.d.stop(), 0)
                os.remove(self.filler)
        self.d.env = plain

        # With room again, a start rebuilds it at once.
        self.d.start()
        self.assertTrue(wait(lambda: self.synced() == [("1",)], 120), self.d.lines)
        word = self.bodies[123].split()[0]
        having = sum(1 for b in self.bodies if word in b.split())
        self.assertEqual(self.d.query("SELECT count(*) FROM fts_messages WHERE fts_messages MATCH ?", '"%s"' % word),
                         [(having,)])


if __name__ == "__main__":
    unittest.main(verbosity=2)
