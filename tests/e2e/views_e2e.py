"""The read views against a running `velmod run`: an attachment asked for by the page,
fetched from the stand-in phone (python3-dissononce) and handed out with the safe file
headers; a team snapshot nested 400,000 levels deep shown as one that is not JSON, before
and after a restart; and a store broken under the daemon's feet still answered with neutral
values.

Run by CTest with VELMOD_BIN set: /usr/bin/python3 views_e2e.py
"""

import base64
import sqlite3
import time
import unittest

from phone import Phone, up
from velmod_daemon import DaemonTestCase, wait

PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 40   # two pieces of 6000 bytes
HTML = b"<html><script>alert(1)</script></html>"


class Views(DaemonTestCase):
    def get(self, path):
        r = self.d.get(path)
        return r

    def pair_and_go_live(self, phone):
        offer = self.d.post("/api/pair/start", {}).json()
        pairing = phone.pair_begin(self.d.phone_port, offer["typed"])
        self.assertTrue(wait(lambda: self.d.get("/api/state").json()["pairing"]["kind"] == "confirm"),
                        "the pairing never reached the comparison")
        self.assertEqual(self.d.post("/api/pair/confirm", {"ok": True}).json(), {"ok": True})
        self.assertTrue(pairing.finish(True))
        session = phone.connect(self.d.phone_port)
        session.open(plan={"epoch": "e1", "snap": "s0", "total": 2, "todo": 2})
        session.send_batch([up(7, "+15550007", "", att=2), up(8, "+15550007", "text")], log=1, snap="done")
        self.assertEqual(session.recv_kind("Ack")["log"], 1)
        session.send({"t": "Caught"})
        self.assertTrue(wait(lambda: self.d.get("/api/state").json()["phones"][0]["state"] == "live"), "the phone never came live")
        return session

    def next_request(self, session, kind):
        """The computer's next message of that kind; pings are answered on the way."""
        end = time.monotonic() + 15
        while time.monotonic() < end:
            msg = session.recv(15)
            if msg.get("t") == kind:
                return msg
            reply = session.answer(msg)
            if reply:
                session.send(reply)
        self.fail("no %s from the computer" % kind)

    def send_part(self, session, r, n, data, piece=6000):
        """Answers MediaGet requests with the part's pieces until the computer has it all."""
        while True:
            get = self.next_request(session, "MediaGet")
            self.assertEqual((get["r"], get["n"]), (r, n))
            off = get["off"]
            chunk = data[off:off + piece]
            session.send({"t": "MediaData", "r": r, "n": n, "off": off, "total": len(data),
                          "data": base64.b64encode(chunk).decode()})
            if off + len(chunk) >= len(data):
                return

    def test_attachment_end_to_end(self):
        phone = Phone(name="Media phone")
        session = self.pair_and_go_live(phone)
        (mid,), = self.d.query("SELECT id FROM messages WHERE provider_id=7")
        (text_id,), = self.d.query("SELECT id FROM messages WHERE provider_id=8")

        # The page asks for the list: a sync_media row is queued and the phone is asked.
        first = self.get("/api/media/list?id=%d" % mid)
        self.assertEqual(first.status, 200)
        self.assertEqual(first.json(), {"state": "waiting", "reason": None, "parts": []})
        self.assertEqual(self.d.query("SELECT n FROM sync_media WHERE r=7"), [(-1,)])
        ask = self.next_request(session, "MediaList")
        self.assertEqual(ask["r"], 7)
        parts = [{"n": 0, "mime": "image/png", "name": "photo.png", "size": len(PNG)},
                 {"n": 1, "mime": "text/html", "name": "page.html", "size": len(HTML)}]
        session.send({"t": "MediaInfo", "r": 7, "parts": parts})
        listed = wait(lambda: self.get("/api/media/state?id=%d" % mid).json()["state"] == "done" and
                      self.get("/api/media/state?id=%d" % mid).json())
        self.assertEqual([p["n"] for p in listed["parts"]], [0, 1])

        # Each part: asked, sent in pieces, then handed out with the safe headers.
        for n, data, shown_type, disposition in (
                (0, PNG, "image/png", 'inline; filename="photo.png"; filename*=UTF-8\'\'photo.png'),
                (1, HTML, "application/octet-stream", 'attachment; filename="page.html"; filename*=UTF-8\'\'page.html')):
            asked = self.get("/api/media/get?id=%d&n=%d" % (mid, n))
            self.assertEqual(asked.status, 200)
            self.assertEqual(asked.json()["state"], "waiting")
            self.send_part(session, 7, n, data)
            done = wait(lambda: self.get("/api/media/state?id=%d&n=%d" % (mid, n)).json()["state"] == "done")
            self.assertTrue(done)
            state = self.get("/api/media/state?id=%d&n=%d" % (mid, n)).json()
            self.assertEqual((state["got"], state["total"]), (len(data), len(data)))
            got = self.get("/api/media/get?id=%d&n=%d" % (mid, n))
            self.assertEqual(got.status, 200)
            self.assertEqual(got.body, data)
            self.assertEqual(got.header("Content-Type"), shown_type)
            self.assertEqual(got.header("Content-Disposition"), disposition)
            self.assertTrue(got.header("Content-Security-Policy").startswith("sandbox"))
            self.assertEqual(got.header("X-Content-Type-Options"), "nosniff")

        # The file sits in the media folder under the phone's device id.
        self.assertEqual(self.d.query("SELECT path FROM sync_media WHERE r=7 AND n=0"),
                         [(self.d.path("media/%s/7-0.bin" % phone.device),)])
        # Refusals.
        self.assertEqual(self.get("/api/media/get?id=%d&n=5" % mid).status, 404)
        self.assertEqual(self.get("/api/media/get?id=abc").json(), {"error": "id needed"})
        self.assertEqual(self.get("/api/media/list?id=999999").json(),
                         {"error": "this message did not come from the phone"})
        self.assertEqual(self.get("/api/thread?id=%d" % self.d.query(
            "SELECT thread_id FROM messages WHERE id=?", text_id)[0][0]).json()["messages"][0]["att"], 2)
        session.close()

    def test_deep_snapshot_is_shown_as_not_json(self):
        phone = Phone(name="Deep phone")
        session = self.pair_and_go_live(phone)
        # 800 kB, in pieces that each fit one frame.
        deep = "[" * 400000 + "]" * 400000
        pieces = [deep[i:i + 60000] for i in range(0, len(deep), 60000)]
        for i, piece in enumerate(pieces, 1):
            session.send({"t": "Push", "kind": "team#%d/%d" % (i, len(pieces)), "data": piece})
        (ts,), = wait(lambda: self.d.query("SELECT ts FROM sync_pushed WHERE kind='team'"))
        session.close()
        for restarted in (False, True):
            if restarted:
                self.assertEqual(self.d.stop(), 0)
                self.d.start()
            team = self.get("/api/team")
            self.assertEqual((team.status, team.json()), (200, {"known": True, "team": None, "ts": ts}))
            self.assertTrue(self.d.wait_for_line(
                r"^velmod: the team snapshot nests deeper than 64 levels; it is read as not JSON$", 5))
            self.assertEqual(self.get("/api/state").status, 200)
            self.assertIsNone(self.d.proc.poll())

    def test_statistics_without_a_call_log(self):
        phone = Phone(name="Stats")
        self.pair_and_go_live(phone).close()
        db = sqlite3.connect(self.d.path("replica.db"), timeout=10)
        db.execute("DROP TABLE sync_pushed")
        db.commit()
        db.close()
        stats = self.get("/api/stats")
        self.assertEqual(stats.status, 200)
        self.assertEqual((stats.json()["messages"], stats.json()["missed_30d"]), (2, None))

    def test_broken_store_answers_neutral_values(self):
        phone = Phone(name="Broken")
        session = self.pair_and_go_live(phone)
        (tid,), = self.d.query("SELECT thread_id FROM messages WHERE provider_id=8")
        session.close()
        db = sqlite3.connect(self.d.path("replica.db"), timeout=10)
        db.execute("PRAGMA foreign_keys=OFF")
        for table in ("reactions", "sync_pushed", "sync_commands", "thread_members", "sync_acts", "sync_media"):
            db.execute("DROP TABLE %s" % table)
        db.commit()
        db.close()
        thread = self.get("/api/thread?id=%d" % tid)
        self.assertEqual(thread.status, 200)
        body = thread.json()
        self.assertEqual((body["addrs"], body["title"]), ([], ""))
        self.assertEqual([m["react"] for m in body["messages"]], [[], []])
        self.assertEqual([m["waiting"] for m in body["messages"]], [None, None])
        history = self.get("/api/history?id=%d" % tid)
        self.assertEqual(history.status, 200)
        self.assertEqual((history.json()["calls_known"], history.json()["calls_allowed"]), (False, None))
        self.assertEqual(self.get("/api/contacts?q=x").json(), {"contacts": [], "known": False})
        self.assertEqual(self.get("/api/contact/thread?numbers=%2B15550007").status, 200)
        # The statistics show what the store can count: the counts that read the members or
        # the fetched files are 0, a missing call log is null, and the rest are whole.
        stats = self.get("/api/stats")
        self.assertEqual(stats.status, 200)
        shown = stats.json()
        self.assertEqual({k: shown[k] for k in ("messages", "conversations", "groups", "contacts", "fetched",
                                               "fetched_bytes", "missed_30d")},
                         {"messages": 2, "conversations": 1, "groups": 0, "contacts": 0, "fetched": 0,
                          "fetched_bytes": 0, "missed_30d": None})
        export = self.get("/api/history/export?id=%d&tz=60" % tid)
        self.assertEqual(export.status, 200)
        self.assertIn(b"2 items, exported from Velmo Plus", export.body)


if __name__ == "__main__":
    unittest.main(verbosity=2)
