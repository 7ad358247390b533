"""The phone port 443: its fallback to 47821 when it is taken, and the second listener on
47821 when it is free. Run by ports.sh inside a network namespace of its own."""

import socket
import unittest

from velmod_daemon import Daemon


def accepts(port):
    with socket.socket() as s:
        s.settimeout(5)
        return s.connect_ex(("127.0.0.1", port)) == 0


class Port443(unittest.TestCase):
    def test_taken_falls_back_to_47821(self):
        with socket.socket() as taken, Daemon(config={"port": "443"}) as d:
            taken.bind(("127.0.0.1", 443))
            taken.listen()
            d.start()
            self.assertEqual(d.lines[0], "velmod: cannot listen on port 443 (Address already in use); "
                                         "using port 47821 instead. ")
            self.assertEqual(d.ready.group(0), "velmod 1.14.0 ready: phone port 47821, page http://127.0.0.1:%d"
                             % d.web_port)
            self.assertTrue(accepts(47821))
            self.assertEqual(d.get("/api/state").json()["port"], 47821)
            self.assertEqual(d.stop(), 0)

    def test_free_listens_on_both(self):
        with Daemon(config={"port": "443"}) as d:
            d.start()
            self.assertEqual(d.lines, [d.ready.group(0)])
            self.assertEqual(d.ready.group(2), "443")
            self.assertTrue(accepts(443))
            self.assertTrue(accepts(47821))
            self.assertEqual(d.stop(), 0)

    def test_fallback_taken_too(self):
        with socket.socket() as a, socket.socket() as b, Daemon(config={"port": "443"}) as d:
            for s, port in ((a, 443), (b, 47821)):
                s.bind(("127.0.0.1", port))
                s.listen()
            d.start(wait_ready=False)
            self.assertEqual(d.wait(), 3)
            self.assertEqual(d.lines[-1], "velmod: cannot listen on 127.0.0.1:47821 for the phone: Address already in use")


if __name__ == "__main__":
    unittest.main(verbosity=2)
