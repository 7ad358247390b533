"""Backups against running `velmod run` daemons, checked by an independent implementation
of the format (velmobak.py over python3-nacl and zipfile):

- a backup made through POST /api/backup/run opens in Python with exactly the records and
  entries written, and a backup that Python makes restores through POST /api/backup/restore;
- a store seeded through the stand-in phone (with a file fetched from the phone) and the
  page's kinds of data survives backup and restore into an empty data folder;
- the recovery key is the computer's own backup key, never the identity key;
- a daemon killed while it writes the plain archive leaves it only in its private tmp
  folder, which the next start clears;
- a backup killed on the way leaves its hidden sealed file beside the target; the next
  start removes it, and so does the next backup into that folder, while a file another
  daemon's backup is writing there survives both;
- a small backup whose data holds too many messages is refused as soon as the count passes
  the limit, without the store lock (the page's state answers meanwhile) and without
  reading the data into memory;
- two backups of one name (two folders in the same second) are both made;
- backups made at once into one folder, by one data folder and by another, never replace a
  file there (another program's, or each other's): each has a file of its own, numbered
  above every name of its second there, which its answer names and which restores with its
  own passphrase or key;
- a data folder's pruned backups folder that another daemon backs up into too, a dozen
  backups at once: each answer's file is there when the answer comes and opens with its
  own key, and no name is answered twice;
- a pipe named like a backup is refused at once by every route the page names files to,
  and the daemon goes on answering;
- a saved history is the user's alone (file 0600, a new folder 0700).

Run by CTest with VELMOD_BIN set: /usr/bin/python3 backup_e2e.py
"""

import base64
import fcntl
import json
import os
import re
import shutil
import sqlite3
import struct
import tempfile
import threading
import time
import unittest

import velmobak
from phone import Phone, up
from velmod_daemon import Daemon, wait

PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 30
PASS = "correct horse battery"
SEALING = re.compile(r"^\..+\.velmobak\.[0-9a-f]{12}\.tmp$")  # a backup's file while it is sealed


def sealing_files(folder):
    return sorted(n for n in os.listdir(folder) if SEALING.match(n)) if os.path.isdir(folder) else []


