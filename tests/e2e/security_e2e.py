"""The page-security features of a real `velmod run`: the sealed identity key across a
restart, the page lock with its unlock QR code, the phone-code check, uploads, the
cross-site check's X-Velmod header and the long polls of several pages.

Groups by concern, each a CTest test of its own (the key derivations of the seal take
seconds each under the sanitizers): Seal, Reseal, PageLock, PhoneCode and Requests.
Run by CTest with VELMOD_BIN set to the program: /usr/bin/python3 security_e2e.py GROUP
"""

import os
import re
import shutil
import sqlite3
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from phone import Phone
from velmod_daemon import Daemon, parse_response, raw_request, wait

NOT_RIGHT = "That is not right. Try your passphrase, or the recovery code."
SEALED_LINE = "velmod: the key is sealed; open the page and enter the passphrase to start talking to your phone"


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def decode_qr(svg):
    """The text of a QR code drawn as SVG, read by zbarimg after rsvg-convert."""
    work = tempfile.mkdtemp(prefix="velmod-qr-")
    try:
        with open(os.path.join(work, "code.svg"), "wb") as f:
            f.write(svg)
        png = os.path.join(work, "code.png")
        subprocess.run(["rsvg-convert", "-w", "400", "-h", "400", "-o", png, os.path.join(work, "code.svg")],
                       check=True)
        out = subprocess.run(["zbarimg", "--quiet", "--raw", png], check=True, capture_output=True)
        return out.stdout.decode("utf-8").rstrip("\n")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def wrong_until_wait(d, path, body, **kw):
    """Posts a wrong answer until the back-off answers (at most 8 times): the texts of the
    403 answers, the back-off's as "wait". How many come before the wait depends on how
    long each try took."""
    answers = []
    while len(answers) < 8 and answers[-1:] != ["wait"]:
        r = d.post(path, body, **kw)
        if r.status != 403:
            raise AssertionError("a wrong answer got %r" % r)
        text = r.json()["error"]
        answers.append("wait" if text.startswith("Too many tries. Wait ") else text)
    return answers


def after_the_wait(d, path, body, **kw):
    """POST the body once the back-off is over: the answer. The back-off is the time the
    daemon names in its answer ("Wait N seconds", N rounded down), so each refused try
    waits that long and asks again."""
    for _ in range(10):
        r = d.post(path, body, **kw)
        m = re.match(r"^Too many tries\. Wait (\d+) seconds\.$", r.json().get("error", ""))
        if not m:
            return r
        time.sleep(int(m.group(1)))
    return r


def handled(session):
    """Returns once the computer has handled every message the session sent so far: it
    answers a Ping after the messages before it."""
    session.send({"t": "Ping"})
    session.recv_kind("Pong")


def go_live(d, phone):
    """A session of the phone that reaches the live state; the session."""
    session = phone.connect(d.phone_port)
    session.open()
    session.send({"t": "Caught"})
    if not wait(lambda: d.state()["phones"][0]["state"] == "live"):
        raise AssertionError("the phone did not go live: %r" % d.state()["phones"])
    return session


