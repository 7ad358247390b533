"""A misbehaving phone and junk connections against a real `velmod run`: attachment pieces
that would grow a file past its size, messages the computer refuses (each ends the session
with a line in the log saying what and why), silent connections that would hold every slot,
junk pairing connections that would withdraw the code on show, and a stranger on the network
failing the pairing handshake without end while the phone pairs.

Run by CTest with VELMOD_BIN set: /usr/bin/python3 link_faults_e2e.py
"""

import base64
import os
import re
import socket
import threading
import time
import unittest

import phone as phone_side
from phone import Phone, up
from velmod_daemon import DaemonTestCase, wait

PIECE = 24000
STRANGER = "127.0.0.2"  # another device on the network: another loopback address


def piece(r, n, off, total, data):
    return {"t": "MediaData", "r": r, "n": n, "off": off, "total": total, "data": base64.b64encode(data).decode()}


class SilentHolder:
    """Keeps `count` silent TCP connections open to the port from one address: any the
    computer closes is opened again at once, as a pest on the LAN would."""

    def __init__(self, port, count=8):
        self.port = port
        self.count = count
        self.stopping = threading.Event()
        self.opened = 0
        self.threads = [threading.Thread(target=self._hold, daemon=True) for _ in range(count)]

    def _hold(self):
        while not self.stopping.is_set():
            try:
                s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
            except OSError:
                self.stopping.wait(0.05)
                continue
            self.opened += 1
            s.settimeout(0.2)
            try:
                while not self.stopping.is_set():
                    try:
                        if not s.recv(16):
                            break  # closed by the computer: open another
                    except socket.timeout:
                        continue
            except OSError:
                pass
            finally:
                s.close()

    def __enter__(self):
        for t in self.threads:
            t.start()
        if not wait(lambda: self.opened >= self.count, 10):
            self.__exit__()
            raise AssertionError("only %d of %d connections opened" % (self.opened, self.count))
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        for t in self.threads:
            t.join(5)


