"""The page key goes only to a program of this account. While no daemon holds the page
port, another account's program may listen there: every command line client that would
send the key finds it, sends nothing and says so.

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
import unittest

from velmod_daemon import Daemon, program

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


if __name__ == "__main__":
    if not can_switch_account():
        print("SKIP: cannot run a program as another account here (needs root and setpriv); not tested")
        sys.exit(77)
    unittest.main(verbosity=2)
