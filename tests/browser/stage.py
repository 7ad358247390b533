#!/usr/bin/python3
"""The browser tests' stage hand: a real daemon and stand-in phones, driven over JSON lines.

The browser tests run under Node.js (playwright-core); what stands around the page is
set up here with the end-to-end helpers: `velmod_daemon.Daemon` (a real `velmod run` on
a temporary data folder with the test configuration) and `phone.Phone` (the stand-in
phone on python3-dissononce). Each line on standard input is one JSON object
{"op": name, ...}; each answer is one line {"ok": true, ...} or {"error": text}.

Operations:
  start {config?, env?}       start a daemon (a new data folder the first time); env adds to
                              its environment (e.g. a PATH with recording stand-ins first)
  stop                        POST /api/quit and wait; the data folder stays
  log {last?}                 the daemon's last lines on standard error (60 by default)
  kill                        end the daemon at once
  seed {name, messages, typed?, pushes?, stay?, copying?, apps?, snapshots?}
                              pair a phone through the API (with the typed code of an offer
                              already made, else a new one) and copy the messages in
                              compressed batches of a few hundred; then send each push of
                              `pushes` [{kind, data}] (data a JSON text, or a value written
                              as one, e.g. the "threads" snapshot), tell the computer the copy
                              is done and go offline, or with `stay` keep the session open as
                              the live phone (ops below). `copying` N (or true: as many as
                              the messages) opens with a plan of N messages and sends nothing
                              until finish_copy, so the phone stays "syncing" with none copied.
                              `apps` is the apps text its Hello announces (e.g.
                              "messaging=1.14.0+515,plus=1.14.0+515"); with `snapshots` true
                              it pushes every snapshot of phone_snapshots() after `pushes`.
                              A message: {from | addrs, body, out?, read?, ts?, att?, names?,
                              star?, r?, ...} where addrs lists the conversation's addresses
                              (the sender first, several make a group), names is a list of
                              [address, name] or {address, name}, and other members (st, why,
                              ch, trash, sub, cmd, plus) go on the event as given. The
                              phone numbers its messages r = 1, 2, ... unless r is given.
  seed_many {name, count, per?, start?, ...}
                              seed `count` distinct conversations with `per` messages each
                              (1 by default): the i-th (from `start`, 0 by default) with
                              many_address(i) = "+1555" and i in seven digits, most named
                              through names, bodies and times spread over the last days;
                              the rest of the arguments as for seed
  finish_copy {device}        send the messages held back by seed's `copying`, its pushes,
                              and end the copy (then offline, or live with `stay`)
  offer_pair {text, name, yes?}
                              pair from a pairing offer's text (as read from the QR code):
                              answers with the six digits; the phone's answer (`yes`, true
                              by default) follows in the background, or with `yes` null
                              waits for phone_answer
  phone_answer {yes}          the phone's answer on the comparison of offer_pair
  pair_result                 whether the pairing begun by offer_pair completed
  code {device}               the phone's current six-digit code for this computer
  seal {passphrase}           seal the identity key under a passphrase (POST /api/lock/set)
  velmod_open                 run `velmod open` with stand-in browsers on PATH: the address
                              the browser was given (a file: login page) and what it printed
  release {version, build, other_key?}
                              publish a release on the stand-in download server (loopback,
                              tests/release/release_server.py, its list signed with the test
                              key, or with other_key a key made up on the spot) and point the
                              data folder's install.conf at it; the daemon reads that file
                              when it starts
  write {name, text}          write a file into the data folder
  remove {name}               delete a file from the data folder
  query {sql, args?, write?}  rows of a query of the daemon's store (replica.db), read-only
                              unless `write` (for changes no route makes)

The live phone (seed with `stay`): a thread reads the session, answers Ping, and keeps
every other message the computer sends; commands (Cmd), actions (Act) and read marks (Read)
are answered as answer_mode says. An action answered yes changes what the phone reports,
as on a real phone, and it pushes that snapshot at once: ringing (phone.find.ring, .stop),
its position (phone.find.locate, see position), the call (call.place, .answer, .decline,
.hangup) and its own post in the team space (circle.post).
  received {device, kind?, count?, timeout?}
                              the messages kept so far (of kind "Cmd", "Act", "Read", ...),
                              waiting up to `timeout` seconds (10) for at least `count` (0)
  answer_mode {device, mode, reason?, confirm?}
                              "yes" (the default), "no" (CmdAck/ActAck with ok false and the
                              reason; read marks have no refusal and stay unanswered),
                              "hold" (actions are kept unanswered until act_release, the
                              rest answered yes) or "none" (nothing is answered,
                              attachment requests neither);
                              with `confirm` true a send (Cmd) answered yes is followed, as
                              on a real phone, by the phone's copy of the message: a new
                              message carrying the command's id (cmd), out, status "sent",
                              to the command's addresses
  act_release {device, mode?, reason?}
                              answers the actions held by answer_mode "hold" in order:
                              "yes" (the default, as answer_mode "yes" would have) or "no"
                              with the reason; answers {answered: how many}
  media {device, r, parts: [{n?, mime, name, w?, h?, data | text, damaged?, err?}], err?}
                              the attachments of the phone's message r (data the Base64 of
                              the bytes, or text taken as UTF-8; n the list's index unless
                              given): MediaList for r is answered with their descriptions
                              (with err, refused with that reason instead), MediaGet with one
                              MediaData piece of at most 24000 bytes from the asked offset
                              (the computer asks for the next), with damaged true one whose
                              data is not Base64, with err refused with that reason; a
                              message without registered parts has none, an unknown part is
                              an err
  send {device, messages}     new messages (as in seed; ts defaults to now), applied when
                              this returns: {refs: their r}
  push {device, kind, data}   a Push, handled by the computer when this returns
  snapshots {device, set?}    push every snapshot the page reads (phone_snapshots(), each kind
                              of `set` {kind: data} replacing or adding one): the answer
                              holds what was pushed, by kind
  position {device, lat?, lon?, acc?}
                              where the phone says it is when asked (none: no position)
  react {device, r, by, emoji, ts?, on?}
                              the phone's message r again with the reaction of address `by`
                              added (on false: taken away) in its Plus block
  hang {device}               close the session and wait for the phone to show offline

The live phone's contacts and lists:
  contacts {device, contacts?, count?, start?, empty?}
                              the phone's contact book: the given cards, else `count` made
                              by many_contacts (ids "c" and the number, from `start`), and
                              `empty` empty cards ("rows" 0) after them; pushed as "contacts",
                              in pieces when large (answers when the computer has it)
  contact_mode {device, mode, reason?}
                              how contact actions are answered: "yes" (the default once a
                              book is set: the change is applied to the book, acknowledged,
                              and the new list pushed), "no" (refused with the reason) or
                              "hold" (kept unanswered until contact_release)
  contact_release {device, mode?, reason?}
                              answers the held contact actions in order ("yes" or "no")
  phone_lists {device, calls?, calls_allowed?, scheduled?, blocked?}
                              pushes each given snapshot in this order (data as for push)

Run with /usr/bin/python3 and PYTHONPATH holding tests/e2e.
"""

