#!/usr/bin/python3
"""End to end on loopback: the stand-in phone (python3-dissononce) against the phone
link's test host. Usage: test_link.py [unittest arguments], with VELMOD_LINKHOST set."""
import json
import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from linkhost import LinkHost  # noqa: E402
from phone import LinkClosed, Phone, up  # noqa: E402


class HostTest(unittest.TestCase):
    def setUp(self):
        self.host = LinkHost.start()

    def tearDown(self):
        self.assertEqual(self.host.close(), 0, "the host did not end cleanly")

    def refused(self, fn):
        """True when the computer ended the connection instead of answering."""
        try:
            fn()
        except (LinkClosed, ConnectionResetError, BrokenPipeError, socket.timeout):
            return True
        return False


class Flow(HostTest):
    def test_pair_reconnect_sync_send_unlink(self):
        host = self.host
        phone = Phone(name="Ann's phone")
        code = host.pair(phone)
        self.assertRegex(code, r"^\d{6}$")
        peer = host.peers()[phone.device]
        self.assertEqual(peer["name"], "Ann's phone")
        self.assertEqual(peer["public_key"], phone.public_key.hex())
        self.assertTrue(peer["has_session_key"])
        self.assertIsNotNone(phone.session_key)

        # Mode Q with the session key.
        session = phone.connect(host.port)
        have = session.open(plan={"epoch": "e1", "snap": "s0", "total": 5, "todo": 5})
        self.assertEqual(have, {"t": "Have", "epoch": "", "snap": "", "log": 0})
        self.assertEqual(host.phase(phone.device), "syncing")
        session.send_batch([up(1, "+15550001", "plain one"), up(2, "+15550002", "plain two")], log=1)
        self.assertEqual(session.recv_kind("Ack")["log"], 1)
        session.send_batch([up(3, "+15550003", "zipped \u00e9"), up(4, "+15550001", "zipped two", out=True),
                            up(5, "+15550004", "zipped three")], log=2, snap="s1", compressed=True)
        self.assertEqual(session.recv_kind("Ack")["log"], 2)
        session.send({"t": "Caught"})
        self.assertTrue(host.wait(lambda: host.phase(phone.device) == "live"))
        bodies = sorted(r[0] for r in host.query("SELECT body FROM messages"))
        self.assertEqual(bodies, ["plain one", "plain two", "zipped three", "zipped two", "zipped \u00e9"])
        self.assertEqual(host.query("SELECT v FROM settings WHERE k='sync_log:%s'" % phone.device), [["2"]])

        # A message queued on the computer, with a file, reaches the phone.
        path = os.path.join(host.home, "photo.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(50000))
        sent = host.call("send", device=phone.device, to=["+15550001"], body="from the computer", files=[path])
        puts = []
        cmd = session.recv_kind("Cmd", seen=puts)
        puts = [m for m in puts if m["t"] == "Put"]
        self.assertEqual([p["off"] for p in puts], [0, 24000, 48000])
        self.assertEqual(puts[0]["name"], "photo.bin")
        self.assertEqual(cmd["id"], sent["cmd"])
        self.assertEqual(cmd["body"], "from the computer")
        self.assertEqual(cmd["files"], sent["files"])
        session.send(session.answer(cmd))
        self.assertTrue(host.wait(lambda: host.query(
            "SELECT state FROM sync_commands WHERE id='%s'" % sent["cmd"]) == [["accepted"]]))

        # Unlinked from the computer: the phone is told and forgotten with what came from it.
        host.call("unlink", device=phone.device)
        self.assertFalse(host.peers())
        self.assertEqual(host.query("SELECT body FROM messages"), [["from the computer"]])
        self.assertTrue(session.conn.closed_by_peer())
        session.close()

    def test_mode_s_for_a_phone_without_resume(self):
        phone = Phone(caps=15)
        self.host.pair(phone)
        self.assertFalse(self.host.peers()[phone.device]["has_session_key"])
        self.assertIsNone(phone.session_key)
        session = phone.connect(self.host.port)
        session.open()
        session.send_batch([up(9, "+15550009", "over S")], log=9)
        self.assertEqual(session.recv_kind("Ack")["log"], 9)
        session.close()

    def test_command_line(self):
        host = self.host
        tool = [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "phone.py")]
        state = os.path.join(host.home, "phone.json")
        offer = host.call("pair_start")
        pair = subprocess.Popen(tool + ["pair", "--port", str(host.port), "--code", offer["code"], "--state", state],
                                stdout=subprocess.PIPE, text=True)
        confirm = json.loads(pair.stdout.readline())
        self.assertEqual(host.wait_status("confirm")["code"], confirm["confirm"])
        host.call("pair_answer", yes=True)
        self.assertEqual(json.loads(pair.stdout.readline()), {"paired": True})
        pair.stdout.close()
        self.assertEqual(pair.wait(10), 0)

        events = os.path.join(host.home, "events.json")
        with open(events, "w") as f:
            json.dump([up(1, "+15550001", "by the tool"), up(2, "+15550002", "and another")], f)
        out = subprocess.run(tool + ["sync", "--port", str(host.port), "--state", state, "--events", events,
                                     "--log", "3", "--compressed", "--caught", "--stay", "0.5"],
                             capture_output=True, text=True, timeout=30, check=True).stdout
        lines = [json.loads(line) for line in out.splitlines()]
        self.assertEqual(lines[1], {"received": {"t": "Ack", "log": 3}})
        self.assertEqual(host.query("SELECT COUNT(*) FROM messages"), [["2"]])
        out = subprocess.run(tool + ["sync", "--port", str(host.port), "--state", state, "--stay", "0",
                                     "--unlink"], capture_output=True, text=True, timeout=30, check=True).stdout
        self.assertEqual(json.loads(out.splitlines()[-1]), {"closed": True})
        self.assertFalse(host.peers())


