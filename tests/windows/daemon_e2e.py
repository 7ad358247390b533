"""velmod.exe under wine, end to end: `velmod.exe run` on a data folder of its own, to which
the stand-in phone (Linux, python3-dissononce) pairs by code and pushes a batch, while a
Linux HTTP client reads the page API with the page key. velmodw.exe, the windowed program,
answers the command line as velmod.exe does.

Run by CTest in the Windows build: /usr/bin/python3 daemon_e2e.py, with VELMOD_RUNNER
(scripts/wine-run), VELMOD_EXE and VELMOD_EXEW (the two programs). The daemon must share the
test's network namespace, so the test runs inside `scripts/wine-run --session` (it starts one
when run outside).
"""

import os
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

RUNNER = os.environ["VELMOD_RUNNER"]
if not os.environ.get("VELMOD_WINE_SESSION"):
    os.execv(RUNNER, [RUNNER, "--session", sys.executable] + sys.argv)

from phone import Phone, up  # noqa: E402
from velmod_daemon import Daemon, wait  # noqa: E402

EXE = os.environ["VELMOD_EXE"]
EXEW = os.environ["VELMOD_EXEW"]


def windows_path(path):
    """The path as a Windows program under wine sees it: the Linux tree is drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class DaemonUnderWine(unittest.TestCase):
    def test_a_phone_pairs_and_pushes_while_the_page_api_reads(self):
        d = Daemon(command=[RUNNER, EXE], home_as=windows_path)
        self.addCleanup(d.close)
        d.start()
        self.assertEqual(d.ready.group(2, 3), (str(d.phone_port), str(d.web_port)))
        self.assertEqual(d.get("/api/state", key=False).status, 401)

        phone = Phone(name="Ann's phone")
        offer, pairing, shown = d.pair(phone)
        self.assertEqual(offer["addrs"], ["127.0.0.1:%d" % d.phone_port])
        self.assertEqual(shown, {"kind": "confirm", "sas": pairing.code, "phone": "Ann's phone"})

        session = phone.connect(d.phone_port)
        session.open(plan={"epoch": "e1", "snap": "s0", "total": 2, "todo": 2}, apps="messages=1.14.0+3")
        session.send_batch([up(1, "+15550001", "hello from the phone"), up(2, "+15550001", "and back", out=True)],
                           log=1, snap="done")
        self.assertEqual(session.recv_kind("Ack")["log"], 1)
        session.send({"t": "Caught"})

        state = wait(lambda: d.state()["phones"][0]["state"] == "live" and d.state())
        self.assertTrue(state, d.state())
        self.assertEqual([(p["id"], p["name"], p["last_from"]) for p in state["phones"]],
                         [(phone.device, "Ann's phone", "127.0.0.1")])
        self.assertEqual(state["unread"], 1)
        r = d.get("/api/threads")
        self.assertEqual(r.status, 200)
        threads = r.json()["threads"]
        self.assertEqual(len(threads), 1, threads)
        t = threads[0]
        self.assertEqual((t["title"], t["members"], t["snippet"], t["out"], t["unread"]),
                         ("+15550001", 1, "and back", True, 1), t)

        session.close()
        self.assertEqual(wait(lambda: d.state()["phones"][0]["state"] == "offline"), True)
        self.assertEqual(d.stop(), 0)
        for port in (d.phone_port, d.web_port):  # gone with its process: nothing listens
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", port), timeout=10).close()


class BackgroundStart(unittest.TestCase):
    """`start` runs the program again detached, its output in daemon.log; `stop` ends it."""

    def test_start_then_stop(self):
        d = Daemon(command=[RUNNER, EXE], home_as=windows_path)  # for its folder and configuration
        self.addCleanup(d.close)
        d.write_config()
        env = dict(d.env)

        def run(*args):
            # Files, not pipes: under wine the detached daemon's Unix process keeps the
            # descriptors its starter had, so a pipe would not end while the daemon runs.
            with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
                code = subprocess.run([RUNNER, EXE] + list(args), env=env, stdin=subprocess.DEVNULL, stdout=out,
                                      stderr=err, timeout=120).returncode
                out.seek(0)
                err.seek(0)
                # Standard output is in text mode, as Windows programs write theirs: CR LF.
                return code, out.read().decode().replace("\r\n", "\n"), err.read().decode().replace("\r\n", "\n")

        self.assertEqual(run("start"), (0, "velmod started.\n", ""))
        self.assertEqual(run("start"), (0, "velmod is already running.\n", ""))
        self.assertEqual(d.get("/api/state").status, 200)
        stopped = run("stop")
        with open(d.path("daemon.log"), encoding="utf-8") as f:
            log = f.read()
        self.assertEqual(stopped, (0, "velmod stopped.\n", ""), log)
        self.assertIn("velmod 1.14.0 ready: phone port %d, page http://127.0.0.1:%d\n" % (d.phone_port, d.web_port), log)
        self.assertFalse(os.path.exists(d.path("daemon.pid")))


def pe_subsystem(path):
    """The subsystem a Windows program's header names: 2 windowed, 3 console."""
    with open(path, "rb") as f:
        head = f.read(4096)
    pe = struct.unpack_from("<I", head, 0x3C)[0]
    assert head[pe:pe + 4] == b"PE\0\0", path
    return struct.unpack_from("<H", head, pe + 24 + 68)[0]  # the optional header's Subsystem


class BothPrograms(unittest.TestCase):
    """The console and the windowed program answer alike: wine hands a windowed program the
    standard output and error it was started with, so their texts are compared too."""

    def test_one_console_program_and_one_windowed(self):
        self.assertEqual((pe_subsystem(EXE), pe_subsystem(EXEW)), (3, 2))

    def test_the_command_line_answers_alike(self):
        home = tempfile.mkdtemp(prefix="velmod-wine-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", home]))
        env = dict(os.environ, VELMOD_HOME=windows_path(home))
        cases = [
            (["--version"], 0),
            (["status"], 3),  # no daemon on the folder
            (["frobnicaté"], 64),  # a UTF-8 argument, named back in the error
        ]
        for args, code in cases:
            with self.subTest(args=args):
                answers = [subprocess.run([RUNNER, exe] + args, env=env, stdin=subprocess.DEVNULL,
                                          capture_output=True, timeout=60) for exe in (EXE, EXEW)]
                console, windowed = [(a.returncode, a.stdout, a.stderr) for a in answers]
                self.assertEqual(console[0], code, console)
                self.assertNotEqual(console[1] + console[2], b"")
                self.assertEqual(windowed, console)
        self.assertIn("frobnicaté".encode(), console[2])


if __name__ == "__main__":
    unittest.main(verbosity=2)
