"""The command line as a client of a real daemon: start, status, stop, daemon.log, pair
through a pseudo-terminal with the stand-in phone (python3-dissononce), unlink of a live
phone, doctor, the Plus words before the Plus routes exist, and the page opened in a
stand-in browser through a login page.

Run by CTest with VELMOD_BIN set: /usr/bin/python3 cli_e2e.py
"""

import os
import pty
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from phone import Phone
from velmod_daemon import Daemon, free_port, parse_response, program, raw_request, wait

VERSION = "1.14.0"
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def advice(port, mdns=False):
    """The end of doctor's report: the firewall advice for the port, with local discovery's
    port 5353/udp only while discovery is on (the tests' daemons run with mdns=off)."""
    if not mdns:
        return ("\nIf the phone cannot connect, the computer's firewall may be blocking port %d (TCP, local network "
                "only):\n"
                "  ufw:       for n in 192.168.0.0/16 10.0.0.0/8 172.16.0.0/12; do sudo ufw allow from $n to any port %d "
                "proto tcp; done\n"
                "  firewalld: sudo firewall-cmd --permanent --add-port=%d/tcp && sudo firewall-cmd --reload\n"
                % (port, port, port))
    return (
        "\nIf the phone cannot connect, the computer's firewall may be blocking port %d (TCP, local network only):\n"
        "  ufw:       for n in 192.168.0.0/16 10.0.0.0/8 172.16.0.0/12; do sudo ufw allow from $n to any port %d "
        "proto tcp; sudo ufw allow from $n to any port 5353 proto udp; done\n"
        "             (5353/udp is local discovery: how the phone finds this computer again on another network, "
        "such as a tether or hotspot)\n"
        "  firewalld: sudo firewall-cmd --permanent --add-port=%d/tcp --add-port=5353/udp && sudo firewall-cmd "
        "--reload\n" % (port, port, port))


LOOPBACK_WARNING = ("  ! the phone port listens on 127.0.0.1 only, this computer's own loopback address, so a phone "
                    "cannot reach it. Set bind=0.0.0.0 in the config file.\n")