class Refusals(HostTest):
    def test_three_wrong_codes_refuse_only_their_address(self):
        host = self.host
        offer = host.call("pair_start")
        wrong = ("B" if offer["code"][0] == "A" else "A") + offer["code"][1:]
        stranger = "127.0.0.2"
        for _ in range(3):
            self.assertTrue(self.refused(lambda: Phone().pair_begin(host.port, wrong, source=stranger)))
        self.assertEqual(host.status()["state"], "waiting")
        # That address is refused even with the right code; the code on show links a phone
        # from any other.
        self.assertTrue(self.refused(lambda: Phone().pair_begin(host.port, offer["code"], source=stranger)))
        phone = Phone(name="Mine")
        pairing = phone.pair_begin(host.port, offer["code"])
        self.assertEqual(host.wait_status("confirm")["code"], pairing.code)
        host.call("pair_answer", yes=True)
        self.assertTrue(pairing.finish(True))
        self.assertEqual(list(host.peers()), [phone.device])

    def test_unknown_mode_byte(self):
        conn = socket.create_connection(("127.0.0.1", self.host.port), timeout=5)
        conn.sendall(b"X")
        self.assertEqual(conn.recv(10), b"")
        conn.close()

    def test_paused_phone(self):
        phone = Phone()
        self.host.pair(phone)
        self.host.call("pause", device=phone.device, on=True)
        self.assertTrue(self.refused(lambda: phone.connect(self.host.port).open()))
        self.host.call("pause", device=phone.device, on=False)
        session = phone.connect(self.host.port)
        session.open()
        session.close()

    def test_newer_connection_replaces_older(self):
        phone = Phone()
        self.host.pair(phone)
        first = phone.connect(self.host.port)
        first.open()
        second = phone.connect(self.host.port)
        second.open()
        self.assertTrue(first.conn.closed_by_peer())
        first.close()
        second.send({"t": "Ping"})
        self.assertEqual(second.recv_kind("Pong"), {"t": "Pong"})
        self.assertEqual(self.host.phase(phone.device), "syncing")
        second.close()

    def test_another_phones_session_key(self):
        a, b = Phone(name="A"), Phone(name="B")
        self.host.pair(a)
        self.host.pair(b)
        self.assertTrue(self.refused(
            lambda: b.connect(self.host.port, mode="Q", session_key=a.session_key).open()))
        session = b.connect(self.host.port)
        session.open()
        session.close()


class Limits(HostTest):
    def test_ninth_concurrent_connection(self):
        held = [socket.create_connection(("127.0.0.1", self.host.port), timeout=5) for _ in range(8)]
        self.assertTrue(self.host.wait(lambda: self.host.call("connections")["connections"] == 8))
        ninth = socket.create_connection(("127.0.0.1", self.host.port), timeout=5)
        start = time.monotonic()
        self.assertEqual(ninth.recv(10), b"")
        # Refused, not held until the watchdog cuts a silent connection (10 s).
        self.assertLess(time.monotonic() - start, 9)
        ninth.close()
        held.pop().close()
        self.assertTrue(self.host.wait(lambda: self.host.call("connections")["connections"] == 7))
        phone = Phone()
        self.host.pair(phone)
        for s in held:
            s.close()

    def test_silent_phone_is_cut_by_the_watchdog(self):
        conn = socket.create_connection(("127.0.0.1", self.host.port), timeout=20)
        conn.sendall(b"S")
        start = time.monotonic()
        self.assertEqual(conn.recv(10), b"")
        self.assertGreater(time.monotonic() - start, 9)
        self.assertLess(time.monotonic() - start, 13)
        conn.close()


if __name__ == "__main__":
    unittest.main()
