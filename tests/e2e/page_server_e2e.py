"""The page server of a real daemon against costly requests: connections that send nothing,
request heads sent a byte a second, endless request heads and floods of them hold no worker
and are closed at their deadline, request bodies sent a byte a second are cut at theirs,
and the state document does not run `ip` for every request when no advertise address is
configured.

Run by CTest with VELMOD_BIN set: /usr/bin/python3 page_server_e2e.py
"""

import collections
import os
import select
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from velmod_daemon import Daemon, program, read_answer, wait


def accepted_from(port):
    """The client ports of the connections to `port` that a process has accepted (the
    system's table gives a connection still waiting to be accepted no inode)."""
    out = set()
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, remote, inode = fields[1], fields[2], fields[9]
            if int(local.split(":")[1], 16) == port and inode != "0":
                out.add(int(remote.split(":")[1], 16))
    return out


def unread_by_server(port):
    """Bytes waiting to be read by the accepting process on each accepted connection to
    `port`, by client port."""
    out = {}
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, remote, queues, inode = fields[1], fields[2], fields[4], fields[9]
            if int(local.split(":")[1], 16) == port and inode != "0":
                out[int(remote.split(":")[1], 16)] = int(queues.split(":")[1], 16)
    return out


def closed_by_server(s):
    """Whether the server has closed a connection it was sent nothing on (it reads as ended)."""
    if not select.select([s], [], [], 0)[0]:
        return False
    try:
        return s.recv(1, socket.MSG_PEEK) == b""
    except OSError:
        return True


class SilentConnections(unittest.TestCase):
    def test_sixty_silent_connections_delay_no_request_and_are_closed(self):
        with Daemon() as d:
            d.start()
            self.assertEqual(d.get("/api/state").status, 200)
            silent = []  # (socket, when its connection was made)
            try:
                for _ in range(60):
                    s = socket.create_connection(("127.0.0.1", d.web_port))
                    silent.append((s, time.monotonic()))
                # At once (the test's own look-ups are not counted in the daemon's time):
                # answered while every one of the sixty is still held, none waited in front
                # of it, and all were taken before it.
                r = d.get("/api/state")
                gone = len([s for s, _ in silent if closed_by_server(s)])
                self.assertEqual(r.status, 200)
                self.assertEqual(gone, 0, "%d silent connections were let go before the answer" % gone)
                taken = accepted_from(d.web_port)
                self.assertEqual([s.getsockname()[1] for s, _ in silent if s.getsockname()[1] not in taken], [],
                                 "connections opened before the request but not taken before it")

                # Each is still closed by the server, once its first-byte wait of 2 s has run out.
                left = {s.fileno(): (s, opened) for s, opened in silent}
                poller = select.poll()
                for fd in left:
                    poller.register(fd, select.POLLIN)
                end = time.monotonic() + 60
                while left and time.monotonic() < end:
                    for fd, _ in poller.poll(1000):
                        s, opened = left.pop(fd)
                        poller.unregister(fd)
                        held = time.monotonic() - opened
                        self.assertTrue(closed_by_server(s))
                        self.assertGreaterEqual(held, 1.95)
                self.assertEqual(len(left), 0, "%d silent connections never closed" % len(left))
            finally:
                for s, _ in silent:
                    s.close()
            self.assertEqual(d.stop(), 0)


class SlowHeads(unittest.TestCase):
    def test_six_slow_heads_leave_the_workers_free_and_are_closed(self):
        with Daemon() as d:
            d.start()
            head = ("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Token: %s\r\nX-Pad: "
                    % (d.web_port, d.token)).encode() + b"a" * 200
            sent = [0] * 6
            closed = [None] * 6  # seconds from the first byte to the server's close
            stop = threading.Event()

            def trickle(i):
                # One byte a second, until the server closes the connection (or 60 bytes).
                with socket.create_connection(("127.0.0.1", d.web_port)) as s:
                    s.settimeout(1.0)
                    start = time.monotonic()
                    for byte in head[:60]:
                        if stop.is_set():
                            return
                        try:
                            s.sendall(bytes([byte]))
                            sent[i] += 1
                            if s.recv(65536) == b"":
                                closed[i] = time.monotonic() - start
                                return
                            return  # an answer to an unfinished head: not closed as it should be
                        except socket.timeout:
                            continue
                        except OSError:
                            closed[i] = time.monotonic() - start
                            return

            threads = [threading.Thread(target=trickle, args=(i,), daemon=True) for i in range(6)]
            for t in threads:
                t.start()
            try:
                # All six are in the server, a few bytes each.
                self.assertTrue(wait(lambda: min(sent) >= 2, 30))
                r = subprocess.run([program(), "status"], env=d.env, stdin=subprocess.DEVNULL, capture_output=True,
                                   timeout=120)
                self.assertEqual(r.returncode, 0, r.stderr.decode())
                self.assertIn(" running; phones connect on port %d\n" % d.phone_port, r.stdout.decode())
                self.assertEqual(d.get("/api/state").status, 200)
                for t in threads:
                    t.join(90)
                # Each closed by the server, once its 5 s had run out (not before).
                self.assertNotIn(None, closed)
                for seconds in closed:
                    self.assertGreaterEqual(seconds, 4.0)
            finally:
                stop.set()
                for t in threads:
                    t.join(5)
            self.assertEqual(d.stop(), 0)


