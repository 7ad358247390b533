#!/usr/bin/python3
"""Plus on the real daemon against the relay stand-in (plus/tests/relay_standin.py) and the
independent stand-in phone on it (plus_phone.py): the service settings and enrolment,
linking by QR text, approval and the six-digit code, the lock-out after five wrong codes,
unlinking from either side, driven through the routes and through `velmod plus ...`."""
import json
import os
import subprocess
import unittest

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

from plus_phone import PlusPhone
from velmod_daemon import Daemon, program, wait

HERE = os.path.dirname(os.path.abspath(__file__))
RELAY = os.path.join(HERE, "..", "..", "plus", "tests", "relay_standin.py")


def split_qr(text):
    """The kind, computer key, code and label of a link QR text."""
    assert text.startswith("velmo-plus-link:v2:"), text
    return text[len("velmo-plus-link:v2:"):].split(":", 3)


class Relay:
    def __init__(self, options=None):
        key = X25519PrivateKey.generate()
        self.private_hex = key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                             serialization.NoEncryption()).hex()
        self.public_hex = key.public_key().public_bytes(serialization.Encoding.Raw,
                                                        serialization.PublicFormat.Raw).hex()
        self.proc = subprocess.Popen(["/usr/bin/python3", RELAY, self.private_hex, json.dumps(options or {})],
                                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.port = int(self.proc.stdout.readline())
        self.addr = "127.0.0.1:%d" % self.port

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()
        self.proc.stdout.close()


class PlusTest(unittest.TestCase):
    def setUp(self):
        self.relay = Relay({"check_order": True})
        self.d = Daemon(config={"name": "E2E PC"})
        self.d.start()
        self.phone = None

    def tearDown(self):
        try:
            if self.phone:
                self.phone.close()
            self.assertEqual(self.d.stop(), 0)
        finally:
            self.d.close()
            self.relay.close()

    def velmod(self, *args, input_text=None, timeout=60.0):
        r = subprocess.run([program()] + list(args), env=self.d.env, capture_output=True, timeout=timeout,
                           input=(input_text or "").encode())
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def status(self):
        return self.d.get("/api/plus/status").json()

    def enrol(self):
        code, out, err = self.velmod("plus", "config", self.relay.addr, self.relay.public_hex)
        self.assertEqual((code, err), (0, ""))
        self.assertTrue(out.startswith("service   %s\nsigned in no (velmod plus enrol <number>)\n" % self.relay.addr), out)
        # The stand-in answers SetLabel only after Hello, SimSms, EnrolAlso, Hello.
        code, out, err = self.velmod("plus", "enrol", "+1 555 0100")
        self.assertEqual((code, err), (0, ""))
        self.assertIn('signed in +1 555 0100 as "Computer (E2E PC)"\n', out)
        self.phone = PlusPhone(self.relay.port, self.relay.public_hex)

    def offer(self):
        """Starts a link through the routes; the computer's key and code from the QR text."""
        r = self.d.post("/api/plus/link", {})
        self.assertEqual(r.status, 200)
        self.assertEqual(r.json()["qr"], True)
        qr = self.d.get("/api/plus/qr.txt").json()
        self.assertTrue(qr["terminal"])
        kind, key, code, label = split_qr(qr["text"])
        self.assertEqual((kind, label), ("scan", "Computer (E2E PC)"))
        self.assertEqual(self.d.get("/api/plus/qr.svg").status, 200)
        return key, code

    def approve(self, key, code):
        self.phone.send_text(key, "velmo-plus-link:v2:ok:%s:%s" % (self.phone.public_hex, code))
        self.assertTrue(wait(lambda: self.status()["link"] == "approved"), self.status())

    def test_link_lockout_and_bye_from_the_phone(self):
        self.enrol()
        key, code = self.offer()
        self.approve(key, code)
        self.assertEqual(self.d.get("/api/plus/qr.txt").status, 404)
        right = self.phone.code(key)
        wrong = "000000" if right != "000000" else "111111"
        for _ in range(5):
            r = self.d.post("/api/plus/code", {"code": wrong})
            self.assertEqual(r.status, 403)
            self.assertEqual(r.json()["error"], "That code is not right. Use the six digits shown on your phone; "
                                                "they change every 30 seconds.")
        self.assertGreater(self.status()["locked_s"], 0)
        r = self.d.post("/api/plus/code", {"code": right})
        self.assertEqual(r.status, 403)
        self.assertTrue(r.json()["error"].startswith("Too many tries. Wait "), r.json())

        # A new offer clears the lock-out; the right code links.
        key, code = self.offer()
        self.approve(key, code)
        r = self.d.post("/api/plus/code", {"code": self.phone.code(key)})
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual((r.json()["link"], r.json()["connected"]), ("confirmed", True))
        link = self.d.read("plus.link").split()
        self.assertEqual(link[:2], ["velmod-plus-link-1", self.phone.public_hex])
        self.assertEqual(os.stat(self.d.path("plus.link")).st_mode & 0o777, 0o600)

        # The phone ends the link; the page acknowledges it.
        self.phone.send_text(key, "velmo-plus-link:v2:bye")
        self.assertTrue(wait(lambda: self.status()["link"] == "unlinked_by_phone"), self.status())
        self.assertFalse(os.path.exists(self.d.path("plus.link")))
        code_, out, err = self.velmod("plus", "status")
        self.assertIn("the phone removed the link (velmod plus ack to dismiss)", out)
        code_, out, err = self.velmod("plus", "ack")
        self.assertEqual(code_, 0)
        self.assertEqual(self.status()["link"], "none")

    def test_link_from_the_command_line_and_unlink(self):
        self.enrol()
        proc = subprocess.Popen([program(), "plus", "link"], env=self.d.env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # The phone scans what the command shows: it approves only once the code is out.
        shown = b""
        while b"Waiting for your phone" not in shown:
            line = proc.stdout.readline()
            self.assertTrue(line, "the command ended before it showed the code")
            shown += line
        text = self.d.get("/api/plus/qr.txt").json()["text"]
        _, key, code, _ = split_qr(text)
        self.approve(key, code)
        out, err = proc.communicate(input=(self.phone.code(key) + "\n").encode(), timeout=60)
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn("Approved. Type the 6-digit code your phone shows: Connected to your phone through Plus.\n",
                      (shown + out).decode())

        code_, out, err = self.velmod("plus", "unlink")
        self.assertEqual(code_, 0, err)
        self.assertEqual(self.phone.next_text(timeout=4), "velmo-plus-link:v2:bye")
        self.assertEqual(self.status()["notified"], True)

    def test_unlink_with_the_relay_down(self):
        self.enrol()
        key, code = self.offer()
        self.approve(key, code)
        self.relay.close()
        r = self.d.post("/api/plus/unlink", {})
        self.assertEqual(r.status, 200)
        self.assertEqual((r.json()["notified"], r.json()["link"]), (False, "none"))
        code_, out, err = self.velmod("plus", "status")
        self.assertIn("note      the phone was not told because it was offline", out)


if __name__ == "__main__":
    unittest.main()