class Seal(unittest.TestCase):
    """The identity key sealed under a passphrase: across restarts, and a phone after the
    unlock."""

    def test_seal_restart_unlock(self):
        with Daemon() as d:
            d.start()
            key_line = d.read("identity.key")
            r = d.post("/api/lock/set", {"secret": "short"})
            self.assertEqual(r.status, 400)
            r = d.post("/api/lock/set", {"secret": "correct horse"})
            self.assertEqual(r.status, 200, r.body)
            recovery = r.json()["recovery"]
            self.assertRegex(recovery, r"^[0-9a-f]{4}(-[0-9a-f]{4}){5}$")
            self.assertEqual(set(r.json()), {"ok", "recovery"})
            self.assertFalse(os.path.exists(d.path("identity.key")))
            self.assertEqual(mode(d.path("identity.lock")), 0o600)
            self.assertRegex(d.read("identity.lock"),
                             r"^velmod-lock-1 [0-9a-f]{64}( [0-9a-f]{32} [0-9a-f]{24} [0-9a-f]{96}){2}\n$")
            self.assertTrue(d.get("/api/state").json()["protected"])
            self.assertEqual(d.stop(), 0)

            # Sealed: the sealed line before the ready line, and the sealed gates.
            d.start()
            self.assertIn(SEALED_LINE, d.lines)
            self.assertLess(d.lines.index(SEALED_LINE), d.lines.index(d.ready.group(0)))
            state = d.get("/api/state").json()
            self.assertTrue(state["locked"])
            self.assertTrue(state["protected"])
            for method, path in (("GET", "/api/deadman"), ("POST", "/api/uilock/lock"), ("POST", "/api/lock/remove"),
                                 ("GET", "/api/uilock/qr.svg")):
                r = d.request(method, path, {} if method == "POST" else None)
                self.assertEqual((r.status, r.json()), (423, {"error": "locked"}), path)
            r = d.post("/api/upload?name=a.txt", b"hello")
            self.assertEqual((r.status, r.json()), (423, {"error": "unlock first"}))

            # Wrong answers: three are answered without a wait, then the wait comes (how
            # soon depends on how long the key derivations took).
            answers = wrong_until_wait(d, "/api/unlock", {"secret": "Correct horse"})
            self.assertGreaterEqual(len(answers), 4)
            self.assertEqual(answers, [NOT_RIGHT] * (len(answers) - 1) + ["wait"])

            # The recovery code as a person types it, once the wait is over.
            typed = recovery.upper().replace("-", " ")
            r = after_the_wait(d, "/api/unlock", {"secret": typed})
            self.assertEqual((r.status, r.json()), (200, {"ok": True}))
            self.assertFalse(d.get("/api/state").json()["locked"])
            self.assertEqual(d.get("/api/deadman").json(), {"days": 0})
            self.assertEqual(d.post("/api/unlock", {"secret": "anything"}).json(), {"ok": True})

            # Removing the seal asks for the secret again.
            r = d.post("/api/lock/remove", {})
            self.assertEqual((r.status, r.json()), (403, {"error": NOT_RIGHT}))
            r = d.post("/api/lock/remove", {"secret": "correct horse"})
            self.assertEqual((r.status, r.json()), (200, {"ok": True}))
            self.assertEqual(d.read("identity.key"), key_line)
            self.assertFalse(os.path.exists(d.path("identity.lock")))
            self.assertEqual(d.stop(), 0)

            d.start()
            self.assertNotIn(SEALED_LINE, d.lines)
            self.assertEqual(d.stop(), 0)

    def test_phone_reconnects_after_unlock(self):
        with Daemon() as d:
            d.start()
            phone = Phone(name="Sealed phone")
            d.pair(phone)
            recovery = d.post("/api/lock/set", {"secret": "correct horse"}).json()["recovery"]
            self.assertEqual(d.stop(), 0)

            d.start()
            self.assertIn(SEALED_LINE, d.lines)
            self.assertEqual(d.post("/api/unlock", {"secret": recovery.upper().replace("-", " ")}).json(),
                             {"ok": True})
            session = go_live(d, phone)
            self.assertEqual(d.state()["phones"][0]["id"], phone.device)
            session.close()
            self.assertEqual(d.stop(), 0)


