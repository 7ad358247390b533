"""`velmod run` end to end: a real daemon process on a temporary data folder.

Run by CTest with VELMOD_BIN set to the program: /usr/bin/python3 daemon_e2e.py
"""

import hashlib
import hmac
import json
import os
import socket
import stat
import tempfile
import unittest

from velmod_daemon import Daemon, free_port, parse_response, raw_request

FULL_STATE_KEYS = {
    "version", "build", "update_checked_ms", "update_why", "update_outcome", "update_published", "name", "port",
    "v", "now", "phones", "lan", "pairing", "unread", "locked", "protected", "mfa", "update", "store_trouble", "proof",
}


def compact_sorted(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class Run(unittest.TestCase):
    def test_ready_files_state_and_quit(self):
        with Daemon() as d:
            d.start()
            self.assertEqual(d.ready.group(0), "velmod 1.14.0 ready: phone port %d, page http://127.0.0.1:%d"
                             % (d.phone_port, d.web_port))

            token = d.read("web.token")
            self.assertRegex(token, r"^[0-9a-f]{64}\n$")
            self.assertEqual(mode(d.path("web.token")), 0o600)
            self.assertRegex(d.read("identity.key"), r"^velmod-key-1 [0-9a-f]{64} [0-9a-f]{64}\n$")
            self.assertEqual(mode(d.path("identity.key")), 0o600)
            self.assertEqual(d.read("daemon.pid"), "%d\n" % d.proc.pid)

            r = d.get("/api/state")
            self.assertEqual(r.status, 200)
            self.assertEqual(r.header("Content-Type"), "application/json; charset=utf-8")
            state = r.json()
            self.assertEqual(set(state), FULL_STATE_KEYS)
            self.assertEqual(r.body, compact_sorted(state))  # every object's keys sorted, compact
            self.assertEqual(state["version"], "1.14.0")
            self.assertEqual(state["port"], d.phone_port)
            self.assertEqual(state["lan"], ["127.0.0.1:%d" % d.phone_port])
            self.assertEqual(state["pairing"], {"kind": "idle"})
            # The key of the daemon's proof to its pages, and the proof it answers without the key.
            proof_key = hmac.new(token.strip().encode(), b"velmod page proof", hashlib.sha256).digest()
            self.assertEqual(state["proof"], proof_key.hex())
            nonce = "0123456789abcdef0123456789abcdef"
            r = d.get("/api/hello?n=" + nonce, key=False)
            self.assertEqual(r.json(), {"proof": hmac.new(proof_key, ("%s:%d" % (nonce, d.web_port)).encode(),
                                                          hashlib.sha256).hexdigest()})

            r = d.get("/api/state", key=False)
            self.assertEqual(r.status, 401)
            self.assertEqual(r.body, b'{"error":"missing or wrong key"}')

            r = d.post("/api/quit", {})
            self.assertEqual((r.status, r.body), (200, b'{"ok":true}'))
            self.assertEqual(d.wait(), 0)
            self.assertFalse(os.path.exists(d.path("daemon.pid")))
            # The same data folder starts again with the same keys.
            d.start()
            self.assertEqual(d.read("web.token"), token)
            self.assertEqual(d.stop(), 0)

    def test_ports_the_system_chooses(self):
        # Port 0 lets the system pick: the ready line and the state name the ports it holds.
        with Daemon(config={"port": "0", "web_port": "0"}) as d:
            d.start()
            d.phone_port, d.web_port = int(d.ready.group(2)), int(d.ready.group(3))
            self.assertNotIn(0, (d.phone_port, d.web_port))
            state = d.get("/api/state").json()
            self.assertEqual((state["port"], state["lan"]), (d.phone_port, ["127.0.0.1:%d" % d.phone_port]))
            socket.create_connection(("127.0.0.1", d.phone_port), timeout=5).close()
            self.assertEqual(d.stop(), 0)

    def test_the_page_through_its_key(self):
        with Daemon() as d:
            d.start()
            raw = raw_request(d.web_port, ("GET /?t=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                                           % (d.token, d.web_port)).encode())
            r = parse_response(raw)
            self.assertEqual(r.status, 302)
            self.assertEqual(r.header("Location"), "/")
            self.assertEqual(r.header("Set-Cookie"),
                             "velmod=%s; HttpOnly; SameSite=Strict; Path=/; Max-Age=31536000" % d.token)
            r = d.get("/", key=False)
            self.assertEqual(r.status, 200)
            self.assertIn(b"velmod open", r.body)  # the page asking for the key
            self.assertEqual(d.stop(), 0)

    def test_second_daemon_on_the_same_folder(self):
        # On the same ports or on others: the folder's lock stops it before it touches anything.
        for ports in ({}, {"VELMOD_PORT": str(free_port()), "VELMOD_WEB_PORT": str(free_port())}):
            with Daemon() as first:
                first.start()
                before = {n: first.read(n, "rb") for n in ("web.token", "identity.key", "daemon.pid", "daemon.lock")}
                stamps = {n: os.stat(first.path(n)).st_mtime_ns for n in before}
                db_stamp = os.stat(first.path("replica.db")).st_mtime_ns

                second = Daemon(home=first.home, env=ports)
                second.web_port = int(ports.get("VELMOD_WEB_PORT", first.web_port))
                second.start(wait_ready=False)
                self.assertEqual(second.wait(), 2, ports)
                self.assertEqual(second.lines, ["velmod is already running on this data folder (pid %d)"
                                                % first.proc.pid], ports)
                for n, content in before.items():
                    self.assertEqual(first.read(n, "rb"), content, n)
                    self.assertEqual(os.stat(first.path(n)).st_mtime_ns, stamps[n], n)
                self.assertEqual(os.stat(first.path("replica.db")).st_mtime_ns, db_stamp)
                self.assertEqual(first.get("/api/state").status, 200)
                self.assertEqual(first.stop(), 0)

                # The lock goes with the daemon: the folder takes a new one.
                second.start()
                self.assertEqual(second.stop(), 0)


class Programs(unittest.TestCase):
    def test_velmodw_is_the_same_program(self):
        import subprocess
        from velmod_daemon import program
        for name in ("velmod", "velmodw"):
            path = os.path.join(os.path.dirname(program()), name)
            out = subprocess.run([path, "version"], capture_output=True, text=True, timeout=30)
            self.assertEqual((out.returncode, out.stdout), (0, "velmod 1.14.0\n"), name)
            out = subprocess.run([path, "Help"], capture_output=True, text=True, timeout=30)
            self.assertEqual(out.returncode, 64, name)


class ExitCodes(unittest.TestCase):
    def test_data_folder_cannot_be_made(self):
        with tempfile.NamedTemporaryFile() as f:
            d = Daemon(home=os.path.join(f.name, "home"))
            d.start(wait_ready=False)
            self.assertEqual(d.wait(), 1)
            self.assertEqual(d.lines, ["velmod: cannot write to the data folder %s: Not a directory" % d.home])

    def test_damaged_identity_key(self):
        with Daemon() as d:
            d.write_config()
            with open(d.path("identity.key"), "w") as f:
                f.write("velmod-key-1 abc\n")
            d.start(wait_ready=False)
            self.assertEqual(d.wait(), 1)
            self.assertEqual(d.lines, ["velmod: %s is damaged; move it aside to start fresh (this unlinks your phones)"
                                       % os.path.join(d.home, "identity.key")])
            self.assertEqual(d.read("identity.key"), "velmod-key-1 abc\n")

    def test_page_port_taken(self):
        with socket.socket() as taken, Daemon() as d:
            taken.bind(("127.0.0.1", d.web_port))
            taken.listen()
            d.start(wait_ready=False)
            self.assertEqual(d.wait(), 2)
            self.assertEqual(d.lines, ["velmod: already running, or port %d is taken (Address already in use)"
                                       % d.web_port])

    def test_phone_port_taken(self):
        with socket.socket() as taken, Daemon() as d:
            taken.bind(("127.0.0.1", d.phone_port))
            taken.listen()
            d.start(wait_ready=False)
            self.assertEqual(d.wait(), 3)
            self.assertEqual(d.lines, ["velmod: cannot listen on 127.0.0.1:%d for the phone: Address already in use"
                                       % d.phone_port])
            self.assertFalse(os.path.exists(d.path("daemon.pid")))

    def test_phone_bind_address_unusable(self):
        # The address as the config file holds it, escaped as outside text: one line, with no
        # line end, control or direction control of its own.
        cases = [("not-an-address", "not-an-address"),
                 ("a\x1b[2J\rvelmod: ready\u2028b\u0085c\u2029d\u202ee\u061cf\\",
                  "a\\u{1b}[2J\\rvelmod: ready\\u{2028}b\\u{85}c\\u{2029}d\\u{202e}e\\u{61c}f\\\\")]
        for bind, shown in cases:
            with self.subTest(bind=bind), Daemon(config={"bind": bind}) as d:
                with open(d.path("config"), "wb") as f:
                    f.write("".join("%s=%s\n" % kv for kv in d.config.items()).encode("utf-8"))
                d.start(wait_ready=False)
                self.assertEqual(d.wait(), 3)
                self.assertEqual(d.lines, ["velmod: cannot listen on %s:%d for the phone: Invalid argument"
                                           % (shown, d.phone_port)])


if __name__ == "__main__":
    unittest.main(verbosity=2)
