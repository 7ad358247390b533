"""The page key goes only to a program of this account. While no daemon holds the page
port, another account's program may listen there: every command line client that would
send the key finds it, sends nothing and says so. While the daemon runs, another account's
burst of connections costs none of this account's requests, and the command line says the
daemon runs whatever it meets.

The other account's listener is a Python program run as the account nobody (setpriv);
the command line runs as root. Exit 77 (skipped) where the account cannot be switched.

Run by CTest with VELMOD_BIN set: /usr/bin/python3 other_account_e2e.py
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

from velmod_daemon import Daemon, program, read_answer

NOBODY = 65534
AS_NOBODY = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]

# Accepts connections on 127.0.0.1 at the port of its first argument; each connection's
# bytes up to the end of a request head (or the close) are printed as one JSON line, and
# a request is answered 200 with an empty JSON object, as a daemon would.
LISTENER = r"""
import json, socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(16)
print("ready", flush=True)
while True:
    c, _ = s.accept()
    c.settimeout(30)
    got = b""
    try:
        while b"\r\n\r\n" not in got:
            chunk = c.recv(65536)
            if not chunk:
                break
            got += chunk
        if got:
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}")
    except OSError:
        pass
    c.close()
    print(json.dumps(got.decode("latin-1")), flush=True)
"""


# Opens connections to 127.0.0.1 at the port of its first argument as fast as eight threads
# can, each doing what its second argument says, and holding it as long as its third says
# (in seconds), until the daemon closes it or the program is killed; each socket is bound to
# the device and the address its fourth and fifth arguments name, if any. Prints how many it
# has opened every 200.
BURST = r"""
import collections, socket, sys, threading, time
port, kind, hold, device, source = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), sys.argv[4], sys.argv[5]
def connect():
    s = socket.socket()
    try:
        if device:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, device.encode())
        if source:
            s.setsockopt(socket.IPPROTO_IP, 24, 1)  # IP_BIND_ADDRESS_NO_PORT: the port at the connect
            s.bind((source, 0))
        s.settimeout(5)
        s.connect(("127.0.0.1", port))
    except OSError:
        s.close()
        raise
    return s
send = {"silent": b"", "one byte": b"G", "part of a head": b"GET /api/state HTTP/1.1\r\nHost: x\r\n",
        "request without the key": b"GET /api/state HTTP/1.1\r\nHost: x\r\n\r\n"}[kind]
lock = threading.Lock()
opened = [0]
def run():
    held = collections.deque()
    while True:
        now = time.monotonic()
        while held and (len(held) > 120 or now - held[0][0] > hold):
            held.popleft()[1].close()
        try:
            s = connect()
            if send:
                s.send(send)
        except OSError:
            continue
        held.append((now, s))
        with lock:
            opened[0] += 1
            if opened[0] % 200 == 0:
                print(opened[0], flush=True)
for _ in range(8):
    threading.Thread(target=run, daemon=True).start()
threading.Event().wait()
"""


# Asks for the page's script (served without the key) five times a second, each on a connection
# with the smallest receive buffer and segments (bound to the device and the address its
# second and third arguments name, if any), and never reads an answer nor closes a
# connection: each answer holds a worker until its sends give up. Prints how many it has asked.
SLOW_READER = r"""
import socket, sys, time
port, device, source = int(sys.argv[1]), sys.argv[2], sys.argv[3]
held = []
while True:
    s = socket.socket()
    if device:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, device.encode())
    if source:
        s.bind((source, 0))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /app.js HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
    held.append(s)
    print(len(held), flush=True)
    time.sleep(0.2)