class Reseal(unittest.TestCase):
    """A new seal over an old one."""

    def test_a_new_seal_needs_the_old_secret(self):
        with Daemon() as d:
            d.start()
            self.assertEqual(d.post("/api/lock/set", {"secret": "correct horse"}).status, 200)
            line = d.read("identity.lock")

            # The walk-around: seal again under a passphrase of one's own, then remove the
            # seal with it. Refused at the first step, and the seal stays.
            r = d.post("/api/lock/set", {"secret": "battery staple"})
            self.assertEqual((r.status, r.json()), (403, {"error": NOT_RIGHT}))
            r = d.post("/api/lock/remove", {"secret": "battery staple"})
            self.assertEqual((r.status, r.json()), (403, {"error": NOT_RIGHT}))
            self.assertEqual(d.read("identity.lock"), line)
            self.assertFalse(os.path.exists(d.path("identity.key")))

            # With the current passphrase in "old" the seal is replaced.
            r = d.post("/api/lock/set", {"secret": "battery staple", "old": "correct horse"})
            self.assertEqual(r.status, 200, r.body)
            self.assertEqual(set(r.json()), {"ok", "recovery"})
            self.assertNotEqual(d.read("identity.lock"), line)
            self.assertEqual(d.stop(), 0)

            d.start()
            self.assertIn(SEALED_LINE, d.lines)
            self.assertEqual(d.post("/api/unlock", {"secret": "correct horse"}).json(), {"error": NOT_RIGHT})
            self.assertEqual(d.post("/api/unlock", {"secret": "battery staple"}).json(), {"ok": True})
            self.assertEqual(d.stop(), 0)


class PageLock(unittest.TestCase):
    """The page lock: its PIN, its gates and the unlock QR code a phone redeems."""

    def test_pin_gates_and_qr(self):
        with Daemon() as d:
            d.start()
            r = d.post("/api/uilock/lock", {})
            self.assertEqual(r.status, 409)
            self.assertEqual(r.json(), {"error": "Set a PIN first (or link a phone), so there is a way back in."})
            r = d.post("/api/uilock/config", {"pin": "2468", "idle_min": 5})
            self.assertEqual(r.json(), {"ok": True, "has_pin": True, "idle_min": 5})
            self.assertEqual(mode(d.path("uilock.pin")), 0o600)
            self.assertEqual(d.read("uilock.cfg"), "5")

            # The unlock QR code reads back as its text.
            r = d.get("/api/uilock/qr.svg")
            self.assertEqual(r.status, 200)
            self.assertEqual(r.header("Content-Type"), "image/svg+xml")
            device = d.read("identity.key").split()[2][:16]
            self.assertRegex(decode_qr(r.body), r"^velmounlock:1:%s:[0-9a-f]{32}$" % device)

            self.assertEqual(d.post("/api/uilock/lock", {}).json(), {"ok": True})
            # The gate rows while locked.
            self.assertEqual(d.get("/api/state").json()["uilocked"], True)
            for method, path in (("GET", "/api/deadman"), ("POST", "/api/lock/set"), ("POST", "/api/mfa/set"),
                                 ("POST", "/api/uilock/config"), ("POST", "/api/unlock"), ("GET", "/api/nothing")):
                r = d.request(method, path, {} if method == "POST" else None)
                self.assertEqual((r.status, r.json()), (423, {"error": "uilocked"}), path)
            r = d.post("/api/upload?name=a.txt", b"hello")
            self.assertEqual((r.status, r.json()), (423, {"error": "uilocked"}))
            self.assertFalse(os.path.exists(d.path("outbox")))
            self.assertEqual(d.get("/api/uilock/state").json(),
                             {"locked": True, "has_pin": True, "idle_min": 5, "wait": 0, "phone": False})
            self.assertEqual(d.get("/api/uilock/qr.svg").status, 200)
            r = d.post("/api/uilock/unlock", {"pin": "1357"})
            self.assertEqual((r.status, r.json()), (403, {"error": "That PIN is not right.", "wait": 0}))
            r = d.post("/api/uilock/unlock", {"pin": "2468"})
            self.assertEqual((r.status, r.json()), (200, {"ok": True}))
            self.assertEqual(d.get("/api/deadman").json(), {"days": 0})
            self.assertEqual(d.stop(), 0)

    def test_pushed_unlock_needs_the_fresh_nonce(self):
        with Daemon() as d:
            d.start()
            phone = Phone(name="Scanner")
            d.pair(phone)
            session = go_live(d, phone)
            device = phone.server_key[:8].hex()

            stale = decode_qr(d.get("/api/uilock/qr.svg").body)
            fresh = decode_qr(d.get("/api/uilock/qr.svg").body)
            self.assertRegex(fresh, r"^velmounlock:1:%s:[0-9a-f]{32}$" % device)
            self.assertNotEqual(stale, fresh)
            # No PIN, but a linked phone is a way back in.
            self.assertEqual(d.post("/api/uilock/lock", {}).json(), {"ok": True})

            session.send({"t": "Push", "kind": "unlock", "data": stale.split(":")[3]})
            handled(session)
            self.assertTrue(d.get("/api/uilock/state").json()["locked"])
            self.assertEqual(d.get("/api/deadman").json(), {"error": "uilocked"})

            session.send({"t": "Push", "kind": "unlock", "data": fresh.split(":")[3]})
            self.assertTrue(wait(lambda: not d.get("/api/uilock/state").json()["locked"]))
            self.assertEqual(d.get("/api/deadman").json(), {"days": 0})
            # A nonce opens the page once.
            self.assertEqual(d.post("/api/uilock/lock", {}).json(), {"ok": True})
            session.send({"t": "Push", "kind": "unlock", "data": fresh.split(":")[3]})
            handled(session)
            self.assertTrue(d.get("/api/uilock/state").json()["locked"])
            session.close()
            self.assertEqual(d.stop(), 0)


