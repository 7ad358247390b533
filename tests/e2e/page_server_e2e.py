"""The page server of a real daemon against costly requests: connections that send nothing,
and request heads sent a byte a second, hold no worker and are closed at their deadline,
and the state document does not run `ip` for every request when no advertise address is
configured.

Run by CTest with VELMOD_BIN set: /usr/bin/python3 page_server_e2e.py
"""

import os
import select
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from velmod_daemon import Daemon, program, wait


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
                # The daemon has taken all sixty in (or has closed them already).
                def all_taken():
                    taken = accepted_from(d.web_port)
                    return all(s.getsockname()[1] in taken or closed_by_server(s) for s, _ in silent)
                self.assertTrue(wait(all_taken, 30))

                r = d.get("/api/state")
                # Answered while every one of the sixty is still held: none waited in front of it.
                gone = len([s for s, _ in silent if closed_by_server(s)])
                self.assertEqual(r.status, 200)
                self.assertEqual(gone, 0, "%d silent connections were let go before the answer" % gone)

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