def ended(pid):
    """The process has ended (gone, or a zombie not yet reaped)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(") ", 1)[1].startswith("Z")
    except OSError:
        return True


class Terminal:
    """`velmod` with a pseudo-terminal as its standard input, output and error."""

    def __init__(self, args, env):
        self.master, slave = pty.openpty()
        self.proc = subprocess.Popen([program()] + args, env=env, stdin=slave, stdout=slave, stderr=slave,
                                     start_new_session=True)
        os.close(slave)
        self.seen = b""

    def text(self):
        # The terminal turns each line feed into CR LF.
        return self.seen.decode("utf-8", "replace").replace("\r\n", "\n")

    def read_until(self, marker, timeout=30.0):
        """Everything written so far, once the marker (a regex) is in it."""
        end = time.monotonic() + timeout
        while not re.search(marker, self.text()):
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("no %r in the terminal; it shows:\n%s" % (marker, self.text()))
            ready, _, _ = select.select([self.master], [], [], min(left, 0.2))
            if ready:
                try:
                    chunk = os.read(self.master, 65536)
                except OSError:  # the program ended and the terminal closed
                    chunk = b""
                if not chunk and self.proc.poll() is not None:
                    raise AssertionError("ended before %r; it shows:\n%s" % (marker, self.text()))
                self.seen += chunk
        return self.text()

    def type(self, text):
        os.write(self.master, text.encode())

    def finish(self, timeout=30.0):
        code = self.proc.wait(timeout)
        while True:
            try:
                ready, _, _ = select.select([self.master], [], [], 0.2)
                chunk = os.read(self.master, 65536) if ready else b""
            except OSError:
                chunk = b""
            if not chunk:
                break
            self.seen += chunk
        os.close(self.master)
        return code


class CliTest(unittest.TestCase):
    def setUp(self):
        self.d = Daemon()
        self.d.write_config()

    def tearDown(self):
        # A daemon started in the background by the test goes with it.
        try:
            pid = int(self.d.read("daemon.pid").strip())
            os.kill(pid, signal.SIGKILL)
        except (OSError, ValueError):
            pass
        self.d.close()

    def velmod(self, *args, timeout=60.0):
        r = subprocess.run([program()] + list(args), env=self.d.env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=timeout)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def state(self):
        return self.d.get("/api/state").json()


class StartStatusStop(CliTest):
    def test_start_status_stop(self):
        self.assertEqual(self.velmod("start"), (0, "velmod started.\n", ""))
        self.assertTrue(os.path.exists(self.d.path("daemon.log")))
        self.assertEqual(self.velmod("status"), (0, "velmod %s running; phones connect on port %d\n"
                                                   "page http://127.0.0.1:%d\n"
                                                   "no phone linked (run: velmod pair)\n"
                                                   % (VERSION, self.d.phone_port, self.d.web_port), ""))
        self.assertEqual(self.velmod("start"), (0, "velmod is already running.\n", ""))
        self.assertEqual(self.velmod("stop"), (0, "velmod stopped.\n", ""))
        self.assertEqual(self.velmod("status"),
                         (3, "not running (velmod is not running (start it with: velmod start))\n", ""))
        self.assertEqual(self.velmod("stop"), (0, "velmod is not running.\n", ""))
        log = self.d.read("daemon.log")
        self.assertIn("velmod %s ready: phone port %d, page http://127.0.0.1:%d\n"
                      % (VERSION, self.d.phone_port, self.d.web_port), log)

    def test_starts_at_once_say_started_once(self):
        """Several starts at once: one daemon runs, and only the start whose program became
        it says it started it; the others say it was already running."""
        results = [None] * 3

        def start(i):
            results[i] = self.velmod("start", timeout=120)

        threads = [threading.Thread(target=start, args=(i,)) for i in range(len(results))]
        for t in threads:
            t.start()
        try:
            for t in threads:
                t.join(150)
            for code, out, err in results:
                self.assertEqual(code, 0, (out, err))
                self.assertIn(out, ("velmod started.\n", "velmod is already running.\n",
                                    "velmod is already running (another start was first).\n"), err)
            self.assertEqual([out for _, out, _ in results].count("velmod started.\n"), 1, results)
        finally:
            # The daemon a start made goes whatever the answers were.
            self.assertEqual(self.velmod("stop"), (0, "velmod stopped.\n", ""))

    def test_run_against_another_programs_lock_names_that_program(self):
        """The data folder's lock held by another program (not a daemon), under the note an
        earlier daemon left: a run names the process that holds the lock, not that note."""
        import fcntl
        self.assertEqual(self.velmod("start"), (0, "velmod started.\n", ""))
        self.assertEqual(self.velmod("stop"), (0, "velmod stopped.\n", ""))
        stale = self.d.read("daemon.lock").strip()
        self.assertRegex(stale, r"^\d+$")
        fd = os.open(self.d.path("daemon.lock"), os.O_RDONLY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            r = subprocess.run([program(), "run"], env=self.d.env, stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=60)
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertEqual(r.stderr.decode(), "velmod is already running on this data folder (pid %d)\n" % os.getpid())
            self.assertEqual(self.d.read("daemon.lock").strip(), stale)
        finally:
            os.close(fd)

    def test_a_page_port_the_system_chooses(self):
        # web_port=0: the daemon names the port it was given in web.port, and the command
        # line goes there; once it has stopped, nothing is left of it.
        self.d.config["web_port"] = "0"
        self.d.write_config()
        self.assertEqual(self.velmod("start"), (0, "velmod started.\n", ""))
        port = int(self.d.read("web.port"))
        self.assertIn("velmod %s ready: phone port %d, page http://127.0.0.1:%d\n"
                      % (VERSION, self.d.phone_port, port), self.d.read("daemon.log"))
        self.assertEqual(self.velmod("status"), (0, "velmod %s running; phones connect on port %d\n"
                                                   "page http://127.0.0.1:%d\n"
                                                   "no phone linked (run: velmod pair)\n"
                                                   % (VERSION, self.d.phone_port, port), ""))
        self.assertEqual(self.velmod("start"), (0, "velmod is already running.\n", ""))
        pid = int(self.d.read("daemon.pid"))
        self.assertEqual(self.velmod("stop"), (0, "velmod stopped.\n", ""))
        self.assertTrue(wait(lambda: ended(pid)), "the daemon still runs")
        self.assertFalse(os.path.exists(self.d.path("web.port")))
        self.assertEqual(self.velmod("status"),
                         (3, "not running (velmod is not running (start it with: velmod start))\n", ""))
        self.assertEqual(self.velmod("stop"), (0, "velmod is not running.\n", ""))

    def test_the_port_the_running_daemon_names(self):
        # The daemon runs with other settings than the command's: the command goes to the port
        # the daemon names in its locked web.port, whatever its own settings say.
        for daemon_env, command_env in (({"VELMOD_WEB_PORT": "0"}, {}),
                                        ({}, {"VELMOD_WEB_PORT": str(free_port())})):
            with self.subTest(daemon=daemon_env, command=command_env):
                env = dict(self.d.env)
                self.d.env.update(daemon_env)
                try:
                    self.d.start()
                finally:
                    self.d.env = env
                try:
                    port = int(self.d.ready.group(3))
                    self.assertEqual(int(self.d.read("web.port")), port)
                    command = dict(env, **command_env)

                    def velmod(*args):
                        r = subprocess.run([program()] + list(args), env=command, stdin=subprocess.DEVNULL,
                                           capture_output=True, timeout=60)
                        return r.returncode, r.stdout.decode(), r.stderr.decode()

                    self.assertEqual(velmod("status"), (0, "velmod %s running; phones connect on port %d\n"
                                                           "page http://127.0.0.1:%d\n"
                                                           "no phone linked (run: velmod pair)\n"
                                                           % (VERSION, self.d.phone_port, port), ""))
                    self.assertEqual(velmod("start"), (0, "velmod is already running.\n", ""))
                    self.assertEqual(velmod("stop"), (0, "velmod stopped.\n", ""))
                    self.assertEqual(self.d.wait(), 0)
                    self.assertEqual(velmod("status"),
                                     (3, "not running (velmod is not running (start it with: velmod start))\n", ""))
                finally:
                    self.d.kill()

    def test_a_note_left_by_a_killed_daemon(self):
        # web_port=0 and a daemon killed: its web.port names a port no daemon holds, which
        # another program of this account now answers with a 404 page. No daemon runs:
        # status says so, and start starts one on a port of its own.
        self.d.config["web_port"] = "0"
        self.d.write_config()
        self.assertEqual(self.velmod("start")[0], 0)
        stale = int(self.d.read("web.port"))
        pid = int(self.d.read("daemon.pid"))
        os.kill(pid, signal.SIGKILL)
        self.assertTrue(wait(lambda: ended(pid)), "the daemon still runs")
        self.assertEqual(int(self.d.read("web.port")), stale)
        other = socket.socket()
        other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)

        def bound():
            # Free once the last of the killed daemon's threads is gone.
            try:
                other.bind(("127.0.0.1", stale))
                return True
            except OSError:
                return False

        self.assertTrue(wait(bound), "the killed daemon's port stays taken")
        other.listen(16)
        asked = []

        def answer():
            while True:
                try:
                    c, _ = other.accept()
                except OSError:
                    return
                with c:
                    asked.append(c.recv(65536))
                    c.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 9\r\n\r\nnot found")

        threading.Thread(target=answer, daemon=True).start()
        try:
            self.assertEqual(self.velmod("status"),
                             (3, "not running (velmod is not running (start it with: velmod start))\n", ""))
            self.assertEqual(self.velmod("start"), (0, "velmod started.\n", ""))
            port = int(self.d.read("web.port"))
            self.assertNotEqual(port, stale)
            self.assertEqual(self.velmod("status")[0], 0)
            self.assertEqual(asked, [])
            self.assertEqual(self.velmod("stop"), (0, "velmod stopped.\n", ""))
        finally:
            other.close()

    def test_a_note_that_cannot_be_replaced(self):
        # web_port=0 and a web.port that can be neither removed nor written (on Windows, a
        # note a killed daemon left that another program holds open; here a folder of that
        # name): the daemon names its port under the note's other name, and the command line
        # finds it there.
        self.d.config["web_port"] = "0"
        self.d.write_config()
        os.makedirs(self.d.path("web.port/kept"))
        self.assertEqual(self.velmod("start"), (0, "velmod started.\n", ""), self.d.read("daemon.log"))
        port = int(self.d.read("web.port.aside"))
        log = self.d.read("daemon.log")
        self.assertIn("velmod %s ready: phone port %d, page http://127.0.0.1:%d\n" % (VERSION, self.d.phone_port, port),
                      log)
        self.assertIn("velmod: cannot write %s: Is a directory; the page port is named in %s\n"
                      % (self.d.path("web.port"), self.d.path("web.port.aside")), log)
        self.assertEqual(self.velmod("status"), (0, "velmod %s running; phones connect on port %d\n"
                                                   "page http://127.0.0.1:%d\n"
                                                   "no phone linked (run: velmod pair)\n"
                                                   % (VERSION, self.d.phone_port, port), ""))
        self.assertEqual(self.velmod("start"), (0, "velmod is already running.\n", ""))
        pid = int(self.d.read("daemon.pid"))
        self.assertEqual(self.velmod("stop"), (0, "velmod stopped.\n", ""))
        self.assertTrue(wait(lambda: ended(pid)), "the daemon still runs")
        self.assertFalse(os.path.exists(self.d.path("web.port.aside")))
        self.assertTrue(os.path.isdir(self.d.path("web.port/kept")))
        self.assertEqual(self.velmod("status")[0], 3)

    def test_status_of_a_daemon_that_refuses_the_key(self):
        self.d.start()
        with open(self.d.path("web.token"), "w") as f:
            f.write("0" * 64 + "\n")
        code, out, err = self.velmod("status")
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith("velmod: "), err)
        self.assertNotIn("not running", err)
        # Stop cannot ask it to quit with a stale key: it keeps answering.
        self.assertEqual(self.velmod("stop"), (1, "", "velmod is slow to stop.\n"))

    def test_start_with_a_data_folder_that_cannot_be_written(self):
        with tempfile.NamedTemporaryFile() as f:
            home = os.path.join(f.name, "home")
            env = dict(self.d.env, VELMOD_HOME=home)
            r = subprocess.run([program(), "start"], env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
            self.assertEqual((r.returncode, r.stdout.decode(), r.stderr.decode()),
                             (1, "", "velmod: cannot write to the data folder %s: Not a directory\n" % home))

    def test_log_of_exactly_a_million_bytes_is_kept(self):
        for size, kept in ((1000000, True), (1000001, False)):
            with open(self.d.path("daemon.log"), "wb") as f:
                f.write(b"x" * size)
            self.assertEqual(self.velmod("start"), (0, "velmod started.\n", ""))
            self.assertEqual(self.velmod("stop"), (0, "velmod stopped.\n", ""))
            with open(self.d.path("daemon.log"), "rb") as f:
                log = f.read()
            self.assertEqual(log.startswith(b"x" * size), kept, size)
            self.assertIn(b" ready: phone port ", log)
            self.assertEqual(len(log) > size, kept)

    def test_a_start_against_a_silent_listener(self):
        # Something else holds the page port: it takes every connection and never
        # answers. The started daemon cannot bind the port and ends; the start notices,
        # says why in the daemon's own words and gives up.
        with socket.socket() as taken:
            taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            taken.bind(("127.0.0.1", self.d.web_port))
            taken.listen(64)
            held = []
            stop = threading.Event()

            def hold_each():
                taken.settimeout(0.2)
                while not stop.is_set():
                    try:
                        held.append(taken.accept()[0])
                    except OSError:
                        pass

            holder = threading.Thread(target=hold_each)
            holder.start()
            try:
                with open(self.d.path("web.token"), "w") as f:
                    f.write("a" * 64 + "\n")
                code, out, err = self.velmod("start", timeout=30)
            finally:
                stop.set()
                holder.join()
                for c in held:
                    c.close()
        self.assertEqual((code, out), (1, ""))
        self.assertRegex(err, r"\Avelmod: already running, or port %d is taken \([^\n]*\)\n"
                         r"velmod did not come up; see %s\n\Z" % (self.d.web_port, re.escape(self.d.path("daemon.log"))))


class Pair(CliTest):
    def setUp(self):
        super().setUp()
        self.d.start()

    def pair(self, answer, phone):
        """`velmod pair` in a terminal; the phone takes the typed code; `answer` is typed."""
        term = Terminal(["pair"], self.d.env)
        shown = term.read_until(r"\n  address: [^\n]*\n\nWaiting for the phone \(the code works for two minutes\)\.\.\.\n")
        qr = self.d.get("/api/pair/qr.txt").json()
        typed = re.search(r"No camera\? Choose \"Enter a code\" and type:\n  (\S+)\n", shown).group(1)
        self.assertEqual(shown, "\nOn your phone open Velmo Plus > Devices > Scan a computer's code, and scan:\n\n"
                         + qr["terminal"] + "\nNo camera? Choose \"Enter a code\" and type:\n  " + typed
                         + "\n  address: 127.0.0.1:%d\n\n" % self.d.phone_port
                         + "Waiting for the phone (the code works for two minutes)...\n")
        self.assertIn("\x1b[30;107m\u2580\x1b[0m", qr["terminal"])
        self.assertEqual(self.state()["pairing"]["typed"], typed)

        pairing = phone.pair_begin(self.d.phone_port, typed)
        asked = term.read_until(r"Type y if they match, n if not: $")
        self.assertTrue(asked.endswith("\n%s shows these six digits. Do they match what your phone shows?\n\n"
                                       "    %s\n\nType y if they match, n if not: " % (phone.name, pairing.code)))
        result = {}
        finisher = threading.Thread(target=lambda: result.update(ok=pairing.finish(True)))
        finisher.start()
        term.type(answer + "\n")
        finisher.join(60)
        code = term.finish()
        return code, term.text()[len(asked) + len(answer) + 1:], result.get("ok")

    def test_pair_through_a_terminal(self):
        for answer in ("y", "YES", "  yEs "):
            phone = Phone(name="Phone %s" % answer.strip())
            code, rest, linked = self.pair(answer, phone)
            self.assertEqual((code, linked), (0, True), rest)
            self.assertEqual(rest.lstrip("\n"), "Linked to %s. Messages will start to appear.\n" % phone.name)
        self.assertEqual(len(self.state()["phones"]), 3)

        phone = Phone(name="Not this one")
        code, rest, linked = self.pair("yep", phone)
        self.assertEqual((code, linked), (1, False))
        self.assertEqual(rest.lstrip("\n"), "The codes were not confirmed on both devices.\n")
        self.assertNotIn(phone.device, [p["id"] for p in self.state()["phones"]])
        # The no ended that comparison: the next code asked for is a new code.
        self.assertEqual(self.d.post("/api/pair/start", {}).json()["kind"], "waiting")

    def test_interrupted_pair_withdraws_its_offer(self):
        term = Terminal(["pair"], self.d.env)
        term.read_until(r"Waiting for the phone \(the code works for two minutes\)\.\.\.\n")
        self.assertEqual(self.state()["pairing"]["kind"], "waiting")
        term.proc.send_signal(signal.SIGINT)
        self.assertEqual(term.finish(), 1)
        self.assertTrue(term.text().endswith("\nPairing was cancelled.\n"), term.text())
        self.assertEqual(self.state()["pairing"]["kind"], "idle")
        self.assertEqual(self.d.get("/api/pair/qr.txt").status, 404)

    def test_qr_routes_without_a_code(self):
        for path in ("/api/pair/qr.svg", "/api/pair/qr.txt"):
            r = self.d.get(path)
            self.assertEqual((r.status, r.json()), (404, {"error": "no code is showing"}))
        offer = self.d.post("/api/pair/start", {}).json()
        svg = self.d.get("/api/pair/qr.svg")
        self.assertEqual(svg.status, 200)
        self.assertTrue(svg.header("Content-Type").startswith("image/svg+xml"))
        # The picture reads back as the offer.
        png = subprocess.run(["rsvg-convert", "-w", "400", "-b", "white"], input=svg.body, capture_output=True,
                             check=True).stdout
        read = subprocess.run(["zbarimg", "--raw", "-q", "-"], input=png, capture_output=True, check=True)
        self.assertEqual(read.stdout.decode().strip(), self.d.get("/api/pair/qr.txt").json()["text"])
        self.assertTrue(read.stdout.decode().startswith("velmolink:1:"))
        self.assertEqual(offer["kind"], "waiting")
        self.assertEqual(self.d.post("/api/pair/cancel", {}).json(), {"ok": True})
        self.assertEqual(self.d.get("/api/pair/qr.svg").status, 404)


class Unlink(CliTest):
    def setUp(self):
        super().setUp()
        self.d.start()

    def test_unlink_ends_the_live_session_and_forgets_the_phone(self):
        self.assertEqual(self.velmod("unlink"), (0, "Nothing is linked.\n", ""))
        phone = Phone(name="Ann's phone")
        offer = self.d.post("/api/pair/start", {}).json()
        pairing = phone.pair_begin(self.d.phone_port, offer["typed"])
        self.assertTrue(wait(lambda: self.state()["pairing"]["kind"] == "confirm"), "the pairing never reached the comparison")
        self.d.post("/api/pair/confirm", {"ok": True})
        self.assertTrue(pairing.finish(True))
        session = phone.connect(self.d.phone_port)
        session.open()
        session.send({"t": "Caught"})
        self.assertTrue(wait(lambda: self.state()["phones"][0]["state"] == "live"))

        # At a terminal it asks first; no (the default) changes nothing.
        for answer in ("", "n"):
            term = Terminal(["unlink"], self.d.env)
            term.read_until(r"Unlink Ann's phone and erase the copy kept here\? \(y/N\) $")
            term.type(answer + "\n")
            self.assertEqual(term.finish(), 0)
            self.assertTrue(term.text().endswith("Nothing was changed.\n"), term.text())
        self.assertEqual(len(self.state()["phones"]), 1)

        self.assertEqual(self.velmod("unlink"), (0, "Unlinked Ann's phone.\n", ""))
        self.assertEqual(self.state()["phones"], [])
        self.assertTrue(session.conn.closed_by_peer())
        session.close()
        self.assertEqual(self.velmod("status")[1], "velmod %s running; phones connect on port %d\n"
                         "page http://127.0.0.1:%d\nno phone linked (run: velmod pair)\n"
                         % (VERSION, self.d.phone_port, self.d.web_port))


class Words(CliTest):
    def test_a_word_not_in_the_table(self):
        # Backups are made and restored in the page: `backup` and `restore` are no commands.
        self.d.start()
        code, usage, err = self.velmod("help")
        self.assertEqual((code, err), (0, ""))
        self.assertTrue(usage.startswith("velmod - Velmo Plus on this computer\n\n"), usage)
        self.assertTrue(usage.endswith("\nData folder: %s\n" % self.d.home), usage)
        for args in (["backup"], ["restore", "/tmp/x.velmobak"], ["Status"], ["--remove"], ["frobnicate", "-h"]):
            self.assertEqual(self.velmod(*args), (64, usage, 'velmod: unknown command "%s"\n' % args[0]), args)
        self.assertEqual(self.velmod("status")[0], 0)  # the daemon is untouched


class Sealed(CliTest):
    def test_status_while_the_key_is_sealed(self):
        self.d.start()
        for name in ("Ann's phone", "Bo's phone"):
            self.d.pair(Phone(name=name))
        self.assertEqual(self.d.post("/api/lock/set", {"secret": "correct horse"}).status, 200)
        self.assertEqual(self.d.stop(), 0)
        self.d.start()
        self.assertEqual(self.velmod("status"), (0, "velmod %s running; phones connect on port %d\n"
                                                   "page http://127.0.0.1:%d\n"
                                                   "the key is locked, 2 phones linked; enter your passphrase in the "
                                                   "page (run: velmod open)\n"
                                                   % (VERSION, self.d.phone_port, self.d.web_port), ""))


class Doctor(CliTest):
    def report(self, running):
        p = self.d.phone_port
        head = "data folder   %s\nrunning       %s\nphone address 127.0.0.1:%d\n%s" % (
            self.d.home, "yes" if running else "no", p, LOOPBACK_WARNING)
        return head

    def test_without_daemon(self):
        # No daemon is started here, so the config may turn discovery on: only then is
        # its port 5353/udp in the advice. The Windows firewall is not named on Linux.
        for mdns in ("off", "on"):
            self.d.config["mdns"] = mdns
            self.d.write_config()
            code, out, err = self.velmod("doctor")
            self.assertEqual((code, out, err), (0, self.report(False) + "port %d      free\n" % self.d.phone_port
                                                + advice(self.d.phone_port, mdns == "on"), ""))
            self.assertNotIn("Windows", out)

    def test_with_the_phone_port_taken(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", self.d.phone_port))
            taken.listen()
            self.assertEqual(self.velmod("doctor"),
                             (0, self.report(False) + "port %d      cannot listen: Address already in use\n"
                              % self.d.phone_port + advice(self.d.phone_port), ""))

    def test_doubtful_config_lines(self):
        # Each line that is ignored or doubtful is named at the daemon's start and by doctor.
        with open(self.d.path("config"), "a") as f:
            f.write("prot=47821\nnotify=none\nweb_port=abc\n")
        warnings = ["config line 7 ignored: prot=47821 (unknown key; the keys are port, web_port, name, bind, notify, "
                    "advertise, mdns, update_check, update_auto, mailbox, mailbox_token)",
                    "config line 8 ignored: notify=none (notify is sender, full or off)",
                    "config line 9 ignored: web_port=abc (not a port number from 1 to 65535)"]
        code, out, err = self.velmod("doctor")
        self.assertEqual((code, err), (0, ""))
        self.assertTrue(out.startswith("data folder   %s\n" % self.d.home
                                       + "".join("  ! %s\n" % w for w in warnings)), out)
        self.d.start()
        self.assertEqual(self.d.lines[:3], ["velmod: " + w for w in warnings])

    def test_with_a_daemon(self):
        self.d.start()
        self.assertEqual(self.velmod("doctor"), (0, self.report(True) + "phone port    %d\n" % self.d.phone_port
                                                 + advice(self.d.phone_port), ""))


class Updates(CliTest):
    def test_a_build_without_update_address(self):
        # This test build names no address, and install.conf names none either.
        with open(self.d.path("install.conf"), "w") as f:
            f.write("\n")
        self.assertEqual(self.velmod("check"), (1, "", "Could not check: this build has no update address\n"))
        self.assertEqual(self.velmod("update"), (1, "", "Could not check: this build has no update address\n"))
        self.d.start()
        r = self.d.post("/api/update", {})
        self.assertEqual((r.status, r.json()), (500, {"error": "this build has no update address"}))


class Open(CliTest):
    """`velmod setup` and `velmod open` with a stand-in for the first browser the program
    looks for, which records its arguments: they hold a login page of the data folder,
    never the login code, which every account could read in the process table."""

    def setUp(self):
        super().setUp()
        self.d.start()
        self.bin = tempfile.mkdtemp(prefix="velmod-browser-")
        self.record = os.path.join(self.bin, "argv")
        browser = os.path.join(self.bin, "microsoft-edge")
        with open(browser, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$@" > "%s.tmp" && mv "%s.tmp" "%s"\n' % ((self.record,) * 3))
        os.chmod(browser, 0o755)

    def tearDown(self):
        shutil.rmtree(self.bin, ignore_errors=True)
        super().tearDown()

    def browser_args(self, *args):
        """Runs velmod with the stand-in browser first on PATH: its output and the browser's arguments."""
        env = dict(self.d.env)
        env["PATH"] = self.bin + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")
        r = subprocess.run([program()] + list(args), env=env, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=60)
        self.assertTrue(wait(lambda: os.path.exists(self.record), 10), r)
        with open(self.record) as f:
            argv = f.read().splitlines()
        os.remove(self.record)
        return (r.returncode, r.stdout.decode(), r.stderr.decode()), argv

    def login(self, url, site):
        """The login address as a browser follows it: the cookie it gets and where it goes next."""
        raw = raw_request(self.d.web_port, ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nSec-Fetch-Site: %s\r\n\r\n"
                                            % (url[len("http://127.0.0.1:%d" % self.d.web_port):], self.d.web_port,
                                               site)).encode())
        return parse_response(raw)

    def test_the_browser_gets_a_login_page_not_the_code(self):
        base = "http://127.0.0.1:%d" % self.d.web_port
        pages = []  # the login pages, in order
        for args, path, out in ((["setup"], "/setup", "Velmo Plus setup is open in its own window.\n"),
                                (["open"], "/setup", "Velmo Plus setup is open in its own window.\n"),
                                (["open"], "/", base + "/\n")):
            if path == "/":
                self.d.pair(Phone(name="Ann's phone"))
            result, argv = self.browser_args(*args)
            self.assertEqual(result, (0, out, ""))
            self.assertEqual(len(argv), 1, argv)
            m = re.fullmatch(r"--app=file://(%s/open-[0-9a-f]{32}\.html)" % re.escape(self.d.home), argv[0])
            self.assertTrue(m, argv)
            page = m.group(1)
            st = os.stat(page)
            self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid), (0o600, os.geteuid()))
            self.assertEqual(stat.S_IMODE(os.stat(self.d.home).st_mode), 0o700)
            with open(page) as f:
                html = f.read()
            to = re.search(r'<meta http-equiv="refresh" content="0;url=([^"]*)">', html).group(1)
            code = re.fullmatch(re.escape(base + path) + r"\?l=([0-9a-f]{32})", to).group(1)
            self.assertNotIn(code, " ".join(argv))

            # Followed from the file (another site to the page): the key cookie, then one
            # step of the page's own to the page, which opens with it.
            r = self.login(to, "cross-site")
            self.assertEqual(r.status, 200)
            self.assertEqual(r.header("Set-Cookie"),
                             "velmod=%s; HttpOnly; SameSite=Strict; Path=/; Max-Age=31536000" % self.d.token)
            self.assertEqual(r.body.decode(), '<!doctype html>\n<meta http-equiv="refresh" content="0;url=%s">\n'
                             '<link rel="icon" href="/icon.svg" type="image/svg+xml">\n' % path)
            r = self.d.get(path, key=False, headers={"Cookie": "velmod=" + self.d.token})
            self.assertEqual(r.status, 200)
            self.assertNotIn(b"velmod open", r.body)  # not the page asking for the key
            # The code works once.
            self.assertNotIn("Set-Cookie", [k for k, _ in self.login(to, "cross-site").headers])
            pages.append(page)

        # Once a login code is dead, the daemon's tick removes its page.
        old = time.time() - 120
        os.utime(pages[0], (old, old))
        self.assertTrue(wait(lambda: not os.path.exists(pages[0]), 60))

    def test_uninstall_takes_the_login_pages(self):
        # The data folder's uninstaller (scripts/install as install.sh), run as the page's
        # Remove runs it, for a user whose home is a temporary folder: the program in
        # ~/.local/bin is the built one, and a stand-in systemctl reaches no user manager.
        result, argv = self.browser_args("setup")
        self.assertEqual(result[0], 0, result)
        pages = [n for n in os.listdir(self.d.home) if re.fullmatch(r"open-[0-9a-f]{32}\.html", n)]
        self.assertEqual(len(pages), 1, os.listdir(self.d.home))
        user = tempfile.mkdtemp(prefix="velmod-user-")
        self.addCleanup(shutil.rmtree, user, True)
        os.makedirs(os.path.join(user, ".local", "bin"))
        os.symlink(os.path.abspath(program()), os.path.join(user, ".local", "bin", "velmod"))
        with open(os.path.join(self.bin, "systemctl"), "w") as f:
            f.write("#!/bin/sh\nexit 1\n")
        os.chmod(os.path.join(self.bin, "systemctl"), 0o755)
        script = self.d.path("install.sh")
        shutil.copyfile(os.path.join(REPO, "scripts", "install"), script)
        os.chmod(script, 0o700)
        env = {k: v for k, v in self.d.env.items() if k != "DBUS_SESSION_BUS_ADDRESS"}
        env.update(HOME=user, XDG_DATA_HOME=os.path.join(user, ".local", "share"),
                   XDG_CONFIG_HOME=os.path.join(user, ".config"), XDG_CACHE_HOME=os.path.join(user, ".cache"),
                   XDG_RUNTIME_DIR=os.path.join(user, "run"),
                   PATH=self.bin + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"))
        r = subprocess.run(["sh", script, "--uninstall"], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=120)
        self.assertEqual((r.returncode, r.stdout.decode(), r.stderr.decode()),
                         (0, "", "install: removed velmod; its data folder %s is kept\n" % self.d.home))
        self.assertEqual(self.d.wait(), 0)  # stopped by the uninstaller
        left = sorted(os.listdir(self.d.home))
        self.assertFalse([n for n in left if n.startswith("open-") or n == "install.sh"], left)
        for kept in ("config", "web.token", "identity.key"):
            self.assertIn(kept, left)
        self.assertFalse(os.path.lexists(os.path.join(user, ".local", "bin", "velmod")))


class Plus(CliTest):
    def test_plus_status_and_a_wrong_word(self):
        self.d.start()
        self.assertEqual(self.velmod("plus", "status"),
                         (0, "service   not set (velmod plus config <host:port> <key64>)\n"
                             "signed in no (velmod plus enrol <number>)\n"
                             "phone     Not connected (velmod plus link)\n", ""))
        self.assertEqual(self.velmod("plus", "code"),
                         (64, "", "usage: velmod plus status | config <host:port> <key64> | enrol <number> | link | "
                                  "code <6digits> | unlink | ack\n"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