class PhoneCode(unittest.TestCase):
    """The phone-code check a browser owes once it is on."""

    def test_marker_and_key_header(self):
        with Daemon() as d:
            d.start()
            r = d.post("/api/mfa/set", {"on": True})
            self.assertEqual((r.status, r.json()), (400, {"error": "Link a phone first: the code comes from your phone."}))
            self.assertFalse(os.path.exists(d.path("mfa.on")))

            # With the marker present and a phone linked a browser owes the code; the
            # command line's X-Token passes.
            phone = Phone(name="Code phone")
            d.pair(phone)
            with open(d.path("mfa.on"), "w") as f:
                f.write("on\n")
            cookie = {"Cookie": "velmod=" + d.token}
            r = d.get("/api/deadman", key=False, headers=cookie)
            self.assertEqual((r.status, r.json()), (401, {"error": "mfa"}))
            r = d.post("/api/upload?name=a.txt", b"hello", key=False, headers=cookie)
            self.assertEqual((r.status, r.json()), (401, {"error": "enter the phone code first"}))
            self.assertEqual(d.get("/api/deadman").json(), {"days": 0})
            wrong = "000000" if phone.code() != "000000" else "111111"
            r = d.post("/api/mfa/verify", {"code": wrong}, key=False, headers=cookie)
            self.assertEqual(r.status, 403)
            self.assertTrue(r.json()["error"].startswith("That code is not right."))

            self.assertEqual(d.post("/api/mfa/set", {"on": False}).json(), {"ok": True})
            self.assertFalse(os.path.exists(d.path("mfa.on")))
            self.assertEqual(d.get("/api/deadman", key=False, headers=cookie).status, 200)
            self.assertEqual(d.stop(), 0)

    def test_restart_with_the_check_on_and_no_phone(self):
        with Daemon() as d:
            d.start()
            phone = Phone(name="Last phone")
            d.pair(phone)
            browser = {"Cookie": "velmod=" + d.token, "Origin": "http://127.0.0.1:%d" % d.web_port}
            r = d.post("/api/mfa/set", {"on": True}, key=False, headers=browser)
            self.assertEqual(r.status, 200)
            verified = dict(browser, Cookie=browser["Cookie"] + "; " + r.header("Set-Cookie").split(";")[0])
            r = d.post("/api/unlink", {"device": phone.device}, key=False, headers=verified)
            self.assertEqual((r.status, r.json()), (200, {"ok": True}))
            self.assertEqual(d.stop(), 0)

            # A new run: no session is verified, and no phone could show a code. The page
            # is not held back: its state, its settings and linking a phone are reachable.
            d.start()
            r = d.get("/", key=False, headers=browser)
            self.assertEqual(r.status, 200)
            self.assertIn(b"app.js", r.body)
            state = d.get("/api/state", key=False, headers=browser).json()
            self.assertNotIn("mfa_required", state)
            self.assertEqual((state["mfa"], state["phones"]), (True, []))
            self.assertEqual(d.get("/api/deadman", key=False, headers=browser).json(), {"days": 0})
            r = d.post("/api/pair/start", {}, key=False, headers=browser)
            self.assertEqual(r.status, 200, r.body)
            self.assertEqual(r.json()["kind"], "waiting")
            self.assertEqual(d.post("/api/pair/cancel", {}, key=False, headers=browser).status, 200)

            # The setting stayed: once a phone is linked again the check holds.
            self.assertEqual(d.read("mfa.on"), "on\n")
            d.pair(Phone(name="Next phone"))
            r = d.get("/api/deadman", key=False, headers=browser)
            self.assertEqual((r.status, r.json()), (401, {"error": "mfa"}))
            self.assertTrue(d.get("/api/state", key=False, headers=browser).json()["mfa_required"])
            self.assertEqual(d.stop(), 0)

    def test_phone_code_check(self):
        with Daemon() as d:
            d.start()
            phone = Phone(name="Code phone")
            d.pair(phone)
            browser = {"Cookie": "velmod=" + d.token, "Origin": "http://127.0.0.1:%d" % d.web_port}

            r = d.post("/api/mfa/set", {"on": True}, key=False, headers=browser)
            self.assertEqual((r.status, r.json()), (200, {"ok": True}))
            cookie = r.header("Set-Cookie")
            self.assertRegex(cookie, r"^velmod_s=[0-9a-f]{48}; HttpOnly; SameSite=Strict; Path=/; Max-Age=31536000$")
            self.assertEqual(d.read("mfa.on"), "on\n")
            self.assertEqual(mode(d.path("mfa.on")), 0o600)
            verified = dict(browser, Cookie=browser["Cookie"] + "; " + cookie.split(";")[0])
            self.assertEqual(d.get("/api/deadman", key=False, headers=verified).json(), {"days": 0})

            # Another browser owes the code; the command line's X-Token does not.
            r = d.get("/api/deadman", key=False, headers=browser)
            self.assertEqual((r.status, r.json()), (401, {"error": "mfa"}))
            self.assertEqual(d.get("/api/deadman").json(), {"days": 0})
            self.assertTrue(d.get("/api/state", key=False, headers=browser).json()["mfa_required"])

            right = phone.code()
            wrong = "000000" if right != "000000" else "111111"
            answers = wrong_until_wait(d, "/api/mfa/verify", {"code": wrong}, key=False, headers=browser)
            self.assertGreaterEqual(len(answers), 4)
            self.assertEqual(answers[-1], "wait")
            self.assertTrue(all(a.startswith("That code is not right.") for a in answers[:-1]), answers)

            r = after_the_wait(d, "/api/mfa/verify", {"code": phone.code()}, key=False, headers=browser)
            self.assertEqual((r.status, r.json()), (200, {"ok": True}))
            second = r.header("Set-Cookie").split(";")[0]
            self.assertEqual(d.get("/api/deadman", key=False, headers=dict(browser, Cookie=browser["Cookie"] + "; " + second)).json(),
                             {"days": 0})

            # Off: every verified session is forgotten.
            self.assertEqual(d.post("/api/mfa/set", {"on": False}).json(), {"ok": True})
            self.assertFalse(os.path.exists(d.path("mfa.on")))
            self.assertEqual(d.get("/api/deadman", key=False, headers=browser).json(), {"days": 0})
            self.assertEqual(d.stop(), 0)


