"""`velmod doctor` beside a daemon on the fallback phone port (443 taken, 47821 used).
Run by ports.sh inside a network namespace of its own."""

import socket
import subprocess
import unittest

from cli_e2e import LOOPBACK_WARNING, advice
from velmod_daemon import Daemon, program


class DoctorOnTheFallbackPort(unittest.TestCase):
    def test_fallback_note_and_advice_for_the_running_port(self):
        with socket.socket() as taken, Daemon(config={"port": "443"}) as d:
            taken.bind(("127.0.0.1", 443))
            taken.listen()
            d.start()
            r = subprocess.run([program(), "doctor"], env=d.env, stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=60)
            self.assertEqual((r.returncode, r.stderr.decode()), (0, ""))
            self.assertEqual(r.stdout.decode(),
                             "data folder   %s\nrunning       yes\nphone address 127.0.0.1:443\n%s"
                             "phone port    47821 (fallback: the standard port is not allowed yet)\n  \n%s"
                             % (d.home, LOOPBACK_WARNING, advice(47821)))
            self.assertEqual(d.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
