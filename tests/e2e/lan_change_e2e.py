"""The phone addresses of the state document follow a change of this computer's
addresses at once, though the interface list is kept between requests. Run by ports.sh
inside a network namespace of its own (only its loopback interface exists there), where
the test adds and removes an interface address of its own.
"""

import subprocess
import unittest

from velmod_daemon import Daemon


def ip(*args):
    subprocess.run(["ip"] + list(args), check=True, stdin=subprocess.DEVNULL, capture_output=True)


def only_loopback():
    out = subprocess.run(["ip", "-o", "link"], check=True, capture_output=True).stdout.decode()
    return [line.split(":")[1].strip() for line in out.splitlines()] == ["lo"]


class AddressChange(unittest.TestCase):
    def setUp(self):
        # Never outside a namespace of the test's own: the interfaces below are made here.
        if not only_loopback():
            self.skipTest("not inside a fresh network namespace (run through ports.sh)")

    def test_the_next_state_shows_an_address_added_or_removed(self):
        with Daemon(config={"advertise": ""}) as d:
            d.start()
            alone = ["127.0.0.1:%d" % d.phone_port]
            self.assertEqual(d.state()["lan"], alone)
            ip("link", "add", "eth5", "type", "veth", "peer", "name", "eth6")
            ip("addr", "add", "10.77.0.1/24", "dev", "eth5")
            self.assertEqual(d.state()["lan"], ["10.77.0.1:%d" % d.phone_port])
            ip("addr", "del", "10.77.0.1/24", "dev", "eth5")
            self.assertEqual(d.state()["lan"], alone)
            self.assertEqual(d.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
