"""A real `velmod run` for end-to-end tests.

    from velmod_daemon import Daemon

    with Daemon() as d:                      # a temporary VELMOD_HOME, free ports
        d.start()                            # waits for the ready line
        state = d.get("/api/state").json()   # with the page key in X-Token
        d.post("/api/quit", {})
        assert d.wait() == 0

The daemon gets the test configuration: bind=127.0.0.1, mdns=off, advertise=127.0.0.1,
update_check=off and free high ports for the phone and the page (override any key with
`config=`). The program is $VELMOD_BIN (CTest sets it); `command=` starts another way (a
Windows program through its runner, say), and `home_as=` turns the data folder's path into
the one the program is given (a Windows path). Everything the daemon writes to standard
error is kept in `lines`. Traffic goes to 127.0.0.1 only.
"""

import fcntl
import http.client
import json
import os
import random
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest

READY = re.compile(r"^velmod (\S+) ready: phone port (\d+), page http://127\.0\.0\.1:(\d+)$")


_held_ports = []  # the lock files of the ports this process took; they go with it


def _port_range():
    """Ports below the system's range for outgoing connections, where no client socket of
    another test is given one between the pick and the daemon's listen."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            first = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        first = 32768
    return (10000, first - 1) if first - 1 - 10000 >= 1000 else (10000, 60999)


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on and no other test holds: tests
    running side by side each lock the ports they pick (a lock file under the temporary
    folder, held for the life of the process), so no two pick the same one."""
    low, high = _port_range()
    folder = os.path.join(tempfile.gettempdir(), "velmod-test-ports")
    os.makedirs(folder, exist_ok=True)
    pick = random.SystemRandom()
    for _ in range(2000):
        port = pick.randint(low, high)
        fd = os.open(os.path.join(folder, str(port)), os.O_RDWR | os.O_CREAT, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                s.bind(("127.0.0.1", port))
        except OSError:
            os.close(fd)
            continue
        _held_ports.append(fd)
        return port
    raise RuntimeError("no free port between %d and %d" % (low, high))


def wait(predicate, timeout=15.0):
    """The predicate's first true value, polled every 50 ms (its last value after the timeout)."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    return predicate()


def program():
    path = os.environ.get("VELMOD_BIN")
    if not path:
        raise RuntimeError("VELMOD_BIN is not set (the velmod program to test)")
    return path


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (name, value) in order
        self.body = body        # bytes

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def __repr__(self):
        return "Response(%d, %r)" % (self.status, self.body[:200])


def read_answer(s):
    """Everything the server sends on the connection until it closes it."""
    chunks = []
    while True:
        try:
            b = s.recv(65536)
        except ConnectionResetError:
            break
        if not b:
            break
        chunks.append(b)
    return b"".join(chunks)


def raw_request(port, data, timeout=30.0):
    """Sends the bytes as they are on a new connection; the answer's bytes until close."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        return read_answer(s)


def parse_response(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = []
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers.append((k, v.strip()))
    return Response(status, headers, body)


class Daemon:
    """One daemon process on its own data folder (made here unless `home` is given)."""

    def __init__(self, home=None, config=None, env=None, args=("run",), command=None, home_as=None):
        self._own_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="velmod-e2e-")
        self.phone_port = free_port()
        self.web_port = free_port()
        self.config = {
            "bind": "127.0.0.1",
            "mdns": "off",
            "advertise": "127.0.0.1",
            "update_check": "off",
            "port": str(self.phone_port),
            "web_port": str(self.web_port),
        }
        self.config.update(config or {})
        if "port" in self.config and self.config["port"].isdigit():
            self.phone_port = int(self.config["port"])
        if "web_port" in self.config and self.config["web_port"].isdigit():
            self.web_port = int(self.config["web_port"])
        self.env = dict(os.environ)
        self.env["VELMOD_HOME"] = home_as(self.home) if home_as else self.home
        for k in ("VELMOD_PORT", "VELMOD_WEB_PORT", "VELMOD_ADVERTISE", "VELMOD_NAME"):
            self.env.pop(k, None)
        self.env.update(env or {})
        self.args = list(args)
        self.command = list(command) if command else None
        self.proc = None
        self.lines = []
        self.ready = None  # the ready line's match
        self._cv = threading.Condition()
        self._reader = None

    # ---- the process ----

    def write_config(self):
        os.makedirs(self.home, exist_ok=True)
        with open(os.path.join(self.home, "config"), "w") as f:
            for k, v in self.config.items():
                f.write("%s=%s\n" % (k, v))

    def start(self, wait_ready=True, timeout=30.0):
        """Starts the program; with wait_ready, returns once the ready line came (or fails)."""
        if not os.path.exists(os.path.join(self.home, "config")):
            try:
                self.write_config()
            except OSError:
                pass  # a data folder that cannot be made: the daemon will say so
        with self._cv:
            self.lines = []
            self.ready = None
        self.proc = subprocess.Popen((self.command or [program()]) + self.args, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()
        if wait_ready:
            self.wait_for_line(READY, timeout)
            if self.ready is None:
                raise AssertionError("no ready line; the daemon said:\n" + "\n".join(self.lines))
        return self

    def _read_stderr(self):
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")  # a Windows program's lines end in CR LF
            with self._cv:
                self.lines.append(line)
                m = READY.match(line)
                if m and self.ready is None:
                    self.ready = m
                self._cv.notify_all()
        with self._cv:
            self._cv.notify_all()

    def wait_for_line(self, pattern, timeout=30.0):
        """The first line matching the pattern (a regex or a plain string), or None."""
        rx = re.compile(pattern) if isinstance(pattern, str) else pattern
        end = time.monotonic() + timeout
        with self._cv:
            while True:
                for line in self.lines:
                    if rx.search(line):
                        return line
                left = end - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    return None
                self._cv.wait(min(left, 0.2))

    def wait(self, timeout=30.0):
        """The exit code (the process is killed after the timeout)."""
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise
        if self._reader:
            self._reader.join(5)
        return code

    def stop(self, timeout=30.0):
        """Asks the daemon to quit (POST /api/quit) and waits: its exit code."""
        if self.proc is None or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else None
        try:
            self.post("/api/quit", {})
        except OSError:
            pass
        return self.wait(timeout)

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()

    def close(self):
        self.kill()
        if self._own_home:
            shutil.rmtree(self.home, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ---- the data folder ----

    def path(self, name):
        return os.path.join(self.home, name)

    def query(self, sql, *args):
        """Rows of a query on the daemon's store, opened read-only beside the running daemon."""
        db = sqlite3.connect("file:%s?mode=ro" % self.path("replica.db"), uri=True, timeout=10)
        try:
            return db.execute(sql, args).fetchall()
        finally:
            db.close()

    def read(self, name, mode="r"):
        with open(self.path(name), mode) as f:
            return f.read()

    @property
    def token(self):
        return self.read("web.token").strip()

    # ---- the local API ----

    def request(self, method, path, body=None, headers=None, key=True, timeout=40.0):
        """One HTTP/1.1 request to the page port; the key in X-Token unless key=False; a
        POST gets X-Velmod. A body that is not bytes or str is sent as JSON."""
        h = {"Host": "127.0.0.1:%d" % self.web_port}
        if key:
            h["X-Token"] = self.token
        if method == "POST":
            h["X-Velmod"] = "1"
        if body is not None and not isinstance(body, (bytes, str)):
            body = json.dumps(body)
            h["Content-Type"] = "application/json"
        h.update(headers or {})
        conn = http.client.HTTPConnection("127.0.0.1", self.web_port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=h)
            r = conn.getresponse()
            return Response(r.status, r.getheaders(), r.read())
        finally:
            conn.close()

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def state(self):
        return self.get("/api/state").json()

    def pair(self, phone):
        """Pairs a stand-in phone (tests/e2e/phone.py) through the page's routes, answering
        yes on both sides; the state's pairing object as it was shown for confirmation."""
        offer = self.post("/api/pair/start", {}).json()
        pairing = phone.pair_begin(self.phone_port, offer["typed"])
        shown = wait(lambda: self.state()["pairing"]["kind"] == "confirm" and self.state()["pairing"])
        self.post("/api/pair/confirm", {"ok": True})
        if not pairing.finish(True):
            raise AssertionError("the pairing did not finish")
        wait(lambda: self.state()["pairing"]["kind"] == "done")
        return offer, pairing, shown

    def post(self, path, body=None, **kw):
        return self.request("POST", path, {} if body is None else body, **kw)


class DaemonTestCase(unittest.TestCase):
    """A test with its own running daemon (self.d), which must stop cleanly."""

    def setUp(self):
        self.d = Daemon()
        self.d.start()

    def tearDown(self):
        try:
            self.assertEqual(self.d.stop(), 0)
        finally:
            self.d.close()