"""


class Burst:
    """Another account's burst of connections to a port, from three processes, their sockets
    bound to `device` and `source` (when given); `opened` counts them as they go."""

    def __init__(self, port, kind, hold, script=BURST, procs=3, device=None, source=None):
        bound = [device or "", source or ""]
        args = [str(port)] + bound if script is SLOW_READER else [str(port), kind, str(hold)] + bound
        self.procs = [subprocess.Popen(AS_NOBODY + ["/usr/bin/python3", "-c", script] + args,
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                      for _ in range(procs)]
        self.counts = [0] * len(self.procs)
        self.opened = 0
        self._cv = threading.Condition()
        for i, proc in enumerate(self.procs):
            threading.Thread(target=self._read, args=(i, proc), daemon=True).start()

    def _read(self, i, proc):
        for line in proc.stdout:
            with self._cv:
                self.counts[i] = int(line)
                self.opened = sum(self.counts)
                self._cv.notify_all()

    def wait_for(self, count, timeout=60.0):
        """Waits until `count` connections have been opened in all."""
        with self._cv:
            if not self._cv.wait_for(lambda: self.opened >= count, timeout):
                raise AssertionError("the burst opened %d connections, not %d" % (self.opened, count))

    def close(self):
        for proc in self.procs:
            proc.kill()
            proc.wait()


def can_bind_to_lo():
    """Whether the other account may bind a socket to the loopback device (Linux 5.7 on)."""
    probe = "import socket; socket.socket().setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b'lo')"
    return subprocess.run(AS_NOBODY + ["/usr/bin/python3", "-c", probe], capture_output=True).returncode == 0


def can_switch_account():
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        return False
    return subprocess.run(AS_NOBODY + ["true"], capture_output=True).returncode == 0


class Listener:
    """The other account's listener; `got` holds what each connection sent, in order."""

    def __init__(self, port):
        self.proc = subprocess.Popen(AS_NOBODY + ["/usr/bin/python3", "-c", LISTENER, str(port)],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise AssertionError("the other account's listener did not start")
        self.got = []
        self._cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self._cv:
                self.got.append(json.loads(line))
                self._cv.notify_all()

    def wait_for(self, count, timeout=30.0):
        with self._cv:
            self._cv.wait_for(lambda: len(self.got) >= count, timeout)
            return list(self.got)

    def close(self):
        self.proc.kill()
        self.proc.wait()


class OtherAccountOnThePagePort(unittest.TestCase):
    def test_no_key_for_another_accounts_listener(self):
        with Daemon() as d:
            d.start()  # the data folder and its page key, as after any run
            self.assertEqual(d.stop(), 0)
            listener = Listener(d.web_port)
            try:
                taken = "velmod: something else is listening on port %d\n" % d.web_port
                for args in (["status"], ["stop"], ["start"], ["open"], ["pair"], ["setup"], ["unlink"],
                             ["plus", "status"]):
                    r = subprocess.run([program()] + args, env=d.env, stdin=subprocess.DEVNULL, capture_output=True,
                                       timeout=60)
                    self.assertEqual((r.returncode, r.stdout.decode(), r.stderr.decode()), (1, "", taken), args)
                # It got nothing, and was not even reached (the port's owner is looked up before
                # connecting): a connection of the test's own, after them all, is the only one.
                with socket.create_connection(("127.0.0.1", d.web_port), timeout=30) as s:
                    s.sendall(b"last\r\n\r\n")
                    s.recv(1)
                self.assertEqual(listener.wait_for(1), ["last\r\n\r\n"])
                # No daemon was started meanwhile.
                self.assertFalse(os.path.exists(d.path("daemon.pid")))
            finally:
                listener.close()
            # Gone again: the command line talks to our own daemon as ever.
            d.start()
            r = subprocess.run([program(), "status"], env=d.env, stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=60)
            self.assertEqual(r.returncode, 0, r)
            self.assertEqual(d.stop(), 0)


class AnotherAccountsBurst(unittest.TestCase):
    """Each kind of burst, well past the page server's bound of waiting connections and at
    thousands of connections a second, while keyed requests come whole and in two writes
    (the burst opening hundreds between them), and while the command line asks; each from
    sockets bound to no device, and from sockets bound to the loopback device, which any
    account may bind its sockets to (a test of its own, each within its time on a busy computer).

    The bound ones come from 127.0.0.2: choosing the port of a socket bound to no device, the
    system does not see those bound to one, and may give this account's connection from
    127.0.0.1 the very addresses of one of theirs (its first packet then meets what is left of
    theirs at the daemon, which may refuse it). That is the system's doing, which no server
    can mend, and is kept out of this test."""

    KINDS = (("silent", 2.0), ("short-lived", 0.04), ("one byte", 2.0), ("part of a head", 2.0),
             ("request without the key", 2.0))
    # Bound to the loopback device, the kinds that rank with this account's requests by what
    # they have sent, so that only their owner tells them apart (silent connections go before
    # a request begun, whoever's they are).
    BOUND_KINDS = KINDS[2:]

    def keyed(self, d, two_writes, burst):
        head = ("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Token: %s\r\n\r\n"
                % (d.web_port, d.token)).encode()
        with socket.create_connection(("127.0.0.1", d.web_port), timeout=30) as s:
            if two_writes:
                line = head.index(b"\r\n") + 2
                s.sendall(head[:line])
                burst.wait_for(burst.opened + 400)
                s.sendall(head[line:])
            else:
                s.sendall(head)
            return read_answer(s)

    def velmod(self, d, *args):
        r = subprocess.run([program()] + list(args), env=d.env, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=120)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def bursts(self, device=None, source=None):
        """Each kind of burst from sockets bound so, then slow readers, then `stop` under a
        burst; each with its own daemon."""
        bound = "bound to %s" % device if device else "unbound"
        with Daemon() as d:
            d.start()
            for kind, hold in self.BOUND_KINDS if device else self.KINDS:
                burst = Burst(d.web_port, "silent" if kind == "short-lived" else kind, hold, device=device,
                              source=source)
                try:
                    burst.wait_for(2000)  # well past the bound
                    for two_writes in (False, True):
                        for i in range(8):
                            raw = self.keyed(d, two_writes, burst)
                            self.assertTrue(raw.startswith(b"HTTP/1.1 200 "),
                                            (kind, bound, "two writes" if two_writes else "one write", i, raw[:80]))
                    code, out, err = self.velmod(d, "status")
                    self.assertEqual((code, err), (0, ""), (kind, bound, out))
                    self.assertEqual(self.velmod(d, "start"), (0, "velmod is already running.\n", ""), (kind, bound))
                finally:
                    burst.close()
            # Readers that take their time: another account's answers held unread hold workers,
            # yet this account's requests are taken first.
            slow = Burst(d.web_port, None, None, script=SLOW_READER, procs=1, device=device, source=source)
            try:
                slow.wait_for(30)  # five times the workers
                for i in range(4):
                    raw = self.keyed(d, False, slow)
                    self.assertTrue(raw.startswith(b"HTTP/1.1 200 "), ("slow readers", bound, i, raw[:80]))
                code, out, err = self.velmod(d, "status")
                self.assertEqual((code, err), (0, ""), ("slow readers", bound, out))
            finally:
                slow.close()
            # Stopped under a burst: said only once the daemon is gone.
            burst = Burst(d.web_port, "part of a head", 2.0, device=device, source=source)
            try:
                burst.wait_for(2000)
                self.assertEqual(self.velmod(d, "stop"), (0, "velmod stopped.\n", ""), bound)
                self.assertEqual(d.wait(), 0)
            finally:
                burst.close()

    def test_a_burst_costs_none_of_this_accounts_requests(self):
        self.bursts()

    def test_a_burst_bound_to_the_loopback_costs_none_of_this_accounts_requests(self):
        if not can_bind_to_lo():
            self.skipTest("the other account cannot bind a socket to lo here")
        self.bursts("lo", "127.0.0.2")


if __name__ == "__main__":
    if not can_switch_account():
        print("SKIP: cannot run a program as another account here (needs root and setpriv); not tested")
        sys.exit(77)
    unittest.main(verbosity=2)