import base64
import hashlib
import hmac
import json
import os
import queue
import shutil
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey

from phone import LinkClosed, Phone, compress_events, up
from velmod_daemon import Daemon, program, wait

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "release"))
import release_server  # noqa: E402

RELEASE_KEY = os.path.join(ROOT, "tests", "release", "test_release.key")
INSTALL_SCRIPT = "param([string]$BaseUrl)\nWrite-Host \"installing from $BaseUrl\"\n"

OFFER_PREFIX = "velmolink:1:"
ONE_TIME_LABEL = b"velmo-one-time-code"


def read_offer(text):
    """The secret, port and addresses of an offer text: "velmolink:1:" and the Base32 of
    version 1, expiry (4 bytes), secret (16), key (32), port (2), a count n, then n
    addresses as 4 + IPv4 or 6 + IPv6 bytes."""
    if not text.startswith(OFFER_PREFIX):
        raise ValueError("not a pairing offer: %r" % text)
    b32 = text[len(OFFER_PREFIX):]
    raw = base64.b32decode(b32 + "=" * (-len(b32) % 8))
    if raw[0] != 1:
        raise ValueError("offer version %d" % raw[0])
    secret = raw[5:21]
    port = struct.unpack(">H", raw[53:55])[0]
    addrs, i = [], 56
    for _ in range(raw[55]):
        kind = raw[i]
        if kind == 4:
            addrs.append(".".join(str(b) for b in raw[i + 1:i + 5]))
            i += 5
        elif kind == 6:
            i += 17
        else:
            raise ValueError("offer address kind %d" % kind)
    if i != len(raw):
        raise ValueError("offer has %d bytes after its addresses" % (len(raw) - i))
    return secret, port, addrs


def typed_code(secret):
    """The typed form of a secret: Base32 in groups of four joined by "-"."""
    text = base64.b32encode(secret).decode().rstrip("=")
    return "-".join(text[i:i + 4] for i in range(0, len(text), 4))