class LinkFaults(DaemonTestCase):
    def linked_session(self, phone):
        self.d.pair(phone)
        session = phone.connect(self.d.phone_port)
        session.open()
        return session

    def test_attachment_pieces_never_pass_the_total(self):
        phone = Phone(name="Pieces")
        session = self.linked_session(phone)
        session.send_batch([up(1, "+15550001", "a picture"), up(2, "+15550002", "another")], log=1)
        session.recv_kind("Ack")
        ids = {r: self.d.query("SELECT id FROM messages WHERE provider_id=?", r)[0][0] for r in (1, 2)}
        sizes = {1: 100000, 2: 30000}
        data = os.urandom(sizes[1])
        for r in (1, 2):
            self.assertEqual(self.d.get("/api/media/list?id=%d" % ids[r]).json()["state"], "waiting")
            self.assertEqual(session.recv_kind("MediaList")["r"], r)
            session.send({"t": "MediaInfo", "r": r,
                          "parts": [{"n": 0, "mime": "image/png", "name": "a.png", "size": sizes[r], "w": 1, "h": 1}]})
            self.assertTrue(wait(lambda: self.d.get("/api/media/list?id=%d" % ids[r]).json()["state"] == "done"))

        def ask(r, off):
            got = session.recv_kind("MediaGet")
            self.assertEqual((got["r"], got["n"], got["off"]), (r, 0, off))

        def settled():
            # The row as the session left it (asking the page would queue a failed one again).
            session.send({"t": "Ping"})
            session.recv_kind("Pong")
            row = self.d.query("SELECT state, reason, got, total FROM sync_media WHERE r=? AND n=0", r)[0]
            return dict(zip(("state", "reason", "got", "total"), row))

        def file_size(r):
            return os.path.getsize(self.d.query("SELECT path FROM sync_media WHERE r=? AND n=0", r)[0][0])

        # Message 1: sent whole, then pieces for the finished row: past its end, from the start.
        r, total = 1, sizes[1]
        self.assertEqual(self.d.get("/api/media/get?id=%d&n=0" % ids[r]).json()["state"], "waiting")
        off = 0
        while off < total:
            ask(r, off)
            chunk = data[off:off + PIECE]
            session.send(piece(r, 0, off, total, chunk))
            off += len(chunk)
        session.send(piece(r, 0, total, 2 * total, os.urandom(PIECE)))
        session.send(piece(r, 0, 0, total, os.urandom(PIECE)))
        state = settled()
        self.assertEqual((state["state"], state["got"], state["total"]), ("done", total, total))
        self.assertEqual(file_size(r), total)
        got = self.d.get("/api/media/get?id=%d&n=0" % ids[r])
        self.assertEqual((got.status, got.header("Content-Type")), (200, "image/png"))
        self.assertEqual(got.body, data)  # more than one piece: sent from the file as it is read

        # Message 2: a piece that reaches past the total fails the row; the file stays short.
        r, total = 2, sizes[2]
        self.assertEqual(self.d.get("/api/media/get?id=%d&n=0" % ids[r]).json()["state"], "waiting")
        ask(r, 0)
        session.send(piece(r, 0, 0, total, data[:PIECE]))
        ask(r, PIECE)
        session.send(piece(r, 0, PIECE, total, data[PIECE:2 * PIECE]))
        state = settled()
        self.assertEqual((state["state"], state["reason"], state["got"]),
                         ("failed", "the pieces did not follow each other", PIECE))
        self.assertEqual(file_size(r), PIECE)

        # The page, reading on while it waits, is told why, and asks the phone nothing again;
        # the log says it once. Asked for anew (the page's first read), the part is fetched
        # again, and the same refusal again is not said again.
        why = "the pieces did not follow each other"
        said = "velmod: the attachment 0 of message %d from phone %s could not be fetched: " % (r, phone.device)

        def page_reads():
            for _ in range(3):
                shown = self.d.get("/api/media/state?id=%d&n=0&poll=1" % ids[r]).json()
                self.assertEqual((shown["state"], shown["reason"]), ("failed", state["reason"]))

        page_reads()
        self.assertTrue(self.d.wait_for_line("^" + re.escape(said + why) + "$"), self.d.lines)
        self.assertEqual(self.d.get("/api/media/state?id=%d&n=0" % ids[r]).json()["state"], "waiting")
        ask(r, 0)
        session.send(piece(r, 0, 0, total, data[:total + 1]))
        state = settled()
        self.assertEqual((state["state"], state["reason"]), ("failed", why))
        page_reads()
        self.assertEqual(file_size(r), PIECE)
        # Another refusal is said at once: once its line is here, so is every line before it.
        self.assertEqual(self.d.get("/api/media/state?id=%d&n=0" % ids[r]).json()["state"], "waiting")
        ask(r, 0)
        session.send(dict(piece(r, 0, 0, total, b""), data="not base64!"))
        state = settled()
        self.assertEqual((state["state"], state["reason"]), ("failed", "damaged piece"))
        page_reads()
        self.assertTrue(self.d.wait_for_line(re.escape(said + "damaged piece")), self.d.lines)
        self.assertEqual([l for l in self.d.lines if l.startswith(said + why)], [said + why])
        session.close()

    def test_a_refused_message_ends_the_session_with_a_line_in_the_log(self):
        phone = Phone(name="Refused")
        self.d.pair(phone)
        cases = [
            # what the phone sends, and why it is refused
            ({"t": "Batch", "evs": [up(1, "+15550001", "at a fraction", ts=1700000000000.5)], "log": 1},
             "protocol: bad message: invalid type: floating point `1700000000000.5`, expected i64"),
            ({"t": "BatchZ", "z": base64.b64encode(b"not deflate").decode(), "log": 1}, "protocol: "),
            ({"t": "Cmd", "id": "c1", "addrs": ["+15550001"], "body": "hi", "sub": -1}, "protocol: unexpected message"),
        ]
        for sent, why in cases:
            with self.subTest(sent["t"]):
                session = phone.connect(self.d.phone_port)
                session.open()
                before = len(self.d.lines)
                session.send(sent)
                self.assertTrue(session.conn.closed_by_peer(10), "the session goes on")
                line = "velmod: the session of phone %s ended: what it sent was refused (%s" % (phone.device, why)
                said = lambda: any(l.startswith(line) for l in self.d.lines[before:])
                self.assertTrue(wait(said, 30), self.d.lines[before:])
                session.close()
        # Refused, not applied.
        self.assertEqual(self.d.query("SELECT count(*) FROM messages")[0][0], 0)

    def test_a_phones_text_reaches_the_log_escaped_cut_and_said_once(self):
        """A linked phone that comes back again and again with a message type holding a line
        end and terminal controls, or one of 60 KB: the log forges no line, passes no
        control, and grows by one short line per refusal and minute."""
        phone = Phone(name="Forger")
        self.d.pair(phone)
        forged = "Ack\nvelmod: FORGED pairing confirmed for phone 00000000\x1b[2J\x07"
        huge = "T" * 60000
        said = "velmod: the session of phone %s ended: what it sent was refused (protocol: bad message: " \
               "unknown variant " % phone.device
        before = len(self.d.lines)
        began = time.monotonic()
        for _ in range(15):
            for tag in (forged, huge):
                session = phone.connect(self.d.phone_port)
                session.open()
                session.send({"t": tag})
                self.assertTrue(session.conn.closed_by_peer(10), "the session goes on")
                session.close()
        elapsed = time.monotonic() - began
        # A refusal of another kind is said at once; once it is here, so is every line before it.
        session = phone.connect(self.d.phone_port)
        session.open()
        session.send({"t": "Sync"})
        self.assertTrue(session.conn.closed_by_peer(10), "the session goes on")
        session.close()
        self.assertTrue(wait(lambda: any(l.startswith(said + "`Sync`") for l in self.d.lines[before:]), 30))

        new = self.d.lines[before:]
        self.assertEqual([l for l in new if "FORGED" in l and not l.startswith(said)], [])
        for line in new:
            self.assertEqual([c for c in line if ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F], [], line[:200])
        first = said + "`Ack\\nvelmod: FORGED pairing confirmed for phone 00000000\\u{1b}[2J\\u{7}`, expected one of "
        cut = said + "`" + "T" * 64 + "`..., expected one of "
        # The same refusal of the same phone is said again once a minute at most.
        allowed = 1 + int(elapsed // 60)
        for head in (first, cut):
            count = len([l for l in new if l.startswith(head)])
            self.assertTrue(1 <= count <= allowed, "%d lines beginning %r" % (count, head))
        # Something new each time is said a few times a minute at most.
        before = len(self.d.lines)
        began = time.monotonic()
        for i in range(20):
            session = phone.connect(self.d.phone_port)
            session.open()
            session.send({"t": "Novel%d" % i})
            self.assertTrue(session.conn.closed_by_peer(10), "the session goes on")
            session.close()
        allowed = 5 * (1 + int((time.monotonic() - began) // 60))
        novel = [l for l in self.d.lines[before:] if l.startswith(said + "`Novel")]
        self.assertLessEqual(len(novel), allowed, novel)
        grown = sum(len(l.encode()) + 1 for l in new)
        self.assertLess(grown, 3 * 1024 * allowed, new)

    def test_a_replayed_opening_does_not_cut_the_live_session(self):
        """A stranger on the network who recorded a phone's session openings (mode byte,
        reconnect header, first handshake message) sends them again from its own address,
        beside the phone's live session: the session goes on with its batches acknowledged,
        and the page still shows the phone live at its own address."""
        phone = Phone(name="Replayed")
        self.d.pair(phone)
        # An opening the phone never went on with (its connection closed after the handshake),
        # so the computer has not seen it proven; then the live session's own.
        abandoned = phone.connect(self.d.phone_port)
        abandoned.close()
        session = phone.connect(self.d.phone_port)
        session.open()
        session.send({"t": "Caught"})

        def shown():
            return [(p["state"], p["last_from"]) for p in self.d.state()["phones"] if p["id"] == phone.device]

        self.assertTrue(wait(lambda: shown() == [("live", "127.0.0.1")]), shown())

        def replay(opening):
            """The opening from the stranger's address: True when the computer answered it
            with a handshake message. The stranger can go no further and ends its side; the
            computer is done with the connection once it has closed it too."""
            s = socket.create_connection(("127.0.0.1", self.d.phone_port), timeout=30, source_address=(STRANGER, 0))
            try:
                answered = False
                try:
                    s.sendall(opening)
                    head = s.recv(2)
                    answered = len(head) == 2
                    if answered:
                        rest = int.from_bytes(head, "big")
                        while rest:
                            chunk = s.recv(rest)
                            self.assertTrue(chunk, "the answer was cut short")
                            rest -= len(chunk)
                    s.shutdown(socket.SHUT_WR)
                    while s.recv(4096):
                        pass
                except (ConnectionResetError, BrokenPipeError):
                    pass  # refused with the opening unread
                return answered
            finally:
                s.close()

        log = 100
        for name, opening, answered in (("the live session's own", session.opening, False),
                                        ("one never gone on with", abandoned.opening, True)):
            for i in range(10):
                got = replay(opening)
                log += 1
                session.send_batch([up(log, "+15550001", "beside replay %d" % log)], log=log)
                self.assertEqual(session.recv_kind("Ack")["log"], log, "%s, replay %d" % (name, i))
                self.assertEqual(shown(), [("live", "127.0.0.1")], "%s, replay %d" % (name, i))
                # A proven opening is refused before any handshake; another is answered, but
                # changes nothing until the keys are shown, which a stranger cannot do.
                self.assertEqual(got, answered, "%s, replay %d" % (name, i))
        self.assertEqual(self.d.query("SELECT count(*) FROM messages")[0][0], 20)
        session.close()

    def test_a_copy_read_before_the_phones_own_opening_does_not_keep_it_out(self):
        """A stranger who sees the phone's opening go by and sends its head on a connection it
        opened beforehand is read before the phone's own connection: the phone still gets in
        (a copy read first changes nothing of the phone's, whatever happens to it)."""
        phone = Phone(name="Raced")
        self.d.pair(phone)
        nonce = os.urandom(8)
        head = b"Q" + nonce + phone_side.blake2s(phone_side.RECONNECT_LABEL, phone.session_key, nonce)[:8]
        s = socket.create_connection(("127.0.0.1", self.d.phone_port), timeout=30, source_address=(STRANGER, 0))
        try:
            s.sendall(head)
            s.sendall(b"\x00\x20" + os.urandom(32))  # no handshake message of the phone's: it fails
            s.shutdown(socket.SHUT_WR)
            while s.recv(4096):  # the computer is done with the copy
                pass
        except ConnectionResetError:
            pass
        finally:
            s.close()
        real = os.urandom
        phone_side.os.urandom = lambda n: nonce if n == 8 else real(n)
        try:
            session = phone.connect(self.d.phone_port)
        finally:
            phone_side.os.urandom = real
        self.assertEqual(session.open()["t"], "Have")
        session.send_batch([up(1, "+15550001", "in after the copy")], log=1)
        self.assertEqual(session.recv_kind("Ack")["log"], 1)
        session.close()

    def test_silent_connections_do_not_keep_a_phone_out(self):
        phone = Phone(name="Reconnects")
        self.d.pair(phone)
        with SilentHolder(self.d.phone_port):
            for i in range(3):
                session = phone.connect(self.d.phone_port)  # its first try, with its usual 10 s wait
                have = session.open()
                self.assertEqual(have["t"], "Have")
                session.send_batch([up(10 + i, "+15550001", "reconnect %d" % i)], log=i + 1)
                self.assertEqual(session.recv_kind("Ack")["log"], i + 1)
                session.close()

    def test_junk_does_not_withdraw_the_code(self):
        offer = self.d.post("/api/pair/start", {}).json()
        junk = [b"P", b"PGET / HTTP/1.1\r\n\r\n", b"P\x00\x03abc"]
        for data in junk * 2:
            s = socket.create_connection(("127.0.0.1", self.d.phone_port), timeout=15)
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            try:
                self.assertEqual(s.recv(16), b"")  # the computer is done with it
            except ConnectionResetError:
                pass
            s.close()
        self.assertEqual(wait(lambda: self.d.state()["pairing"]["kind"]), "waiting")
        # The code on show still links a phone, even while silent connections hold the slots.
        phone = Phone(name="After the junk")
        with SilentHolder(self.d.phone_port):
            _, pairing, _ = self.d.pair(phone)
        self.assertEqual(self.d.state()["pairing"]["kind"], "done")
        self.assertEqual([p["id"] for p in self.d.state()["phones"]], [phone.device])
        self.assertEqual(offer["kind"], "waiting")

    def test_a_stranger_failing_the_code_does_not_keep_the_phone_out(self):
        offer = self.d.post("/api/pair/start", {}).json()
        wrong = ("B" if offer["typed"][0] == "A" else "A") + offer["typed"][1:]
        tries = {"answered": 0, "refused": 0}
        faults = []
        stop = threading.Event()

        def stranger():
            while not stop.is_set():
                try:
                    tries[Phone(name="Stranger").pair_attempt(self.d.phone_port, wrong, source=STRANGER)] += 1
                except Exception as e:  # reported below
                    faults.append(repr(e))
                    return

        thread = threading.Thread(target=stranger, daemon=True)
        thread.start()
        try:
            # Past its bound and still trying: then the phone pairs with the code on show.
            self.assertTrue(wait(lambda: tries["refused"] >= 2 or faults))
            phone = Phone(name="The real phone")
            pairing = phone.pair_begin(self.d.phone_port, offer["typed"])
            shown = wait(lambda: (lambda p: p["kind"] == "confirm" and p)(self.d.state()["pairing"]))
            self.assertEqual(shown, {"kind": "confirm", "sas": pairing.code, "phone": "The real phone"})
            self.assertEqual(self.d.post("/api/pair/confirm", {"ok": True}).json(), {"ok": True})
            self.assertTrue(pairing.finish(True))
            refused_before = tries["refused"]
            self.assertTrue(wait(lambda: tries["refused"] > refused_before or faults))
        finally:
            stop.set()
            thread.join(30)
        self.assertEqual(faults, [])
        self.assertEqual([p["id"] for p in self.d.state()["phones"]], [phone.device])
        self.assertIsNotNone(phone.session_key)
        # The stranger's handshakes were answered up to its bound, then refused at once.
        self.assertEqual(tries["answered"], 3)
        said = [line for line in self.d.lines if STRANGER in line]
        self.assertEqual(said, ["velmod: pairing: %s is refused until a new code is made: "
                                "3 handshakes with a wrong code" % STRANGER])
        log = "\n".join(self.d.lines)
        self.assertNotIn(offer["typed"], log)
        self.assertNotIn(offer["typed"].replace("-", ""), log)


if __name__ == "__main__":
    unittest.main(verbosity=2)