class Requests(unittest.TestCase):
    """What any request meets: upload limits, the cross-site check and the long polls."""

    LIMIT = 26214400
    SECONDS = 4.0
    PAGES = 5

    def test_limits_and_row(self):
        with Daemon() as d:
            d.start()
            r = d.post("/api/upload?name=big.bin", b"x" * (self.LIMIT + 1))
            self.assertEqual((r.status, r.json()), (413, {"error": "that file is too large to send (25 MB)"}))
            r = d.post("/api/upload?name=exact.bin", b"x" * self.LIMIT)
            self.assertEqual(r.status, 200, r.body)
            self.assertEqual(r.json()["size"], self.LIMIT)

            r = d.post("/api/upload?name=a%2Fb%3Ac.txt&mime=text%2Fplain", b"hello")
            self.assertEqual(r.status, 200)
            answer = r.json()
            self.assertRegex(answer["id"], r"^u[0-9a-f]{20}$")
            self.assertEqual(r.body.decode(), '{"id":"%s","mime":"text/plain","name":"abc.txt","size":5}' % answer["id"])
            stored = os.path.join(d.home, "outbox", answer["id"] + ".bin")
            with open(stored, "rb") as f:
                self.assertEqual(f.read(), b"hello")
            db = sqlite3.connect(d.path("replica.db"))
            try:
                row = db.execute("SELECT name,mime,path,size FROM sync_uploads WHERE id=?", (answer["id"],)).fetchone()
            finally:
                db.close()
            self.assertEqual(row, ("abc.txt", "text/plain", stored, 5))
            self.assertEqual(d.stop(), 0)

    def test_an_empty_x_velmod_counts(self):
        with Daemon() as d:
            d.start()

            def post(lines):
                body = b'{"days": 7}'
                head = ("POST /api/deadman HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Token: %s\r\n%s"
                        "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                        % (d.web_port, d.token, lines, len(body)))
                return parse_response(raw_request(d.web_port, head.encode() + body))

            for lines in ("X-Velmod:\r\n", "X-Velmod: \r\n", "x-velmod:\t\r\n", "X-Velmod: 1\r\n"):
                r = post(lines)
                self.assertEqual((r.status, r.json()), (200, {"days": 7}), lines)
            for lines in ("", "X-Velmod\r\n", "X-Velmo:\r\n"):
                r = post(lines)
                self.assertEqual((r.status, r.json()), (403, {"error": "cross-site request refused"}), lines)
            self.assertEqual(d.stop(), 0)

    def test_five_pages_do_not_spin(self):
        """Five pages polling as the page does: a poll answered with the value it knew is
        made again at once; a failed one (the fifth page's "busy") waits 1.5 s. Four polls
        wait for a change; the fifth page's polls are refused, so it makes a few requests,
        not thousands."""
        with Daemon() as d:
            d.start()
            start_v = d.state()["v"]
            stop = threading.Event()
            counts = [0] * self.PAGES
            refusals = []

            def page(i):
                v = start_v
                while not stop.is_set():
                    r = d.get("/api/poll?v=%d" % v)
                    counts[i] += 1
                    if r.status == 200:
                        v = r.json()["v"]
                    else:
                        refusals.append((r.status, r.json()))
                        stop.wait(1.5)

            pages = [threading.Thread(target=page, args=(i,)) for i in range(self.PAGES)]
            for t in pages:
                t.start()
            time.sleep(self.SECONDS)
            stop.set()
            # A change answers the waiting polls, and every page stops.
            self.assertEqual(d.post("/api/mfa/set", {"on": False}).status, 200)
            for t in pages:
                t.join(30)
                self.assertFalse(t.is_alive())

            # Four pages made one poll each (and the one the change answered); the fifth
            # at most one per 1.5 s.
            self.assertLessEqual(max(counts), self.SECONDS / 1.5 + 3, counts)
            self.assertLessEqual(sum(counts), self.PAGES * 2 + self.SECONDS / 1.5 + 3, counts)
            self.assertGreaterEqual(len(refusals), 1)
            self.assertEqual(set(map(repr, refusals)), {repr((429, {"error": "busy"}))})
            self.assertEqual(d.stop(), 0)


if __name__ == "__main__":
    unittest.main()