def endless_head(port):
    """A request head of 65 KiB that has not ended."""
    return ("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Pad: " % port).encode() + b"a" * (65 * 1024)


class SixEndlessHeads:
    """Six connections that each send an endless request head and hold on."""

    def __init__(self, d):
        self.d = d
        self.conns = []

    def __enter__(self):
        for _ in range(6):
            s = socket.create_connection(("127.0.0.1", self.d.web_port))
            s.sendall(endless_head(self.d.web_port))
            self.conns.append(s)
        # The daemon has taken all six in, every byte of them.
        def all_read():
            unread = unread_by_server(self.d.web_port)
            return all(unread.get(s.getsockname()[1]) == 0 for s in self.conns)
        if not wait(all_read, 30):
            raise AssertionError("the daemon did not read the six heads")
        return self

    def check(self, test):
        # Each one answered by the server itself: the head is too large.
        for s in self.conns:
            s.settimeout(30)
            answer = read_answer(s)
            test.assertTrue(answer.startswith(b"HTTP/1.1 431 "), answer[:200])
            test.assertTrue(answer.endswith(b'{"error":"request head too large"}'), answer[-200:])

    def __exit__(self, *exc):
        for s in self.conns:
            s.close()


class EndlessHeadFlood:
    """Eight senders, each opening connection after connection with an endless head and
    holding its last hundred open; the daemon's open descriptors are counted meanwhile."""

    SENDERS = 8
    HELD = 100

    def __init__(self, d):
        self.d = d
        self.stopping = threading.Event()
        self.sent = 0
        self.most_descriptors = 0
        self.threads = [threading.Thread(target=self._send, daemon=True) for _ in range(self.SENDERS)]
        self.threads.append(threading.Thread(target=self._count, daemon=True))

    def _send(self):
        held = collections.deque()
        head = endless_head(self.d.web_port)
        try:
            while not self.stopping.is_set():
                try:
                    s = socket.create_connection(("127.0.0.1", self.d.web_port), timeout=5)
                    s.sendall(head)
                except OSError:
                    continue
                held.append(s)
                self.sent += 1
                if len(held) > self.HELD:
                    held.popleft().close()
        finally:
            for s in held:
                s.close()

    def _count(self):
        while not self.stopping.is_set():
            try:
                n = len(os.listdir("/proc/%d/fd" % self.d.proc.pid))
            except OSError:
                continue
            self.most_descriptors = max(self.most_descriptors, n)
            self.stopping.wait(0.02)

    def __enter__(self):
        for t in self.threads:
            t.start()
        # Well past what the daemon may hold at once.
        if not wait(lambda: self.sent >= 1000, 60):
            raise AssertionError("the flood did not get going: %d sent" % self.sent)
        return self

    def check(self, test):
        # The room and the queue hold 256 at most, and what the room has not taken in yet
        # 16 at most (however busy the computer); the rest is the daemon's own (its
        # listeners, its files, the workers' connections).
        test.assertLess(self.most_descriptors, 256 + 64)

    def __exit__(self, *exc):
        self.stopping.set()
        for t in self.threads:
            t.join(10)