def lock_is_free(path):
    """Whether nobody holds the file's lock (taken and given back at once)."""
    fd = os.open(path, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def execute(daemon, *statements):
    db = sqlite3.connect(daemon.path("replica.db"), timeout=10)
    try:
        for sql, args in statements:
            db.execute(sql, args)
        db.commit()
    finally:
        db.close()


def next_request(session, kind):
    """The computer's next message of that kind; other requests are answered on the way."""
    end = time.monotonic() + 15
    while time.monotonic() < end:
        msg = session.recv(15)
        if msg.get("t") == kind:
            return msg
        reply = session.answer(msg)
        if reply:
            session.send(reply)
    raise AssertionError("no %s from the computer" % kind)


class Backups(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        velmobak.check_vectors()

    def setUp(self):
        self.user = tempfile.mkdtemp(prefix="velmod-user-")
        self.addCleanup(shutil.rmtree, self.user, True)

    def daemon(self, home=None):
        d = Daemon(home=home, env={"HOME": self.user})
        d.start()
        self.addCleanup(d.close)
        return d

    def pipe_attachment(self, d, name="pipe"):
        """Makes the store's one message's attachment a pipe nobody writes yet: an export
        waits on it. Its path."""
        pipe = os.path.join(self.user, name)
        os.mkfifo(pipe)
        (mid,), = d.query("SELECT id FROM messages")
        execute(d, ("INSERT INTO parts(message_id,seq,mime,name,size,path,w,h) VALUES(?,0,'a/b','p',1,?,0,0)",
                    (mid, pipe)))
        return pipe

    @staticmethod
    def open_count(d, path):
        """How many of the daemon's descriptors have this file open."""
        fds = "/proc/%d/fd" % d.proc.pid
        count = 0
        for fd in os.listdir(fds):
            try:
                count += os.readlink(os.path.join(fds, fd)) == os.path.realpath(path)
            except OSError:
                pass  # closed since it was listed
        return count

    def live_phone(self, d, events):
        """A paired stand-in phone whose history (the events) is in the store; its session."""
        phone = Phone(name="Backup phone")
        d.pair(phone)
        session = phone.connect(d.phone_port)
        session.open(plan={"epoch": "e1", "snap": "s0", "total": len(events), "todo": len(events)})
        session.send_batch(events, log=1, snap="done")
        self.assertEqual(session.recv_kind("Ack")["log"], 1)
        session.send({"t": "Caught"})
        self.assertTrue(wait(lambda: d.state()["phones"][0]["state"] == "live"), "the phone never came live")
        return phone, session

    def fetch_attachment(self, d, session, r, data):
        """The page asks for a message's attachment; the phone sends it; its path on disk."""
        (mid,), = d.query("SELECT id FROM messages WHERE provider_id=?", r)
        d.get("/api/media/list?id=%d" % mid)
        self.assertEqual(next_request(session, "MediaList")["r"], r)
        session.send({"t": "MediaInfo", "r": r, "parts": [{"n": 0, "mime": "image/png", "name": "photo.png",
                                                            "size": len(data)}]})
        self.assertTrue(wait(lambda: d.get("/api/media/state?id=%d" % mid).json()["state"] == "done"))
        d.get("/api/media/get?id=%d&n=0" % mid)
        get = next_request(session, "MediaGet")
        session.send({"t": "MediaData", "r": r, "n": 0, "off": get["off"], "total": len(data),
                      "data": base64.b64encode(data).decode()})
        self.assertTrue(wait(lambda: d.get("/api/media/state?id=%d&n=0" % mid).json()["state"] == "done"))
        (path,), = d.query("SELECT path FROM sync_media WHERE r=? AND n=0", r)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), data)
        return mid, path

    def run_backup(self, d, body):
        r = d.post("/api/backup/run", body, timeout=120)
        self.assertEqual(r.status, 200, r.body)
        return r.json()

    def test_interop_both_ways(self):
        d = self.daemon()
        events = [up(1, "+15550001", "hello from the phone"), up(2, "+15550001", "an answer", out=True, read=True),
                  up(3, "+15550002", "caf\u00e9 \u2615 \"quoted\"\n")]
        phone, session = self.live_phone(d, events)
        session.close()

        # velmod writes, Python reads.
        out = os.path.join(self.user, "out")
        made = self.run_backup(d, {"dir": out, "passphrase": PASS})
        self.assertEqual((made["own_key"], made["messages"], made["attachments"]), (False, 3, 0))
        with open(os.path.join(out, made["name"]), "rb") as f:
            data = f.read()
        (version, m_cost, t_cost, p_cost, salt, prefix), chunks = velmobak.chunks_of(data)
        self.assertEqual((version, m_cost, t_cost, p_cost), (1, 65536, 3, 1))
        with self.assertRaises(velmobak.BackupError):
            velmobak.open_backup(data, b"not the passphrase")
        entries = velmobak.read_archive(velmobak.open_backup(data, PASS.encode()))
        self.assertEqual([i.filename for i, _ in entries], ["manifest.json", "data.json"])
        plain = velmobak.open_backup(data, PASS.encode())
        for info, _ in entries:
            self.assertEqual(info.date_time, (1980, 1, 1, 0, 0, 0))
            self.assertEqual(info.compress_type, 8)
            # Written in the ZIP64 mode: the local header carries the ZIP64 extra field.
            at = info.header_offset
            self.assertEqual(plain[at:at + 4], b"PK\x03\x04")
            name_len, extra_len = struct.unpack("<HH", plain[at + 26:at + 30])
            extra = plain[at + 30 + name_len:at + 30 + name_len + extra_len]
            self.assertEqual(extra[:2], b"\x01\x00", info.filename)
        manifest, doc = entries[0][1], json.loads(entries[1][1])
        self.assertEqual(list(json.loads(manifest)), ["app", "attachments", "created", "encrypted", "format",
                                                      "messages", "version"])
        self.assertEqual(json.loads(manifest)["messages"], 3)
        self.assertEqual(list(doc), ["format", "version", "created", "app", "messages", "threads", "blocked",
                                     "rules", "templates", "settings"])
        self.assertEqual(entries[1][1], json.dumps(doc, separators=(",", ":"), ensure_ascii=False).encode())
        rows = d.query("SELECT address_norm, body, ts, direction, read, status, channel FROM messages ORDER BY "
                        "thread_id, ts, id")
        self.assertEqual([(m["sender"], m["body"], m["ts"], int(m["outbound"]), int(m["read"]), m["status"],
                           m["channel"]) for m in doc["messages"]], rows)
        self.assertEqual(list(doc["messages"][0]), ["addresses", "sender", "body", "ts", "outbound", "read",
                                                    "status", "channel", "starred", "trashed_ts", "sub_id", "parts"])

        # Python writes (a new message with an attachment, one already here, and lists),
        # velmod restores.
        attachment = os.urandom(3000)
        plain = velmobak.write_archive([
            ("files/1", attachment, False),
            ("data.json", velmobak.data_json(
                messages=[velmobak.message(["+15550003"], "+15550003", "written by python", 1700000999000,
                                           starred=True, parts=[{"mime": "application/octet-stream",
                                                                 "name": "blob.dat", "size": 3000, "w": 0,
                                                                 "h": 0, "file": "files/1"}]),
                          velmobak.message(["+15550001"], "+15550001", "hello from the phone", 1700000001000)],
                threads=[{"addresses": ["+15550003"], "pinned": True, "archived": False, "hidden": False,
                          "muted_until": 0, "category": "personal", "nickname": "Py", "accent": 0,
                          "pinned_msg": None}],
                blocked=[["+15550666", "spam", 1]], rules=[["body", "contains", "lottery", "trash", True]],
                templates=[["Later", "I'll call you later"]], settings=[["theme", "dark"]]), True)])
        sealed = velmobak.seal_backup(plain, b"python made this", m_cost=1024, t_cost=1)
        self.assertEqual(velmobak.open_backup(sealed, b"python made this"), plain)
        incoming = os.path.join(self.user, "in")
        os.makedirs(incoming)
        path = os.path.join(incoming, "py.velmobak")
        with open(path, "wb") as f:
            f.write(sealed)
        r = d.post("/api/backup/restore", {"path": path, "passphrase": "python made this"}, timeout=120)
        self.assertEqual(r.status, 200, r.body)
        # Neither phone number here has a name: backups carry nicknames ("Py"), not names.
        self.assertEqual(r.json(), {"ok": True, "imported": 1, "already_present": 1, "attachments": 1,
                                    "rejected": 0, "unnamed": 2})
        (starred, part_path), = d.query("SELECT m.starred, p.path FROM messages m JOIN parts p ON "
                                         "p.message_id=m.id WHERE m.body='written by python'")
        self.assertEqual(starred, 1)
        with open(part_path, "rb") as f:
            self.assertEqual(f.read(), attachment)
        self.assertEqual(d.query("SELECT nickname, pinned FROM threads WHERE key='+15550003'"), [("Py", 1)])
        self.assertEqual(d.query("SELECT COUNT(*) FROM blocked WHERE address_norm='+15550666'"), [(1,)])
        self.assertEqual(d.query("SELECT title FROM templates"), [("Later",)])
        self.assertEqual(d.query("SELECT v FROM settings WHERE k='theme'"), [("dark",)])

    def test_recovery_key_is_the_own_key(self):
        d = self.daemon()
        phone, session = self.live_phone(d, [up(1, "+15550001", "kept")])
        session.close()
        label, secret, public = d.read("identity.key").split()
        self.assertEqual(label, "velmod-key-1")
        shown = d.get("/api/backup/key").json()["key"]
        digits = shown.replace("-", "").lower()
        self.assertEqual(len(digits), 64)
        self.assertNotIn(secret.lower(), (digits, shown.lower()))
        self.assertNotEqual(digits, public.lower())
        made = self.run_backup(d, {"dir": os.path.join(self.user, "own")})
        self.assertTrue(made["own_key"])
        with open(os.path.join(self.user, "own", made["name"]), "rb") as f:
            data = f.read()
        self.assertTrue(velmobak.open_backup(data, digits.encode()))
        with self.assertRaises(velmobak.BackupError):
            velmobak.open_backup(data, secret.encode())

    def test_round_trip_into_an_empty_data_folder(self):
        a = self.daemon()
        events = [up(7, "+15550007", "", att=1), up(8, "+15550007", "text after the photo"),
                  up(9, "+15550007", "sent from here", out=True, read=True),
                  up(10, "+15550008", "to be trashed"), up(11, "+15550008", "starred one")]
        phone, session = self.live_phone(a, events)
        mid, media_path = self.fetch_attachment(a, session, 7, PNG)
        session.close()
        (t7,), = a.query("SELECT thread_id FROM messages WHERE provider_id=8")
        (m9,), = a.query("SELECT id FROM messages WHERE provider_id=9")
        execute(a,
                ("INSERT INTO parts(message_id,seq,mime,name,size,path,w,h) VALUES(?,0,'image/png','photo.png',?,?,"
                 "64,48)", (mid, len(PNG), media_path)),
                ("UPDATE messages SET starred=1 WHERE provider_id=11", ()),
                ("UPDATE messages SET deleted_ts=1700000123456 WHERE provider_id=10", ()),
                ("UPDATE threads SET pinned=1, archived=1, muted_until=99, category='otp', nickname='Seven', "
                 "accent=4, pinned_msg=? WHERE id=?", (m9, t7)),
                ("INSERT INTO blocked(address_norm, reason, added_ts) VALUES('+15550999', 'spam', 5)", ()),
                ("INSERT INTO rules(field, op, value, action, enabled) VALUES('sender', 'prefix', '+1999', "
                 "'archive', 0)", ()),
                ("INSERT INTO templates(title, body) VALUES('On my way', 'See you soon')", ()),
                ("INSERT INTO settings(k, v) VALUES('theme', 'dark')", ()),
                ("INSERT INTO settings(k, v) VALUES('debug_trace', '1')", ()))
        recovery = a.get("/api/backup/key").json()["key"]
        out = os.path.join(self.user, "to keep")
        made = self.run_backup(a, {"dir": out})
        self.assertEqual((made["own_key"], made["messages"], made["attachments"]), (True, 5, 1))

        b = self.daemon()  # an empty store, with an identity of its own
        path = os.path.join(out, made["name"])
        r = b.post("/api/backup/restore", {"path": path}, timeout=120)
        self.assertEqual(r.status, 400)  # this computer's own key is another one
        r = b.post("/api/backup/restore", {"path": path, "passphrase": recovery}, timeout=120)
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(r.json(), {"ok": True, "imported": 5, "already_present": 0, "attachments": 1,
                                    "rejected": 0, "unnamed": 1})

        def contents(d):
            msgs = d.query("SELECT m.address_norm, m.body, m.ts, m.direction, m.read, m.status, m.channel, "
                            "m.starred, m.deleted_ts, m.sub_id, t.key FROM messages m JOIN threads t ON "
                            "t.id=m.thread_id ORDER BY m.ts, m.body")
            parts = d.query("SELECT m.body, p.seq, p.mime, p.name, p.size, p.w, p.h FROM parts p JOIN messages m "
                             "ON m.id=p.message_id ORDER BY m.ts")
            threads = d.query("SELECT t.key, t.pinned, t.archived, t.hidden, t.muted_until, t.category, "
                               "t.nickname, t.accent, m.ts, m.direction FROM threads t LEFT JOIN messages m ON "
                               "m.id=t.pinned_msg ORDER BY t.key")
            lists = (d.query("SELECT address_norm FROM blocked ORDER BY 1"),
                     d.query("SELECT field, op, value, action, enabled FROM rules ORDER BY id"),
                     d.query("SELECT title, body FROM templates ORDER BY id"),
                     d.query("SELECT k, v FROM settings WHERE k IN ('theme', 'debug_trace') ORDER BY k"))
            return msgs, parts, threads, lists

        before, after = contents(a), contents(b)
        self.assertEqual(before[0], after[0])
        self.assertEqual(before[1], after[1])
        self.assertEqual(before[2], after[2])
        self.assertEqual(before[3][:3], after[3][:3])
        self.assertEqual(after[3][3], [("theme", "dark")])
        # The phone's file, byte for byte.
        (restored_path,), = b.query("SELECT path FROM parts")
        self.assertTrue(restored_path.startswith(b.path("restored") + os.sep))
        with open(restored_path, "rb") as f:
            self.assertEqual(f.read(), PNG)
        # Nothing of the restore is left in the private folder.
        self.assertEqual(os.listdir(b.path("tmp")), [])

    def test_fetched_pictures_and_names_are_said_left_out(self):
        """Pictures fetched from the phone live beside the store, not in it: the counts and the
        backup leave them out and say so. A backup carries conversation nicknames but no
        contact names: the restore brings the nicknames back and says how many people show
        as numbers."""
        a = self.daemon()
        events = [up(31, "+15550100", "", att=1, names=[["+15550100", "Ann Example"]]),
                  up(32, "+15550100", "the second picture", att=1),
                  up(33, "+15550111", "no name for me"),
                  up(34, "+15550201", "group hello", addrs=["+15550201", "+15550202"],
                     names=[["+15550201", "Gia"], ["+15550202", "Hal"]])]
        phone, session = self.live_phone(a, events)
        other = PNG[::-1]
        self.fetch_attachment(a, session, 31, PNG)
        self.fetch_attachment(a, session, 32, other)
        session.close()
        (group,), = a.query("SELECT thread_id FROM messages WHERE provider_id=34")
        execute(a, ("UPDATE threads SET nickname='Book club' WHERE id=?", (group,)))
        self.assertEqual(a.get("/api/history?id=%d&limit=1" % group).json()["title"], "Book club")

        stats = a.get("/api/stats").json()
        self.assertEqual((stats["pictures"], stats["attachment_bytes"], stats["fetched"], stats["fetched_bytes"]),
                         (0, 0, 2, len(PNG) + len(other)))
        out = os.path.join(self.user, "kept")
        made = self.run_backup(a, {"dir": out, "passphrase": PASS})
        self.assertEqual((made["messages"], made["attachments"], made["fetched_left_out"]), (4, 0, 2))
        # The independent reader agrees: no attachment entry and no parts.
        with open(os.path.join(out, made["name"]), "rb") as f:
            entries = velmobak.read_archive(velmobak.open_backup(f.read(), PASS.encode()))
        self.assertEqual([i.filename for i, _ in entries], ["manifest.json", "data.json"])
        doc = json.loads(entries[1][1])
        self.assertEqual([m["parts"] for m in doc["messages"]], [[]] * 4)
        self.assertEqual([t["nickname"] for t in doc["threads"] if t["nickname"]], ["Book club"])

        b = self.daemon()  # an empty data folder
        r = b.post("/api/backup/restore", {"path": os.path.join(out, made["name"]), "passphrase": PASS}, timeout=120)
        self.assertEqual(r.status, 200, r.body)
        # Ann and the unnamed one show as numbers; the group has its nickname back.
        self.assertEqual(r.json(), {"ok": True, "imported": 4, "already_present": 0, "attachments": 0,
                                    "rejected": 0, "unnamed": 2})
        titles = {}
        for (tid,) in b.query("SELECT id FROM threads"):
            h = b.get("/api/history?id=%d&limit=1" % tid).json()
            titles[tuple(h["addrs"])] = h["title"]
        self.assertEqual(titles, {("+15550100",): "+15550100", ("+15550111",): "+15550111",
                                  ("+15550201", "+15550202"): "Book club"})
        self.assertEqual(b.get("/api/stats").json()["fetched"], 0)

    def test_killed_during_export_leaves_the_plain_archive_only_in_tmp(self):
        home = tempfile.mkdtemp(prefix="velmod-e2e-")
        d = Daemon(home=home, env={"HOME": self.user})
        self.addCleanup(shutil.rmtree, home, True)
        self.addCleanup(d.close)
        d.start()
        phone, session = self.live_phone(d, [up(1, "+15550001", "a secret worth keeping")])
        session.close()
        # An attachment that is a pipe nobody writes: the export waits inside its archive.
        self.pipe_attachment(d)
        out = os.path.join(self.user, "out")
        threading.Thread(target=lambda: self._ignore(d.post, "/api/backup/run", {"dir": out}), daemon=True).start()
        part = wait(lambda: [n for n in os.listdir(d.path("tmp")) if n.endswith(".part")], timeout=30)
        self.assertTrue(part, "the export never started its archive")
        mode = os.stat(d.path("tmp")).st_mode & 0o777
        self.assertEqual(mode, 0o700)
        self.assertEqual(os.stat(os.path.join(d.path("tmp"), part[0])).st_mode & 0o777, 0o600)
        d.kill()

        # No plain archive anywhere but the private folder: not beside the target, not
        # elsewhere in the data folder or the home folder.
        for root in (self.user, home):
            for folder, _, names in os.walk(root):
                if os.path.abspath(folder) == os.path.abspath(d.path("tmp")):
                    continue
                for n in names:
                    p = os.path.join(folder, n)
                    if not os.path.isfile(p) or os.path.islink(p):
                        continue
                    self.assertFalse(n.endswith(".part"), p)
                    with open(p, "rb") as f:
                        self.assertNotEqual(f.read(4), b"PK\x03\x04", p)
        # Beside the target only the file it was to be sealed into, empty.
        for n in os.listdir(out):
            self.assertRegex(n, SEALING)
            self.assertEqual(os.path.getsize(os.path.join(out, n)), 0)

        # The next start clears both.
        d.start()
        self.assertEqual([n for n in os.listdir(d.path("tmp")) if n.endswith(".part")], [])
        self.assertEqual(os.listdir(out), [])
        self.assertEqual(d.stop(), 0)

    def test_killed_backup_leaves_no_sealed_file(self):
        out = os.path.join(self.user, "chosen")
        a, b = self.daemon(), self.daemon()  # two data folders, one folder for their backups
        pipes = {}
        for d, name in ((a, "pipe-a"), (b, "pipe-b")):
            self.live_phone(d, [up(1, "+15550001", "kept by " + name)])[1].close()
            pipes[d] = self.pipe_attachment(d, name)

        def start_backup(d):
            """A backup into the folder, waiting on its pipe: its sealed file, seen open in
            the daemon (it is made and locked as the backup starts)."""
            threading.Thread(target=lambda: self._ignore(d.post, "/api/backup/run", {"dir": out}),
                             daemon=True).start()
            held = wait(lambda: [n for n in sealing_files(out) if self.open_count(d, os.path.join(out, n))],
                        timeout=30)
            self.assertEqual(len(held or []), 1, "the backup made no sealed file")
            return os.path.join(out, held[0])

        b_file = start_backup(b)
        a_file = start_backup(a)
        self.assertFalse(lock_is_free(a_file))
        a.kill()
        # The killed backup's file is left, its lock gone with the process.
        self.assertTrue(os.path.exists(a_file))
        self.assertTrue(lock_is_free(a_file))

        # The next start removes it; the file b is writing stays.
        a.start()
        self.assertEqual(sealing_files(out), [os.path.basename(b_file)])

        # A backup into the folder while b is still writing: made, and b's file stays.
        execute(a, ("DELETE FROM parts", ()))
        made = self.run_backup(a, {"dir": out})
        self.assertEqual(sealing_files(out), [os.path.basename(b_file)])
        self.assertTrue(self.open_count(b, b_file))

        # b killed too: the next backup into the folder (of the other daemon, whose notes
        # know nothing of it) removes its file.
        b.kill()
        self.run_backup(a, {"dir": out})
        self.assertEqual(sealing_files(out), [])
        self.assertIn(made["name"], os.listdir(out))
        b.start()
        self.assertEqual(os.listdir(b.path("tmp")), [])

    def test_small_backup_with_too_many_messages(self):
        d = self.daemon()
        # 5,000,001 messages, one past the limit, in a few hundred kilobytes: the data
        # inflates to some 300 MB, under the 512 MiB its size may reach.
        one = json.dumps(["+15550001"], separators=(",", ":")).encode()
        one = b"[" + one + b',"+15550001","",1,false,false,"received","sms",false,0,0,[]]'
        folder = os.path.join(self.user, "in")
        os.makedirs(folder)
        bomb = os.path.join(folder, "small.zip")
        with open(bomb, "wb") as f:
            velmobak.write_archive([("data.json", velmobak.data_json_pieces(one, 5000001), True)], out=f)
        self.assertLess(os.path.getsize(bomb), 4 << 20)

        def peak_kib():
            with open("/proc/%d/status" % d.proc.pid) as f:
                return int(re.search(r"^VmHWM:\s+(\d+) kB", f.read(), re.M).group(1))

        def reading():
            """Whether the daemon has the backup open past its first bytes (its archive is
            being read: the route's own looks at the file read five bytes at most)."""
            fds = "/proc/%d/fd" % d.proc.pid
            for fd in os.listdir(fds):
                try:
                    if os.readlink(os.path.join(fds, fd)) != os.path.realpath(bomb):
                        continue
                    with open("/proc/%d/fdinfo/%s" % (d.proc.pid, fd)) as f:
                        if int(f.readline().split()[1]) > 5:
                            return True
                except (OSError, ValueError, IndexError):
                    pass  # closed since it was listed
            return False

        before = peak_kib()
        answer = {}
        done = threading.Event()

        def restore():
            answer["r"] = d.post("/api/backup/restore", {"path": bomb}, timeout=600)
            done.set()

        worker = threading.Thread(target=restore)
        worker.start()
        self.assertTrue(wait(reading, timeout=120), "the restore never read the backup")
        # While it is read, the page's state answers: the store is not locked for it.
        state = d.get("/api/state", timeout=600)
        self.assertEqual(state.status, 200)
        self.assertFalse(done.is_set(), "the state answered only after the restore")
        self.assertTrue(reading(), "the state answered only after the restore")
        worker.join(600)
        r = answer["r"]
        self.assertEqual((r.status, r.json()), (400, {"error": "the backup holds too many messages"}))
        # Nothing of its data was held in memory (the sanitizer build's own figures included).
        self.assertLess(peak_kib() - before, 150 * 1024)
        self.assertEqual(d.query("SELECT COUNT(*) FROM messages"), [(0,)])
        self.assertEqual(os.listdir(d.path("tmp")), [])

    def test_two_backups_of_one_name_at_once(self):
        d = self.daemon()
        phone, session = self.live_phone(d, [up(1, "+15550001", "kept twice")])
        session.close()
        # The first backup waits inside its archive on an attachment that is a pipe.
        pipe = self.pipe_attachment(d)
        answers = {}

        def run(key, folder):
            answers[key] = d.post("/api/backup/run", {"dir": folder}, timeout=120)

        first = threading.Thread(target=run, args=("a", os.path.join(self.user, "a")))
        first.start()
        tmp = d.path("tmp")
        self.assertTrue(wait(lambda: [n for n in os.listdir(tmp) if n.endswith(".part")], timeout=30))
        # Whatever second the second backup falls in, another backup of that name is being
        # written then (the page's offset is 0: names are in UTC).
        now = int(time.time())
        planted = [time.strftime("velmo%Y%m%d-%H%M%S.part", time.gmtime(t)) for t in range(now - 2, now + 30)]
        for name in planted:
            with open(os.path.join(tmp, name), "wb") as f:
                f.write(b"another backup in the making")
        # The writer stays open until both backups hold the pipe (a reader that opened it
        # after the writer had gone would wait for ever); then one reads the byte, and both
        # the end.
        with open(pipe, "wb") as f:
            f.write(b"x")
            f.flush()
            second = threading.Thread(target=run, args=("b", os.path.join(self.user, "b")))
            second.start()
            self.assertTrue(wait(lambda: self.open_count(d, pipe) == 2 or "b" in answers, timeout=60))
        ours = lambda: [n for n in os.listdir(tmp) if n.endswith(".part") and n not in planted]
        first.join(120)
        second.join(120)
        for key in ("a", "b"):
            self.assertEqual(answers[key].status, 200, answers[key].body)
            made = answers[key].json()
            self.assertEqual(os.listdir(os.path.join(self.user, key)), [made["name"]])
        self.assertEqual(sorted(ours()), [])
        self.assertEqual(sorted(n for n in os.listdir(tmp) if n.endswith(".part")), sorted(planted))

    def test_backups_of_one_second_each_keep_their_own_file(self):
        """Backups into one folder replace nothing there: another file of the name the
        second gives (here the user's, under every name of the coming minutes, and under the
        third number, the second one free), and each other's, made at once by one data
        folder with its passphrase and its own key and by another data folder with its own
        key. Each answer names its own file, numbered above every name of its second there
        (never the free one below them), the folder's listing has it under the answered
        path, and each restores with its own key."""
        a, b = self.daemon(), self.daemon()
        self.live_phone(a, [up(1, "+15550001", "kept by a")])[1].close()
        self.live_phone(b, [up(1, "+15550002", "kept by b")])[1].close()
        out = os.path.join(self.user, "shared")
        os.makedirs(out)
        theirs = b"the user's own file"
        now = int(time.time())  # the page's offset is 0: names are in UTC
        planted = [time.strftime("velmo%Y%m%d-%H%M%S" + number + ".velmobak", time.gmtime(t))
                   for t in range(now - 2, now + 120) for number in ("", "-3")]
        for name in planted:
            with open(os.path.join(out, name), "wb") as f:
                f.write(theirs)

        runs = {"a with passphrase": (a, {"dir": out, "passphrase": PASS}), "a with its key": (a, {"dir": out}),
                "b with its key": (b, {"dir": out})}
        answers = {}

        def run(key):
            d, body = runs[key]
            answers[key] = d.post("/api/backup/run", body, timeout=300)

        threads = [threading.Thread(target=run, args=(key,)) for key in runs]
        for t in threads:
            t.start()
        for t in threads:
            t.join(300)
        made = {}
        for key in runs:
            self.assertEqual(answers[key].status, 200, answers[key].body)
            made[key] = answers[key].json()
            self.assertEqual(made[key]["path"], os.path.join(out, made[key]["name"]))
            self.assertRegex(made[key]["name"], r"^velmo\d{8}-\d{6}-[4-9]\.velmobak$")
        self.assertEqual(len({m["name"] for m in made.values()}), 3, made)
        for name in planted:
            with open(os.path.join(out, name), "rb") as f:
                self.assertEqual(f.read(), theirs, name)
        self.assertEqual(sorted(os.listdir(out)), sorted(planted + [m["name"] for m in made.values()]))
        listed = {f["name"]: f["path"] for f in a.get("/api/backup?dir=" + out).json()["files"]}
        for m in made.values():
            self.assertEqual(listed.get(m["name"]), m["path"])

        # Each file opens with its own key only (the independent reader), and restores by the
        # path answered.
        keys = {"a with passphrase": PASS, "a with its key": a.get("/api/backup/key").json()["key"],
                "b with its key": b.get("/api/backup/key").json()["key"]}
        for key, m in made.items():
            with open(m["path"], "rb") as f:
                data = f.read()
            for other, typed in keys.items():
                digits = typed if other == "a with passphrase" else typed.replace("-", "").lower()
                if other == key:
                    self.assertTrue(velmobak.open_backup(data, digits.encode()), key)
                else:
                    with self.assertRaises(velmobak.BackupError, msg=(key, other)):
                        velmobak.open_backup(data, digits.encode())
        restores = [(b, "a with passphrase", PASS, {"imported": 1, "already_present": 0}),
                    (a, "a with its key", None, {"imported": 0, "already_present": 1}),
                    (a, "b with its key", keys["b with its key"], {"imported": 1, "already_present": 0})]
        for d, key, typed, counts in restores:
            body = {"path": made[key]["path"]}
            if typed:
                body["passphrase"] = typed
            r = d.post("/api/backup/restore", body, timeout=120)
            self.assertEqual(r.status, 200, (key, r.body))
            self.assertEqual({k: r.json()[k] for k in counts}, counts, key)

    def test_two_daemons_backing_up_at_once_into_one_data_folders_backups(self):
        """A data folder's own backups folder, pruned to the newest eight after each of its
        backups, and another daemon's backups into that same folder, six each at once
        (more than the folder keeps, most in one second): every answer names a file that is
        there when the answer comes and opens with that backup's own key or passphrase, no
        name is answered twice (a backup that ends late never takes a number a pruning has
        freed), and the eight newest answered are what stays of them."""
        a = self.daemon(os.path.join(self.user, "VelmoA"))
        b = self.daemon()
        self.live_phone(a, [up(1, "+15550001", "kept by a")])[1].close()
        self.live_phone(b, [up(1, "+15550002", "kept by b")])[1].close()
        folder = os.path.join(a.home, "backups")
        keys = {d: d.get("/api/backup/key").json()["key"].replace("-", "").lower() for d in (a, b)}
        runs = [(d, j) for d in (a, b) for j in range(6)]
        barrier = threading.Barrier(len(runs))
        answers = []
        lock = threading.Lock()

        def run(d, j):
            body = {} if d is a else {"dir": folder}
            if j % 2:
                body["passphrase"] = PASS
            barrier.wait(60)
            r = d.post("/api/backup/run", body, timeout=300)
            there = r.status == 200 and os.path.exists(os.path.join(folder, r.json()["name"]))
            with lock:
                answers.append((d, body.get("passphrase") or keys[d], r, there))

        threads = [threading.Thread(target=run, args=run_args) for run_args in runs]
        for t in threads:
            t.start()
        for t in threads:
            t.join(300)
        self.assertEqual(len(answers), len(runs))
        for d, key, r, there in answers:
            self.assertEqual(r.status, 200, r.body)
            self.assertTrue(there, "%s was not there when its answer came" % r.json()["name"])
        names = [r.json()["name"] for _, _, r, _ in answers]
        self.assertEqual(len(set(names)), len(names), names)
        for d, key, r, _ in answers:
            path = os.path.join(folder, r.json()["name"])
            if os.path.exists(path):
                with open(path, "rb") as f:
                    self.assertTrue(velmobak.open_backup(f.read(), key.encode()), r.json()["name"])

        def order(name):  # by second, then number
            m = re.match(r"^velmo(\d{8}-\d{6})(?:-(\d+))?\.velmobak$", name)
            return m.group(1), int(m.group(2) or 1)

        newest = sorted(names, key=order, reverse=True)[:8]
        left = os.listdir(folder)
        for name in newest:
            self.assertIn(name, left)

    def test_a_pipe_named_like_a_backup_is_refused_at_once(self):
        d = self.daemon()
        fifo = os.path.join(self.user, "a.bak")
        os.mkfifo(fifo)
        os.mkdir(os.path.join(self.user, "Pictures"))
        picture = os.path.join(self.user, "Pictures", "p.png")
        os.mkfifo(picture)
        answers = []

        def restore():
            answers.append(d.post("/api/backup/restore", {"path": fifo}, timeout=20))

        # More requests than the page has workers: none of them may wait on the pipe.
        workers = [threading.Thread(target=restore) for _ in range(12)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(30)
        self.assertEqual(len(answers), 12)
        for r in answers:
            self.assertEqual((r.status, r.json()), (400, {"error": "choose a backup file from the list"}))
        self.assertEqual(d.get("/api/state", timeout=10).status, 200)
        # The listings pass over it; a dropped file: link to a pipe is refused.
        listed = d.get("/api/backup?dir=" + self.user, timeout=10)
        self.assertEqual((listed.status, listed.json()["files"]), (200, []))
        browsed = d.get("/api/fs/list?path=" + self.user, timeout=10)
        self.assertEqual((browsed.status, browsed.json()["files"]), (200, []))
        dropped = d.post("/api/upload-local", {"uri": "file://" + picture}, timeout=10)
        self.assertEqual((dropped.status, dropped.json()),
                         (403, {"error": "that file is not in your home folder or on a drive"}))
        self.assertEqual(d.get("/api/state", timeout=10).status, 200)

    def test_saved_history_is_private(self):
        docs = os.path.join(self.user, "Documents")
        os.mkdir(docs)
        os.chmod(docs, 0o755)
        d = self.daemon()
        phone, session = self.live_phone(d, [up(1, "+15550001", "between the two of us")])
        session.close()
        (tid,), = d.query("SELECT id FROM threads")
        mode = lambda p: os.stat(p).st_mode & 0o777
        folder = os.path.join(docs, "Velmo Plus")
        # A new folder is the user's alone; one that is there keeps its mode.
        for folder_mode in (0o700, 0o750):
            if os.path.isdir(folder):
                os.chmod(folder, folder_mode)
            r = d.post("/api/history/save", {"id": tid})
            self.assertEqual(r.status, 200, r.body)
            path = r.json()["path"]
            self.assertEqual(os.path.dirname(path), folder)
            with open(path, encoding="utf-8") as f:
                self.assertIn("between the two of us", f.read())
            self.assertEqual((mode(path), mode(folder), mode(docs)), (0o600, folder_mode, 0o755))

    @staticmethod
    def _ignore(fn, *args):
        try:
            fn(*args, timeout=300)
        except OSError:
            pass


if __name__ == "__main__":
    unittest.main()
