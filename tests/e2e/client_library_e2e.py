"""The mailbox's HTTPS client library (libcurl) is mapped only once Plus is set up: a
daemon with a live phone and no mailbox never loads it; with the mailbox set and the phone
away, the away worker loads it and its requests reach the mailbox stand-in
(plus/tests/mailbox_standin.py) over HTTPS, trusting the test CA through SSL_CERT_FILE.

Run by CTest with VELMOD_BIN set: /usr/bin/python3 client_library_e2e.py
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

from phone import Phone, up
from velmod_daemon import Daemon, wait

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, "..", "..", "plus", "tests", "mailbox_standin.py")
TOKEN = "tok-e2e"


def make_test_ca(folder):
    """A CA and a server certificate for 127.0.0.1 signed by it: (ca, cert, key) paths."""
    ca, cert, key = (os.path.join(folder, n) for n in ("ca.pem", "server.pem", "server.key"))
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for cmd in (
        ["req", "-x509", *ec, "-keyout", os.path.join(folder, "ca.key"), "-out", ca, "-days", "2",
         "-subj", "/CN=velmo-test-ca"],
        ["req", *ec, "-keyout", key, "-out", os.path.join(folder, "server.csr"), "-subj", "/CN=127.0.0.1"],
        ["x509", "-req", "-in", os.path.join(folder, "server.csr"), "-CA", ca, "-CAkey",
         os.path.join(folder, "ca.key"), "-CAcreateserial", "-out", cert, "-days", "2", "-extfile",
         os.path.join(folder, "ext.cnf")],
    ):
        subprocess.run(["openssl", *cmd], check=True, capture_output=True)
    return ca, cert, key


def mapped_client_library(pid):
    """The libcurl files the process maps."""
    with open("/proc/%d/maps" % pid) as f:
        return sorted({line.split()[-1] for line in f if "/libcurl" in line})


class ClientLibrary(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="velmod-e2e-curl-")
        self.d = Daemon()
        self.standin = None

    def tearDown(self):
        try:
            if self.d.proc and self.d.proc.poll() is None:
                self.assertEqual(self.d.stop(), 0)
        finally:
            self.d.close()
            if self.standin:
                self.standin.stdin.close()
                self.standin.wait(30)
            self.tmp.cleanup()

    def ask_standin(self, request):
        self.standin.stdin.write(json.dumps(request) + "\n")
        self.standin.stdin.flush()
        return json.loads(self.standin.stdout.readline())

    def test_loaded_only_once_plus_is_set_up(self):
        # Without Plus: paired, the first copy done, live.
        self.d.start()
        phone = Phone(name="Idle phone")
        self.d.pair(phone)
        session = phone.connect(self.d.phone_port)
        session.open(plan={"epoch": "e1", "snap": "s0", "total": 2, "todo": 2})
        session.send_batch([up(1, "+15550001", "one"), up(2, "+15550002", "two")], log=1, snap="done",
                           compressed=True)
        session.recv_kind("Ack")
        session.send({"t": "Caught"})
        self.assertTrue(wait(lambda: self.d.state()["phones"][0]["state"] == "live"))
        self.assertEqual(mapped_client_library(self.d.proc.pid), [])
        session.close()
        self.assertEqual(self.d.stop(), 0)

        # Plus set up: the phone is away, so the away worker polls the mailbox.
        ca, cert, key = make_test_ca(self.tmp.name)
        self.standin = subprocess.Popen(
            [sys.executable, STANDIN, cert, key, "00" * 32, TOKEN], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, text=True)
        port = self.standin.stdout.readline().strip()
        with open(self.d.path("config"), "a") as f:
            f.write("mailbox=https://127.0.0.1:%s/\nmailbox_token=%s\n" % (port, TOKEN))
        self.d.env["SSL_CERT_FILE"] = ca
        self.d.env.pop("SSL_CERT_DIR", None)
        self.d.start()
        # The stand-in knows another signing key: the presign is refused after the TLS
        # handshake and the token check, and the worker says so.
        self.assertIsNotNone(self.d.wait_for_line(r"velmod: away poll: "), "\n".join(self.d.lines))
        stats = self.ask_standin({"op": "stats"})
        self.assertGreaterEqual(stats["handshakes"], 1)
        self.assertIn(TOKEN, stats["tokens"])
        mapped = mapped_client_library(self.d.proc.pid)
        self.assertEqual([os.path.basename(p).startswith("libcurl.so.4") for p in mapped], [True], mapped)


if __name__ == "__main__":
    unittest.main()