def one_time_code(phone, unix_seconds=None):
    """The six digits the phone shows for this computer: TOTP over HMAC-SHA256 with the
    key HMAC(label, X25519(phone's private key, computer's public key))."""
    private = X25519PrivateKey.from_private_bytes(phone.keypair.private.data)
    shared = private.exchange(X25519PublicKey.from_public_bytes(phone.server_key))
    key = hmac.new(ONE_TIME_LABEL, shared, hashlib.sha256).digest()
    step = int((time.time() if unix_seconds is None else unix_seconds) // 30)
    mac = hmac.new(key, struct.pack(">Q", step), hashlib.sha256).digest()
    off = mac[31] & 0x0F
    value = struct.unpack(">I", mac[off:off + 4])[0] & 0x7FFFFFFF
    return "%06d" % (value % 1000000)


# Largest z text of one compressed batch: well under the link's 65535-byte frames.
BATCH_Z_MOST = 40000
# Most events in one batch.
BATCH_EVENTS = 400
# Batches sent ahead of the computer's Acks.
BATCH_WINDOW = 3
# Bytes of an attachment in one MediaData piece (Base64 keeps it well under a frame).
MEDIA_PIECE = 24000

FIRST_NAMES = ["Ann", "Bob", "Cleo", "Dev", "Eli", "Fay", "Gus", "Hana", "Ivo", "Jun", "Kai", "Lena", "Milo",
               "Nia", "Omar", "Pia", "Quin", "Rosa", "Sami", "Tove", "Uma", "Vic", "Wren", "Xan", "Yara", "Zeno",
               "Åsa", "Émile", "Iñigo", "Zoë"]
LAST_NAMES = ["Abbott", "Baker", "Chen", "Diaz", "Evans", "Ford", "Garcia", "Hill", "Ito", "Jones", "Khan",
              "Lopez", "Moreau", "Novak", "Okafor", "Park", "Quist", "Reyes", "Silva", "Tanaka", "Ueda", "Vogel",
              "Weber", "Xu", "Young", "Zhang", "Øster", "Ñúñez", "Brandt", "Costa"]
BODY_WORDS = ["see you at noon", "thanks!", "running late", "call me back", "the keys are on the table",
              "did you get the photos?", "happy birthday 🎉", "ok", "where are you?", "lunch tomorrow?",
              "train is delayed again", "can you pick up milk", "meeting moved to 3", "👍", "sounds good",
              "I'll send the file tonight", "parking at the north gate", "how was the trip?"]


def now_ms():
    return int(time.time() * 1000)


def many_address(i):
    """The address of seed_many's i-th conversation."""
    return "+1555%07d" % i


def many_messages(count, per=1, start=0, now=None):
    """seed_many's messages: `count` conversations of `per` messages, newest first by
    conversation, spread over about 30 days before `now`; one in seven has no name."""
    now = now_ms() if now is None else now
    step = 30 * 86400 * 1000 // max(count, 1)
    out = []
    for k in range(count):
        i = start + k
        addr = many_address(i)
        named = i % 7 != 3
        name = "%s %s" % (FIRST_NAMES[i % len(FIRST_NAMES)], LAST_NAMES[(i // len(FIRST_NAMES)) % len(LAST_NAMES)])
        newest = now - k * step - 60000
        for j in range(per):
            m = {"from": addr, "ts": newest - (per - 1 - j) * 90000,
                 "body": "%s (%d)" % (BODY_WORDS[(i * 7 + j) % len(BODY_WORDS)], i),
                 "out": j % 2 == 1, "read": not (j == per - 1 and i % 5 == 0)}
            if named:
                m["names"] = [[addr, name]]
            out.append(m)
    return out


def contact_names(names):
    """Contact names as the wire writes them: [address, name] pairs."""
    return [[n["address"], n["name"]] if isinstance(n, dict) else list(n) for n in names]


def batch_chunks(events):
    """The events cut into compressed batches: (z text, number of events) each."""
    i = 0
    while i < len(events):
        n = min(BATCH_EVENTS, len(events) - i)
        while True:
            z = compress_events(events[i:i + n])
            if len(z) <= BATCH_Z_MOST or n == 1:
                break
            n = max(1, n // 2)
        yield z, n
        i += n


TEAM_CID = "5eed0000000000000000000000c1c1e5"
TEAM_GENERAL = "0000000000000000000000000000c0a1"
TEAM_NIGHT = "0000000000000000000000000000c0a2"


def phone_snapshots(now=None):
    """Every snapshot the page reads, as a phone writes them: the call state, the call log
    and whether it is shared, blocked numbers, quick replies, scheduled messages, the last
    find-my-phone answer and the team space."""
    now = now_ms() if now is None else now
    return {
        "callstate": {"s": "idle"},
        "calls_allowed": "1",
        "calls": [{"n": "+15550201", "t": 3, "d": now - 3600000, "s": 0},
                  {"n": "+15550202", "t": 1, "d": now - 7200000, "s": 65},
                  {"n": "+15550203", "t": 2, "d": now - 86400000, "s": 312}],
        "blocked": [{"address": "+15550666", "reason": "spam", "ts": now - 86400000}],
        "templates": [{"title": "On my way", "body": "On my way, {first}!"},
                      {"title": "Later", "body": "Call you later."},
                      {"title": "Busy", "body": "Can't talk now."}],
        "scheduled": [{"id": 1, "addrs": ["+15550201"], "body": "Happy birthday!", "when": now + 86400000,
                       "repeat": ""},
                      {"id": 2, "addrs": ["+15550202", "+15550203"], "body": "Team call at nine",
                       "when": now + 3600000, "repeat": "weekly"}],
        "find": {"net": "wifi", "battery": 81, "charging": False, "ringing": False},
        "team": {"cid": TEAM_CID, "name": "Harbour Crew", "brand": "", "role": "admin", "expire_days": 30,
                 "channels": [{"id": TEAM_GENERAL, "name": "general"}, {"id": TEAM_NIGHT, "name": "night-shift"}],
                 "posts": {TEAM_GENERAL: [{"mine": False, "name": "Rosa", "from": "+15550301", "ts": now - 600000,
                                           "text": "The boat leaves at six."}],
                           TEAM_NIGHT: []}},
    }


def json_text(data):
    return data if isinstance(data, str) else json.dumps(data, separators=(",", ":"), ensure_ascii=False)


class LivePhone:
    """A phone's open session: a thread reads what the computer sends, answers Ping and
    keeps the rest; writes from either thread go under one lock."""

    def __init__(self, phone, session):
        self.phone = phone
        self.session = session
        self.write_lock = threading.Lock()
        self.cv = threading.Condition()
        self.kept = []       # messages from the computer other than Ping, Pong and Ack
        self.acked = 0       # the highest log the computer acknowledged
        self.pongs = 0
        self.closed = False
        self.failure = None  # what ended the reader, when not a plain close
        self.mode = "yes"
        self.reason = None
        self.confirm = False  # a send answered yes is followed by the phone's copy
        self.media = {}       # r -> [(description, bytes, or None when damaged)] of the message's attachments
        self.media_err = {}   # r -> the reason its list is refused, or (r, n) -> that part's
        self.number_lock = threading.Lock()  # next_r and sent, from either thread
        self.next_r = 1
        self.log = 0
        self.sent = {}       # r -> the last event sent for it
        self.held = None     # (events, pushes, stay) while the copy waits for finish_copy
        self.snaps = {}      # kind -> the last snapshot pushed (as data, not text)
        self.position = None  # (lat, lon, acc) the phone reports when asked where it is
        self.book = None     # the ContactBook once the phone has contacts
        self.held_acts = []  # actions kept unanswered in answer mode "hold"
        session.conn.sock.settimeout(None)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    # ---- reading ----

    def _read(self):
        try:
            while True:
                frame = self.session.conn.read_frame()
                msg = json.loads(self.session.recv_cipher.decrypt_with_ad(b"", frame))
                kind = msg.get("t")
                if kind == "Ping":
                    self.write({"t": "Pong"})
                    continue
                with self.cv:
                    if kind == "Ack":
                        self.acked = max(self.acked, msg.get("log", 0))
                    elif kind == "Pong":
                        self.pongs += 1
                    else:
                        self.kept.append(msg)
                    mode, reason, confirm = self.mode, self.reason, self.confirm
                    self.cv.notify_all()
                if self.book is not None and is_contact_act(msg):
                    self.book.answer(self, msg)
                    continue
                if mode == "hold":
                    if kind == "Act":
                        with self.cv:
                            self.held_acts.append(msg)
                        continue
                    mode = "yes"
                reply = self.answer(msg, mode, reason)
                if reply is not None:
                    self.write(reply)
                if kind == "Act" and mode == "yes":
                    self.act_done(msg)
                if kind == "Cmd" and mode == "yes" and confirm:
                    # Written here without waiting for the Ack, which this thread reads.
                    self.write_batch(compress_events([self.sent_copy(msg)]))
        except (LinkClosed, OSError):
            pass
        except Exception as e:  # a frame that does not decrypt or read
            self.failure = "%s: %s" % (type(e).__name__, e)
        with self.cv:
            self.closed = True
            self.cv.notify_all()

    def answer(self, msg, mode, reason):
        """The reply to a command, an action, read marks or an attachment request in this
        answer mode, or None."""
        kind = msg.get("t")
        if mode == "none":
            return None
        if kind == "MediaList":
            with self.cv:
                parts = [d for d, _ in self.media.get(msg["r"], [])]
                err = self.media_err.get(msg["r"])
            if err is not None:
                return {"t": "MediaInfo", "r": msg["r"], "parts": [], "err": err}
            return {"t": "MediaInfo", "r": msg["r"], "parts": parts}
        if kind == "MediaGet":
            return self.media_piece(msg["r"], msg["n"], msg["off"])
        if kind not in ("Cmd", "Act", "Read"):
            return None
        if kind == "Read":
            return {"t": "ReadAck", "refs": msg["refs"]} if mode == "yes" else None
        reply = {"t": kind + "Ack", "id": msg["id"], "ok": mode == "yes"}
        if mode == "no":
            reply["reason"] = reason or "The phone said no."
        return reply

    def release_acts(self, mode, reason):
        """Answers the held actions in order; how many there were."""
        with self.cv:
            held, self.held_acts = self.held_acts, []
        for msg in held:
            self.write(self.answer(msg, mode, reason))
            if mode == "yes":
                self.act_done(msg)
        return len(held)

    def act_done(self, act):
        """What a phone reports after carrying out an action, pushed at once (from this
        reader thread: no barrier, whose Pong this thread would have to read)."""
        kind = act.get("kind", "")
        try:
            args = json.loads(act.get("args") or "{}")
        except ValueError:
            args = {}
        with self.cv:
            snaps = json.loads(json.dumps(self.snaps))
            position = self.position
        push = None
        if kind in ("phone.find.ring", "phone.find.stop", "phone.find.locate"):
            find = snaps.get("find") if isinstance(snaps.get("find"), dict) else {}
            if kind != "phone.find.locate":
                find["ringing"] = kind == "phone.find.ring"
            elif position is not None:
                find["loc"] = {"lat": position[0], "lon": position[1], "acc": position[2], "ts": now_ms()}
            push = ("find", find)
        elif kind.startswith("call."):
            call = snaps.get("callstate") if isinstance(snaps.get("callstate"), dict) else {}
            if kind == "call.place":
                push = ("callstate", {"s": "dialing", "number": args.get("num", "")})
            elif kind == "call.answer":
                push = ("callstate", dict(call, s="active", secs=0))
            else:
                push = ("callstate", {"s": "idle"})
        elif kind == "circle.post":
            team = snaps.get("team") if isinstance(snaps.get("team"), dict) else None
            if team is not None and isinstance(team.get("posts"), dict):
                team["posts"].setdefault(args.get("ch"), []).append(
                    {"mine": True, "name": "", "from": "", "ts": now_ms(), "text": args.get("text", "")})
                push = ("team", team)
        if push is not None:
            self.remember(*push)
            self.write({"t": "Push", "kind": push[0], "data": json_text(push[1])})

    def remember(self, kind, data):
        with self.cv:
            self.snaps[kind] = json.loads(json_text(data)) if not isinstance(data, str) else data

    def media_piece(self, r, n, off):
        """The MediaData answering MediaGet (r, n, off): one piece from off."""
        with self.cv:
            found = [(d, b) for d, b in self.media.get(r, []) if d["n"] == n]
            err = self.media_err.get((r, n))
        if not found:
            return {"t": "MediaData", "r": r, "n": n, "off": off, "total": 0, "err": "no such attachment"}
        if err is not None:
            return {"t": "MediaData", "r": r, "n": n, "off": off, "total": 0, "err": err}
        desc, data = found[0]
        if data is None:
            return {"t": "MediaData", "r": r, "n": n, "off": off, "total": desc["size"], "data": "not Base64!"}
        piece = data[off:off + MEDIA_PIECE]
        return {"t": "MediaData", "r": r, "n": n, "off": off, "total": len(data),
                "data": base64.b64encode(piece).decode()}

    def sent_copy(self, cmd):
        """The phone's own copy of the message a command sent."""
        addrs = list(cmd.get("addrs") or [])
        m = {"addrs": addrs, "body": cmd.get("body", ""), "ts": now_ms(), "out": True, "read": True,
             "st": "sent", "cmd": cmd["id"], "sub": cmd.get("sub", -1)}
        if cmd.get("files"):
            m["att"] = len(cmd["files"])
        return self.event(m)

    def wait_for(self, predicate, timeout, what):
        with self.cv:
            if not self.cv.wait_for(lambda: predicate() or self.closed, timeout):
                raise AssertionError("the computer did not answer: " + what)
            if not predicate():
                raise AssertionError("the session ended before " + what + (": " + self.failure if self.failure else ""))

    def received(self, kind=None, count=0, timeout=10.0):
        match = lambda: [m for m in self.kept if kind is None or m.get("t") == kind]
        with self.cv:
            self.cv.wait_for(lambda: len(match()) >= count or self.closed, timeout)
            return match()

    # ---- writing ----

    def write(self, msg):
        with self.write_lock:
            self.session.send(msg)

    def event(self, m):
        """The Up event of one message (see the module's text), numbered here."""
        with self.number_lock:
            return self._event(dict(m))

    def _event(self, m):
        addrs = list(m.pop("addrs", None) or [m.pop("from")])
        m.pop("from", None)
        r = m.pop("r", None)
        if r is None:
            r = self.next_r
        self.next_r = max(self.next_r, r + 1)
        ev = up(r, addrs[0], m.pop("body", ""), ts=m.pop("ts", None), out=m.pop("out", False),
                read=m.pop("read", False))
        ev["addrs"] = addrs
        if "names" in m:
            ev["names"] = contact_names(m.pop("names"))
        ev.update(m)
        self.sent[r] = ev
        return ev

    def send_events(self, events, snap=None, timeout=60.0):
        """The events in compressed batches, each with the next log; the last carries
        `snap`. Returns once the computer acknowledged them all (so they are stored)."""
        chunks = list(batch_chunks(events)) or [(compress_events([]), 0)]
        last = 0
        for i, (z, _) in enumerate(chunks):
            last = self.write_batch(z, snap if i == len(chunks) - 1 else None)
            behind = last - BATCH_WINDOW
            self.wait_for(lambda: self.acked >= behind, timeout, "batch %d" % behind)
        self.wait_for(lambda: self.acked >= last, timeout, "batch %d" % last)

    def write_batch(self, z, snap=None):
        """One BatchZ with the next log, numbered and written as one step (both threads
        send batches); returns its log."""
        with self.write_lock:
            self.log += 1
            msg = {"t": "BatchZ", "z": z, "log": self.log}
            if snap is not None:
                msg["snap"] = snap
            self.session.send(msg)
            return self.log

    def barrier(self, timeout=30.0):
        """Returns once the computer handled everything sent before: it answers a Ping
        in turn with the rest."""
        with self.cv:
            seen = self.pongs
        self.write({"t": "Ping"})
        self.wait_for(lambda: self.pongs > seen, timeout, "the ping")

    def push(self, kind, data):
        self.remember(kind, data)
        self.write({"t": "Push", "kind": kind, "data": json_text(data)})
        self.barrier()

    def close(self):
        try:
            self.session.conn.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.session.close()
        self.reader.join(10)


def many_contacts(count, start=0):
    """`count` contact cards as a phone pushes them, ids "c<i>": a name and a number each,
    one in nine with no number but an address, one in five with an address as well, one in
    thirteen with a second number and a company."""
    out = []
    for i in range(start, start + count):
        c = {"id": "c%d" % i,
             "name": "%s %s" % (FIRST_NAMES[i % len(FIRST_NAMES)], LAST_NAMES[(i // len(FIRST_NAMES)) % len(LAST_NAMES)]),
             "company": "", "phones": [], "emails": [], "starred": i % 17 == 0}
        if i % 9 == 4:
            c["emails"].append("person%d@example.com" % i)
        else:
            c["phones"].append("+1666%07d" % i)
            if i % 5 == 0:
                c["emails"].append("person%d@example.com" % i)
            if i % 13 == 0:
                c["phones"].append("+1777%07d" % i)
                c["company"] = "Firm %d" % (i % 40)
        c["rows"] = 1 + len(c["phones"]) + len(c["emails"])
        out.append(c)
    return out


def is_contact_act(msg):
    return msg.get("t") == "Act" and str(msg.get("kind", "")).startswith("contact.")


class ContactBook:
    """The live phone's contact list: contact actions change it, as a phone applies them,
    and the phone pushes the whole list again after each change it accepts."""

    def __init__(self, cards):
        self.lock = threading.Lock()
        self.cards = [dict(c) if isinstance(c, dict) else c for c in cards]
        self.mode = "yes"
        self.reason = None
        self.held = []
        self.made = 0  # cards this phone created

    def data(self):
        with self.lock:
            return json_text(self.cards)

    def answer(self, live, msg):
        """Called on the reader thread: answered at once, or held."""
        with self.lock:
            mode, reason = self.mode, self.reason
            if mode == "hold":
                self.held.append(msg)
                return
        self.settle(live, msg, mode, reason, wait=False)

    def settle(self, live, msg, mode, reason, wait):
        if mode != "yes":
            live.write({"t": "ActAck", "id": msg["id"], "ok": False, "reason": reason or "The phone said no."})
            return
        self.apply(msg["kind"], json.loads(msg.get("args") or "{}"))
        live.write({"t": "ActAck", "id": msg["id"], "ok": True})
        # The reader thread cannot wait for the Pong it would read itself.
        self.push(live, wait)

    def push(self, live, wait=True):
        """The list as one Push, or in pieces "contacts#i/n" when it would not fit a frame
        (a piece of 8000 characters stays under one even with every character escaped)."""
        data = self.data()
        pieces = [data[i:i + 8000] for i in range(0, len(data), 8000)] or [""]
        for k, piece in enumerate(pieces, 1):
            kind = "contacts" if len(pieces) == 1 else "contacts#%d/%d" % (k, len(pieces))
            live.write({"t": "Push", "kind": kind, "data": piece})
        if wait:
            live.barrier()

    def release(self, live, mode, reason):
        with self.lock:
            held, self.held = self.held, []
        for msg in held:
            self.settle(live, msg, mode, reason, wait=True)
        return len(held)

    def apply(self, kind, args):
        with self.lock:
            find = lambda cid: next((c for c in self.cards if isinstance(c, dict) and c.get("id") == cid), None)
            if kind == "contact.save":
                card = find(args.get("id")) if args.get("id") else None
                if card is None:
                    self.made += 1
                    card = {"id": "new%d" % self.made, "starred": False}
                    self.cards.append(card)
                for key in ("name", "company", "phones", "emails"):
                    card[key] = args.get(key)
                card["rows"] = 1 + len(card["phones"] or []) + len(card["emails"] or [])
            elif kind == "contact.delete":
                self.cards = [c for c in self.cards if not (isinstance(c, dict) and c.get("id") == args.get("id"))]
            elif kind == "contact.star":
                card = find(args.get("id"))
                if card is not None:
                    card["starred"] = bool(args.get("on"))
            elif kind == "contact.merge":
                ids = args.get("ids") or []
                kept = find(ids[0]) if ids else None
                for other in [find(i) for i in ids[1:]]:
                    if kept is None or other is None:
                        continue
                    for key in ("phones", "emails"):
                        kept[key] = list(kept.get(key) or []) + [x for x in other.get(key) or [] if x not in (kept.get(key) or [])]
                    self.cards.remove(other)


class Stage:
    def __init__(self):
        self.daemon = None
        self.phones = {}
        self.live = {}       # device -> LivePhone of the sessions kept open
        self.pairing = None  # (thread, result dict, phone, its answer) of offer_pair
        self.site = None     # (folder, server) of the stand-in download server

    def op_start(self, config=None, env=None):
        if self.daemon is None:
            self.daemon = Daemon(config=config, env=env)
        elif config:
            self.daemon.config.update(config)
            self.daemon.write_config()
        self.daemon.start()
        return {"web_port": self.daemon.web_port, "phone_port": self.daemon.phone_port,
                "token": self.daemon.token, "home": self.daemon.home}

    def op_stop(self):
        return {"code": self.daemon.stop()}

    def op_log(self, last=60):
        """The daemon's last lines on standard error (for a failed test's report)."""
        return {"lines": list(self.daemon.lines[-last:]) if self.daemon else []}

    def op_kill(self):
        self.daemon.kill()
        return {}

    def state(self):
        return self.daemon.get("/api/state").json()

    def phone_state(self, device):
        return next((p for p in self.state()["phones"] if p["id"] == device), {})

    def op_seed(self, name="Ann's phone", messages=(), typed=None, pushes=(), stay=False, copying=None, apps="",
                snapshots=False):
        d = self.daemon
        phone = Phone(name=name)
        computer = None
        if typed is None:
            offer = d.post("/api/pair/start", {}).json()
            typed = offer["typed"]
            # the computer's device id: the first 8 bytes of the key in its offer
            text = d.get("/api/pair/qr.txt").json()["text"]
            b32 = text[len(OFFER_PREFIX):]
            computer = base64.b32decode(b32 + "=" * (-len(b32) % 8))[21:29].hex()
        pairing = phone.pair_begin(d.phone_port, typed)
        if not wait(lambda: self.state()["pairing"]["kind"] == "confirm"):
            raise AssertionError("the pairing never reached the comparison")
        d.post("/api/pair/confirm", {"ok": True})
        if not pairing.finish(True):
            raise AssertionError("the seeded pairing failed")
        wait(lambda: self.state()["pairing"]["kind"] == "done")
        self.phones[phone.device] = phone
        answer = {"device": phone.device, "computer": computer}
        if snapshots:
            pushes = list(pushes) + [{"kind": k, "data": v} for k, v in phone_snapshots().items()]
        if not (messages or pushes or stay or copying or apps):
            return answer
        total = len(messages) if copying is None or isinstance(copying, bool) else int(copying)
        session = phone.connect(d.phone_port)
        plan = {"epoch": "e1", "snap": "s0", "total": total, "todo": total} if total else {}
        session.open(plan=plan, apps=apps)
        live = LivePhone(phone, session)
        self.live[phone.device] = live
        events = [live.event(m) for m in messages]
        snap = "done" if total else None
        if copying:
            live.held = (events, snap, pushes, stay)
            if not wait(lambda: self.phone_state(phone.device).get("total") == total):
                raise AssertionError("the copy of %d messages was not shown" % total)
            return answer
        self.finish(live, events, snap, pushes, stay)
        return answer

    def finish(self, live, events, snap, pushes, stay):
        """The rest of a copy: the batches, the pushes, then Caught; offline unless stay."""
        device = live.phone.device
        if events or snap:
            live.send_events(events, snap)
        for p in pushes:
            live.push(p["kind"], p["data"])
        live.write({"t": "Caught"})
        if not wait(lambda: self.phone_state(device).get("state") == "live"):
            raise AssertionError("the phone did not show as live")
        if not stay:
            self.op_hang(device)

    def op_seed_many(self, name="Ann's phone", count=10000, per=1, start=0, **rest):
        answer = self.op_seed(name=name, messages=many_messages(count, per, start), **rest)
        answer["first"] = many_address(start)
        answer["last"] = many_address(start + count - 1)
        return answer

    def op_finish_copy(self, device):
        live = self.live[device]
        if live.held is None:
            raise AssertionError("no copy is waiting")
        events, snap, pushes, stay = live.held
        live.held = None
        self.finish(live, events, snap, pushes, stay)
        return {}

    def live_phone(self, device):
        live = self.live.get(device)
        if live is None:
            raise AssertionError("no open session for %s" % device)
        return live

    def op_received(self, device, kind=None, count=0, timeout=10.0):
        return {"messages": self.live_phone(device).received(kind, count, timeout)}

    def op_answer_mode(self, device, mode, reason=None, confirm=False):
        if mode not in ("yes", "no", "hold", "none"):
            raise ValueError("answer mode %r" % mode)
        live = self.live_phone(device)
        with live.cv:
            live.mode, live.reason, live.confirm = mode, reason, bool(confirm)
        return {}

    def op_act_release(self, device, mode="yes", reason=None):
        if mode not in ("yes", "no"):
            raise ValueError("release mode %r" % mode)
        return {"answered": self.live_phone(device).release_acts(mode, reason)}

    def op_media(self, device, r, parts, err=None):
        live = self.live_phone(device)
        kept = []
        refused = {r: err} if err is not None else {}
        for i, p in enumerate(parts):
            data = base64.b64decode(p["data"], validate=True) if "data" in p else p.get("text", "").encode()
            desc = {"n": p.get("n", i), "mime": p.get("mime", "application/octet-stream"), "name": p.get("name", ""),
                    "size": len(data), "w": p.get("w", 0), "h": p.get("h", 0)}
            kept.append((desc, None if p.get("damaged") else data))
            if p.get("err") is not None:
                refused[(r, desc["n"])] = p["err"]
        with live.cv:
            live.media[r] = kept
            live.media_err = {k: v for k, v in live.media_err.items() if (k[0] if isinstance(k, tuple) else k) != r}
            live.media_err.update(refused)
        return {"parts": [d for d, _ in kept]}

    def op_send(self, device, messages):
        live = self.live_phone(device)
        events = [live.event(dict({"ts": now_ms()}, **m)) for m in messages]
        live.send_events(events)
        return {"refs": [e["r"] for e in events]}

    def op_push(self, device, kind, data):
        self.live_phone(device).push(kind, data)
        return {}

    def op_snapshots(self, device, set=None):
        live = self.live_phone(device)
        snaps = phone_snapshots()
        snaps.update(set or {})
        for kind, data in snaps.items():
            live.push(kind, data)
        return {"pushed": snaps}

    def op_position(self, device, lat=None, lon=None, acc=None):
        live = self.live_phone(device)
        with live.cv:
            live.position = None if lat is None else (lat, lon, acc)
        return {}

    def op_react(self, device, r, by, emoji, ts=None, on=True):
        live = self.live_phone(device)
        ev = json.loads(json.dumps(live.sent[r]))
        plus = ev.get("plus") or {}
        rx = [x for x in plus.get("rx", []) if (x[0], x[1]) != (by, emoji)]
        if on:
            rx.append([by, emoji, now_ms() if ts is None else ts])
        plus["rx"] = rx
        ev["plus"] = plus
        live.sent[r] = ev
        live.send_events([ev])
        return {}

    def op_hang(self, device):
        live = self.live.pop(device)
        live.close()
        if not wait(lambda: self.phone_state(device).get("state") == "offline"):
            raise AssertionError("the phone did not show as offline")
        return {}

    def op_contacts(self, device, contacts=None, count=0, start=0, empty=0):
        live = self.live_phone(device)
        cards = list(contacts) if contacts is not None else many_contacts(count, start)
        cards += [{"id": "e%d" % i, "name": "", "phones": [], "emails": [], "rows": 0} for i in range(empty)]
        if live.book is None:
            live.book = ContactBook(cards)
        else:
            with live.book.lock:
                live.book.cards = [dict(c) if isinstance(c, dict) else c for c in cards]
        live.book.push(live)
        return {"count": len(cards)}

    def op_contact_mode(self, device, mode, reason=None):
        if mode not in ("yes", "no", "hold"):
            raise ValueError("contact answer mode %r" % mode)
        book = self.live_phone(device).book
        if book is None:
            raise AssertionError("the phone has no contacts yet")
        with book.lock:
            book.mode, book.reason = mode, reason
        return {}

    def op_contact_release(self, device, mode="yes", reason=None):
        live = self.live_phone(device)
        return {"answered": live.book.release(live, mode, reason)}

    def op_phone_lists(self, device, calls=None, calls_allowed=None, scheduled=None, blocked=None):
        live = self.live_phone(device)
        for kind, data in (("calls", calls), ("calls_allowed", calls_allowed), ("scheduled", scheduled),
                           ("blocked", blocked)):
            if data is not None:
                live.push(kind, data)
        return {}

    def op_query(self, sql, args=(), write=False):
        mode = "rw" if write else "ro"
        db = sqlite3.connect("file:%s?mode=%s" % (self.daemon.path("replica.db"), mode), uri=True, timeout=10)
        try:
            rows = [list(row) for row in db.execute(sql, list(args))]
            if write:
                db.commit()
            return {"rows": rows}
        finally:
            db.close()

    def op_offer_pair(self, text, name="Test phone", yes=True):
        secret, port, addrs = read_offer(text)
        if addrs != ["127.0.0.1"]:
            raise AssertionError("the offer names %r" % addrs)
        phone = Phone(name=name)
        pairing = phone.pair_begin(port, typed_code(secret))
        result = {}
        answer = queue.Queue()
        if yes is not None:
            answer.put(bool(yes))

        def finish():
            try:
                result["paired"] = pairing.finish(answer.get(timeout=130))
            except Exception as e:  # reported by pair_result
                result["error"] = repr(e)

        thread = threading.Thread(target=finish, daemon=True)
        thread.start()
        self.pairing = (thread, result, phone, answer)
        return {"sas": pairing.code, "typed": typed_code(secret), "port": port, "device": phone.device}

    def op_phone_answer(self, yes):
        self.pairing[3].put(bool(yes))
        return {}

    def op_pair_result(self):
        thread, result, phone, _ = self.pairing
        thread.join(60)
        if result.get("paired"):
            self.phones[phone.device] = phone
        return {"paired": bool(result.get("paired")), "error": result.get("error")}

    def op_code(self, device):
        return {"code": one_time_code(self.phones[device])}

    def op_seal(self, passphrase):
        r = self.daemon.post("/api/lock/set", {"secret": passphrase})
        if r.status != 200:
            raise AssertionError("lock/set answered %d %r" % (r.status, r.body))
        return r.json()

    def op_velmod_open(self):
        # `velmod open` opens the page in the first browser it finds on PATH, else
        # through xdg-open: a stand-in for both records the address it was given instead.
        folder = tempfile.mkdtemp(prefix="velmod-open-")
        record = os.path.join(folder, "opened")
        stand_in = os.path.join(folder, "chromium")
        with open(stand_in, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$@" > "%s.tmp" && mv "%s.tmp" "%s"\n' % (record, record, record))
        os.chmod(stand_in, 0o755)
        os.symlink(stand_in, os.path.join(folder, "xdg-open"))
        env = dict(self.daemon.env)
        env["PATH"] = folder + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")
        try:
            done = subprocess.run([program(), "open"], env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
            if not wait(lambda: os.path.exists(record), 10):
                raise AssertionError("velmod open opened nothing (exit %d): %r" % (done.returncode, done.stderr))
            with open(record) as f:
                args = f.read().split("\n")
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        url = next(a[len("--app="):] if a.startswith("--app=") else a for a in args if a)
        return {"url": url, "printed": done.stdout.decode(), "code": done.returncode}

    def op_release(self, version, build, other_key=False):
        if self.site is None:
            folder = tempfile.mkdtemp(prefix="velmod-site-")
            server = release_server.make_server(folder)
            threading.Thread(target=server.serve_forever, daemon=True).start()
            self.site = (folder, server)
        folder, server = self.site
        for name, text in (("latest", version + "\n"), ("latest.build", str(build) + "\n"),
                           ("install.ps1", INSTALL_SCRIPT)):
            with open(os.path.join(folder, name), "w", newline="") as f:
                f.write(text)
        release_server.release(folder, RELEASE_KEY, [], other_key)
        base = "http://127.0.0.1:%d/{file}" % server.server_address[1]
        with open(self.daemon.path("install.conf"), "w") as f:
            f.write("# written by the installer\nbase_url=%s\n" % base)
        return {"base": base}

    def op_write(self, name, text):
        with open(self.daemon.path(name), "w") as f:
            f.write(text)
        return {}

    def op_remove(self, name):
        os.remove(self.daemon.path(name))
        return {}

    def close(self):
        if self.site is not None:
            self.site[1].shutdown()
            self.site[1].server_close()
            shutil.rmtree(self.site[0], ignore_errors=True)
            self.site = None
        for live in self.live.values():
            live.close()
        self.live = {}
        if self.daemon is not None:
            try:
                self.daemon.stop(10)
            except Exception:
                pass
            self.daemon.close()


def main():
    stage = Stage()
    try:
        for line in sys.stdin:
            if not line.strip():
                continue
            msg = json.loads(line)
            op = msg.pop("op")
            try:
                answer = getattr(stage, "op_" + op)(**msg)
                answer["ok"] = True
            except Exception as e:
                answer = {"error": "%s: %s" % (type(e).__name__, e), "trace": traceback.format_exc()}
            sys.stdout.write(json.dumps(answer) + "\n")
            sys.stdout.flush()
    finally:
        stage.close()


if __name__ == "__main__":
    main()
