"""The whole-file check of replica.db with a real daemon and a really damaged file.

After a clean stop of a run that found the file whole, the next start opens it at once and
checks it after the ready line: damage found then is logged, shown in the state document,
noted beside the file, and the start after that keeps the file aside and starts fresh.
After a stop that was not clean (SIGKILL), the start checks the file before using it.

The damage is junk written over a table's pages with the file's size and time kept, as a
failing disk leaves it (no write of the program moves the time).

Run by CTest with VELMOD_BIN set: /usr/bin/python3 store_check_e2e.py
"""

import glob
import os
import sqlite3
import unittest

from velmod_daemon import Daemon, READY


def make_store_with_table(path):
    """A replica.db holding a table of its own, before the daemon ever opened it."""
    db = sqlite3.connect(path)
    db.executescript("""
        CREATE TABLE t(x TEXT);
        CREATE INDEX t_x ON t(x);
        WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<4000)
        INSERT INTO t SELECT printf('%0200d', i) FROM c;
    """)
    db.close()


def damage_quietly(path):
    """Junk over the table's pages (the second half of the file); size and time kept."""
    st = os.stat(path)
    with open(path, "r+b") as f:
        f.seek(st.st_size // 2)
        f.write(b"\x5a" * (st.st_size // 4))
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
    assert os.stat(path).st_size == st.st_size


def index_of(lines, needle):
    return next((i for i, line in enumerate(lines) if needle in line), None)


def ready_index(lines):
    return next((i for i, line in enumerate(lines) if READY.match(line)), None)


class StoreCheck(unittest.TestCase):
    def setUp(self):
        self.d = Daemon()
        os.makedirs(self.d.home, exist_ok=True)
        self.db = self.d.path("replica.db")
        make_store_with_table(self.db)

    def tearDown(self):
        self.d.close()

    def run_once(self, kill=False):
        """One run to its ready line and a clean stop (or SIGKILL); its lines."""
        self.d.start()
        state = self.d.state()
        if kill:
            self.d.kill()
        else:
            self.assertEqual(self.d.stop(), 0)
        return list(self.d.lines), state

    def test_damage_after_a_clean_stop_is_found_after_ready_then_set_aside(self):
        lines, state = self.run_once()  # first start: checked before use, whole
        self.assertIsNone(state["store_trouble"])
        self.assertTrue(os.path.exists(self.d.path("replica.db.clean")))

        damage_quietly(self.db)

        # Opened at once; the check after the ready line finds the damage.
        self.d.start()
        line = self.d.wait_for_line("the message copy is damaged", timeout=60)
        self.assertIsNotNone(line, "\n".join(self.d.lines))
        lines = list(self.d.lines)
        self.assertIsNone(index_of(lines, "kept aside"))
        self.assertLess(ready_index(lines), index_of(lines, "the message copy is damaged"))
        self.assertIn("the next start keeps it aside and starts fresh", line)
        trouble = self.d.state()["store_trouble"]
        self.assertIsNotNone(trouble)
        self.assertIn("The message copy is damaged", trouble)
        self.assertTrue(os.path.exists(self.d.path("replica.db.damage")))
        self.assertEqual(self.d.stop(), 0)
        self.assertFalse(os.path.exists(self.d.path("replica.db.clean")))  # not found whole: no marker
        damaged = open(self.db, "rb").read()

        # The next start keeps the file aside before the ready line and starts fresh.
        lines, state = self.run_once()
        kept = index_of(lines, "the message copy was damaged; kept aside at")
        self.assertIsNotNone(kept, "\n".join(lines))
        self.assertLess(kept, ready_index(lines))
        self.assertIn("kept aside at", state["store_trouble"])
        aside = glob.glob(self.d.path("replica.db.damaged-*"))
        self.assertEqual(len([p for p in aside if not p.endswith(("-wal", "-shm"))]), 1, aside)
        self.assertEqual(open(sorted(aside)[0], "rb").read(), damaged)
        self.assertFalse(os.path.exists(self.d.path("replica.db.damage")))
        fresh = sqlite3.connect("file:%s?mode=ro" % self.db, uri=True)
        try:
            self.assertEqual(fresh.execute("SELECT count(*) FROM sqlite_master WHERE name='t'").fetchone()[0], 0)
        finally:
            fresh.close()
        # The fresh file was made whole: this run leaves its marker again.
        self.assertTrue(os.path.exists(self.d.path("replica.db.clean")))

    def test_after_a_stop_that_was_not_clean_the_file_is_checked_before_use(self):
        self.run_once()
        self.assertTrue(os.path.exists(self.d.path("replica.db.clean")))
        self.run_once(kill=True)  # takes the marker, leaves none
        self.assertFalse(os.path.exists(self.d.path("replica.db.clean")))

        damage_quietly(self.db)
        lines, state = self.run_once()
        kept = index_of(lines, "the message copy was damaged; kept aside at")
        self.assertIsNotNone(kept, "\n".join(lines))
        self.assertLess(kept, ready_index(lines))
        self.assertIn("kept aside at", state["store_trouble"])

    def test_a_whole_file_after_a_clean_stop_stays_in_use(self):
        self.run_once()
        lines, state = self.run_once()  # opened at once, checked after ready: whole
        self.assertIsNone(state["store_trouble"])
        self.assertIsNone(index_of(lines, "damaged"))
        self.assertIsNone(index_of(lines, "cannot check"))
        db = sqlite3.connect("file:%s?mode=ro" % self.db, uri=True)
        try:
            self.assertEqual(db.execute("SELECT count(*) FROM t").fetchone()[0], 4000)
        finally:
            db.close()


if __name__ == "__main__":
    unittest.main()