class EndlessHeads(unittest.TestCase):
    def test_a_request_is_answered_beside_endless_heads(self):
        for adversary in (SixEndlessHeads, EndlessHeadFlood):
            with self.subTest(adversary.__name__), Daemon() as d:
                d.start()
                self.assertEqual(d.get("/api/state").status, 200)
                with adversary(d) as a:
                    # Answered while a connection opened just before it (and so taken before
                    # it) is still held: one that sends nothing has 2 s. Beside the flood, the
                    # daemon closes those first when it is over its bound, by design, so there
                    # the witness has begun its head (5 s), and part heads go newest first.
                    # The request goes at once: the test's own look-ups, slow beside the flood
                    # on a busy computer, are not counted in the daemon's time.
                    witness = socket.create_connection(("127.0.0.1", d.web_port))
                    part = adversary is EndlessHeadFlood
                    try:
                        if part:
                            witness.sendall(b"GET /api/state HTTP/1.1\r\n")
                        self.assertEqual(d.get("/api/state").status, 200)
                        self.assertFalse(closed_by_server(witness), "answered only after %d s" % (5 if part else 2))
                        self.assertIn(witness.getsockname()[1], accepted_from(d.web_port),
                                      "the connection opened before the request was not taken before it")
                    finally:
                        witness.close()
                    a.check(self)
                self.assertEqual(d.get("/api/state").status, 200)
                self.assertEqual(d.stop(), 0)


class SlowBodies(unittest.TestCase):
    def test_six_slow_bodies_are_cut_at_their_deadline(self):
        with Daemon() as d:
            d.start()
            length = 60  # a byte a second: a minute, far beyond the body's deadline
            head = ("POST /api/nothing HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Token: %s\r\nX-Velmod: 1\r\n"
                    "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (d.web_port, d.token, length)).encode()
            sent = [0] * 6  # bytes of each body sent
            answers = [None] * 6
            stop = threading.Event()

            def trickle(i):
                with socket.create_connection(("127.0.0.1", d.web_port)) as s:
                    s.sendall(head)
                    s.settimeout(1.0)
                    while sent[i] < length and not stop.is_set():
                        try:
                            s.sendall(b" ")
                            sent[i] += 1
                            if select.select([s], [], [], 1.0)[0]:
                                break
                        except OSError:
                            break
                    s.settimeout(30)
                    try:
                        answers[i] = (sent[i], read_answer(s))
                    except OSError:
                        answers[i] = (sent[i], b"")

            threads = [threading.Thread(target=trickle, args=(i,), daemon=True) for i in range(6)]
            for t in threads:
                t.start()
            try:
                # Every worker is reading a body.
                self.assertTrue(wait(lambda: min(sent) >= 2, 30))
                r = d.get("/api/state", timeout=120)
                self.assertEqual(r.status, 200)
                self.assertLess(max(sent), length, "answered only once a body had all come")
                for t in threads:
                    t.join(90)
                # Each body was cut short, and told so.
                for got in answers:
                    self.assertIsNotNone(got)
                    bytes_sent, answer = got
                    self.assertLess(bytes_sent, length)
                    self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), answer[:200])
                    self.assertTrue(answer.endswith(b'{"error":"unreadable body"}'), answer[-200:])
            finally:
                stop.set()
                for t in threads:
                    t.join(5)
            self.assertEqual(d.stop(), 0)


class InterfaceList(unittest.TestCase):
    def setUp(self):
        self.bin = tempfile.mkdtemp(prefix="velmod-e2e-bin-")
        self.calls = os.path.join(self.bin, "calls")
        # A stand-in `ip` found first on PATH: notes each run, lists two interfaces.
        with open(os.path.join(self.bin, "ip"), "w") as f:
            f.write("#!/bin/sh\n"
                    "echo \"$*\" >> '%s'\n"
                    "echo '1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever preferred_lft forever'\n"
                    "echo '2: eth7    inet 10.9.8.7/24 brd 10.9.8.255 scope global eth7\\       valid_lft forever'\n"
                    % self.calls)
        os.chmod(os.path.join(self.bin, "ip"), 0o755)

    def tearDown(self):
        shutil.rmtree(self.bin, ignore_errors=True)

    def runs(self):
        try:
            with open(self.calls) as f:
                return len(f.readlines())
        except FileNotFoundError:
            return 0

    def test_state_without_advertise_runs_ip_at_most_once_per_interval(self):
        env = {"PATH": self.bin + os.pathsep + os.environ.get("PATH", "")}
        with Daemon(config={"advertise": ""}, env=env) as d:
            d.start()
            before = self.runs()
            start = time.monotonic()
            lans = [d.state()["lan"] for _ in range(30)]
            seconds = time.monotonic() - start
            runs = self.runs() - before
            # The list is kept for 4 s: one run per interval begun at most.
            self.assertLessEqual(runs, 1 + int(seconds // 4), "%d runs in %.1f s" % (runs, seconds))
            # The answer is the same as ever: the interface's address with the phone port.
            self.assertIn("10.9.8.7:%d" % d.phone_port, lans[0])
            self.assertEqual(lans, [lans[0]] * len(lans))
            self.assertEqual(d.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
