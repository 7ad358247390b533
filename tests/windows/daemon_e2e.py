"""velmod.exe under wine, end to end: `velmod.exe run` on a data folder of its own, to which
the stand-in phone (Linux, python3-dissononce) pairs by code and pushes a batch, while a
Linux HTTP client reads the page API with the page key. `start` and `stop` run it in the
background, its lines in daemon.log as they come. velmodw.exe, the windowed program, answers
the command line as velmod.exe does; both are shipped without symbols and small.

Run by CTest in the Windows build: /usr/bin/python3 daemon_e2e.py, with VELMOD_RUNNER
(scripts/wine-run), VELMOD_EXE and VELMOD_EXEW (the two programs) and VELMOD_BUILD_TYPE (a
Debug build keeps its symbols). The daemon must share the
test's network namespace, so the test runs inside `scripts/wine-run --session` (it starts one
when run outside).
"""

import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.parse

RUNNER = os.environ["VELMOD_RUNNER"]
if not os.environ.get("VELMOD_WINE_SESSION"):
    os.execv(RUNNER, [RUNNER, "--session", sys.executable] + sys.argv)

from phone import Phone, up  # noqa: E402
from velmod_daemon import READY, Daemon, wait  # noqa: E402
import velmobak  # noqa: E402

EXE = os.environ["VELMOD_EXE"]
EXEW = os.environ["VELMOD_EXEW"]


def windows_path(path):
    """The path as a Windows program under wine sees it: the Linux tree is drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def make_share(test, name=""):
    r"""A fresh folder shared as \\velmotest\NAME (NAME begins with `name`): its Linux path and
    its share path. Wine reaches a share through its prefix's dosdevices/unc/SERVER/SHARE, here
    a link to the folder."""
    folder = tempfile.mkdtemp(prefix="velmod-share-")
    test.addCleanup(shutil.rmtree, folder, True)
    server = os.path.join(os.environ["WINEPREFIX"], "dosdevices", "unc", "velmotest")
    os.makedirs(server, exist_ok=True)
    test.addCleanup(lambda: os.path.isdir(server) and not os.listdir(server) and os.rmdir(server))
    link = os.path.join(server, name + os.path.basename(folder))
    os.symlink(folder, link)
    test.addCleanup(os.remove, link)
    return folder, "\\\\velmotest\\" + os.path.basename(link)


def velmod_command(env, *args):
    """velmod.exe run with these arguments: its exit code, output and error output."""
    # Files, not pipes: under wine the detached daemon's Unix process keeps the descriptors
    # its starter had, so a pipe would not end while the daemon runs.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        code = subprocess.run([RUNNER, EXE] + list(args), env=env, stdin=subprocess.DEVNULL, stdout=out,
                              stderr=err, timeout=120).returncode
        out.seek(0)
        err.seek(0)
        return code, out.read().decode(), err.read().decode()


def fetch_an_attachment(test, d):
    """A phone pairs with the started daemon d and pushes one message, whose 4-byte picture
    ("pics") the page then fetches: the phone, its open session and the message's id."""
    phone = Phone(name="Ann's phone")
    d.pair(phone)
    session = phone.connect(d.phone_port)
    session.open(plan={"epoch": "e1", "snap": "s0", "total": 1, "todo": 1})
    session.send_batch([up(1, "+15550001", "a picture")], log=1, snap="done")
    test.assertEqual(session.recv_kind("Ack")["log"], 1)
    (mid,), = d.query("SELECT id FROM messages WHERE provider_id=1")
    d.get("/api/media/list?id=%d" % mid)
    session.recv_kind("MediaList")
    session.send({"t": "MediaInfo", "r": 1, "parts": [{"n": 0, "mime": "image/png", "name": "a.png", "size": 4}]})
    test.assertTrue(wait(lambda: d.get("/api/media/state?id=%d" % mid).json()["state"] == "done"))
    d.get("/api/media/get?id=%d&n=0" % mid)
    get = session.recv_kind("MediaGet")
    session.send({"t": "MediaData", "r": 1, "n": 0, "off": get["off"], "total": 4, "data": "cGljcw=="})
    test.assertTrue(wait(lambda: d.get("/api/media/state?id=%d&n=0" % mid).json()["state"] == "done"))
    return phone, session, mid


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


class DataFolderOnAShare(unittest.TestCase):
    r"""A data folder on a network share (\\server\share\...): wine reaches a share through
    its prefix's dosdevices/unc/SERVER/SHARE, here a link to a folder of the test's. The page's
    "Back up now" writes into the data folder's backups folder there, and a backup made on the
    share, or given as a "\\?\" path, is restored by the path the answer gave. An attachment
    fetched into the share's media folder is removed when its phone is unlinked."""

    def share(self):
        return make_share(self)

    def test_backup_into_its_own_folder_and_restore_from_it(self):
        folder, share = self.share()
        home = os.path.join(folder, "Velmo")
        d = Daemon(command=[RUNNER, EXE], home=home, home_as=lambda _: share + "\\Velmo")
        self.addCleanup(d.close)
        d.start()
        phone = Phone(name="Ann's phone")
        d.pair(phone)
        session = phone.connect(d.phone_port)
        session.open(plan={"epoch": "e1", "snap": "s0", "total": 2, "todo": 2})
        session.send_batch([up(1, "+15550001", "hello"), up(2, "+15550001", "and back", out=True)], log=1,
                           snap="done")
        self.assertEqual(session.recv_kind("Ack")["log"], 1)
        session.close()

        elsewhere = os.path.join(folder, "elsewhere")
        long_share = "\\\\?\\UNC\\" + share[2:]
        cases = [
            ({}, share + "\\Velmo\\backups", os.path.join(home, "backups")),  # the page's default
            ({"dir": long_share + "\\Velmo\\backups"}, None, os.path.join(home, "backups")),
            ({"dir": "\\\\?\\" + windows_path(elsewhere)}, None, elsewhere),
        ]
        for body, answered_dir, linux_dir in cases:
            with self.subTest(body=body):
                r = d.post("/api/backup/run", body, timeout=120)
                self.assertEqual(r.status, 200, r.body)
                made = r.json()
                self.assertEqual(made["dir"], answered_dir or body["dir"])
                self.assertTrue(os.path.isfile(os.path.join(linux_dir, made["name"])), os.listdir(linux_dir))
                r = d.post("/api/backup/restore", {"path": made["dir"] + "\\" + made["name"]}, timeout=120)
                self.assertEqual(r.status, 200, r.body)
                self.assertEqual((r.json()["imported"], r.json()["already_present"]), (0, 2), r.json())
        self.assertEqual(d.stop(), 0)

    def test_a_fetched_attachment_goes_with_its_phone(self):
        folder, share = self.share()
        home = os.path.join(folder, "Velmo")
        d = Daemon(command=[RUNNER, EXE], home=home, home_as=lambda _: share + "\\Velmo")
        self.addCleanup(d.close)
        d.start()
        phone, session, mid = fetch_an_attachment(self, d)
        (stored,), = d.query("SELECT path FROM sync_media WHERE r=1 AND n=0")
        self.assertTrue(stored.startswith(share + "\\Velmo\\media\\"), stored)
        media = os.path.join(home, "media")

        def files():
            return [name for _, _, names in os.walk(media) for name in names]

        self.assertEqual(len(files()), 1)
        session.close()
        r = d.post("/api/unlink", {"device": phone.device})
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(files(), [])
        self.assertEqual(d.stop(), 0)


class DataFolderNamedBeyondAscii(unittest.TestCase):
    """A data folder whose name is outside ASCII and outside the Latin letters (a profile
    named in Greek or Japanese): an attachment fetched into it is served from it and stays
    fetched, one restored into it goes into the next backup, and the fetched one is removed
    when its phone is unlinked."""

    def test_an_attachment_is_served_backed_up_and_removed(self):
        folder = tempfile.mkdtemp(prefix="velmod-wine-")
        self.addCleanup(shutil.rmtree, folder, True)
        home = os.path.join(folder, "Ζωή 日本 café")
        d = Daemon(command=[RUNNER, EXE], home=home, home_as=windows_path)
        self.addCleanup(d.close)
        d.start()
        phone, session, mid = fetch_an_attachment(self, d)
        media = os.path.join(home, "media")

        def files():
            return [name for _, _, names in os.walk(media) for name in names]

        self.assertEqual(len(files()), 1)
        r = d.get("/api/media/get?id=%d&n=0" % mid)
        self.assertEqual((r.status, r.body), (200, b"pics"), r)
        self.assertEqual(d.get("/api/media/state?id=%d&n=0" % mid).json()["state"], "done")

        # A backup's attachment restored into the folder, then backed up again from it.
        attachment = b"restored bytes"
        plain = velmobak.write_archive([
            ("files/1", attachment, False),
            ("data.json", velmobak.data_json(messages=[velmobak.message(
                ["+15550003"], "+15550003", "with a file", 1700000999000,
                parts=[{"mime": "application/octet-stream", "name": "blob.dat", "size": len(attachment), "w": 0,
                        "h": 0, "file": "files/1"}])]), True)])
        made_here = os.path.join(folder, "py.velmobak")
        with open(made_here, "wb") as f:
            f.write(velmobak.seal_backup(plain, b"python made this", m_cost=1024, t_cost=1))
        r = d.post("/api/backup/restore", {"path": windows_path(made_here), "passphrase": "python made this"},
                   timeout=120)
        self.assertEqual((r.status, r.json()["attachments"]), (200, 1), r.body)
        with open(os.path.join(home, "restored", os.listdir(os.path.join(home, "restored"))[0]), "rb") as f:
            self.assertEqual(f.read(), attachment)
        r = d.post("/api/backup/run", {}, timeout=120)
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual((r.json()["messages"], r.json()["attachments"]), (2, 1), r.json())
        self.assertEqual(r.json()["dir"], windows_path(os.path.join(home, "backups")))

        session.close()
        r = d.post("/api/unlink", {"device": phone.device})
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(files(), [])
        self.assertEqual(d.stop(), 0)


class BackupsNamedBeyondAscii(unittest.TestCase):
    r"""Backups made into folders named outside ASCII (Greek, CJK, an emoji, Latin-1), on shares
    so named (also spelled "\\?\UNC\..."), and into the backups folder of a data folder so
    named (an account called José or 李 has one): the page's list of each folder names the
    backup by the path the backup's answer gave, and the backup is restored by that path."""

    def test_a_backup_is_listed_and_restored_where_it_was_made(self):
        folder = tempfile.mkdtemp(prefix="velmod-wine-")
        self.addCleanup(shutil.rmtree, folder, True)
        home = os.path.join(folder, "José 李")
        d = Daemon(command=[RUNNER, EXE], home=home, home_as=windows_path)
        self.addCleanup(d.close)
        d.start()
        phone = Phone(name="Ann's phone")
        d.pair(phone)
        session = phone.connect(d.phone_port)
        session.open(plan={"epoch": "e1", "snap": "s0", "total": 2, "todo": 2})
        session.send_batch([up(1, "+15550001", "hello"), up(2, "+15550001", "and back", out=True)], log=1,
                           snap="done")
        self.assertEqual(session.recv_kind("Ack")["log"], 1)
        session.close()

        cases = [("the backups folder", None, os.path.join(home, "backups"))]  # the page's default
        for label, name in [("Greek", "Ζωή"), ("CJK", "日本語"), ("emoji", "🙂 photos"), ("Latin-1", "café")]:
            made = os.path.join(folder, name)
            os.mkdir(made)
            cases.append((label, windows_path(made), made))
        for label, name, long in [("a share", "Ζωή日本", False), ("a \\\\?\\UNC share", "Σοφία", True)]:
            shared, share = make_share(self, name)
            cases.append((label, "\\\\?\\UNC\\" + share[2:] if long else share, shared))
        for label, given, linux_dir in cases:
            with self.subTest(folder=label):
                r = d.post("/api/backup/run", {"dir": given} if given else {}, timeout=120)
                self.assertEqual(r.status, 200, r.body)
                made = r.json()
                self.assertEqual(made["dir"], given or windows_path(linux_dir))
                self.assertTrue(os.path.isfile(os.path.join(linux_dir, made["name"])), os.listdir(linux_dir))
                path = made["dir"] + "\\" + made["name"]
                r = d.get("/api/backup" + ("?dir=" + urllib.parse.quote(given, safe="") if given else ""))
                self.assertEqual(r.status, 200, r.body)
                self.assertEqual([f["path"] for f in r.json()["files"]], [path], r.json())
                r = d.post("/api/backup/restore", {"path": path}, timeout=120)
                self.assertEqual(r.status, 200, r.body)
                self.assertEqual((r.json()["imported"], r.json()["already_present"]), (0, 2), r.json())
        self.assertEqual(d.stop(), 0)


class PagePortNoteHeldOpen(unittest.TestCase):
    """A page port the system chooses (web_port=0): a daemon killed leaves its web.port, which
    another program then holds open for reading without sharing it for writing or deleting,
    so Windows refuses to replace or remove it. The next daemon still names the port it
    holds, and the command line finds it there."""

    def test_the_port_is_named_across_a_hard_kill_and_a_start(self):
        d = Daemon(command=[RUNNER, EXE], home_as=windows_path, config={"web_port": "0"})
        self.addCleanup(d.close)
        d.start()
        first = int(d.ready.group(3))
        self.assertEqual(d.read("web.port"), "%d\n" % first)
        d.kill()
        self.assertEqual(d.read("web.port"), "%d\n" % first)
        # Opened once the daemon is gone: its own handle shares the note for reading only.
        holder = subprocess.Popen([RUNNER, os.environ["VELMOD_HOLD_OPEN"], windows_path(d.path("web.port"))],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

        def let_go():
            holder.stdin.close()
            try:
                holder.wait(60)
            except subprocess.TimeoutExpired:
                holder.kill()
                holder.wait()
            holder.stdout.close()

        self.addCleanup(let_go)
        # A bound only against a holder that never starts: killed, its output ends.
        ender = threading.Timer(120, holder.kill)
        ender.start()
        try:
            self.assertEqual(holder.stdout.readline().strip(), b"held")
        finally:
            ender.cancel()

        def quit_started_daemon():
            # Whatever a failed check left running: the last ready line names its port.
            ready = [m for m in map(READY.match, self.daemon_log(d).splitlines()) if m]
            if ready and ready[-1].group(3) != "0":
                d.web_port = int(ready[-1].group(3))
                try:
                    d.post("/api/quit", {}, timeout=10)
                except OSError:
                    pass

        self.addCleanup(quit_started_daemon)
        self.assertEqual(velmod_command(d.env, "start"), (0, "velmod started.\r\n", ""), self.daemon_log(d))
        ready = [m for m in map(READY.match, self.daemon_log(d).splitlines()) if m]
        self.assertEqual(len(ready), 1, self.daemon_log(d))
        port = int(ready[0].group(3))
        code, out, err = velmod_command(d.env, "status")
        self.assertEqual((code, err), (0, ""), out)
        self.assertIn("page http://127.0.0.1:%d\r\n" % port, out)
        self.assertEqual(velmod_command(d.env, "start"), (0, "velmod is already running.\r\n", ""))
        self.assertEqual(velmod_command(d.env, "stop"), (0, "velmod stopped.\r\n", ""))
        self.assertEqual(velmod_command(d.env, "status")[0], 3)
        self.assertEqual(d.read("web.port"), "%d\n" % first)  # still held open: it stays as it was

    def daemon_log(self, d):
        try:
            with open(d.path("daemon.log"), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""


class BackgroundStart(unittest.TestCase):
    """`start` runs the program again detached, its output in daemon.log; `stop` ends it."""

    def daemon(self, env=None):
        d = Daemon(command=[RUNNER, EXE], home_as=windows_path, env=env)  # for its folder and configuration
        self.addCleanup(d.close)
        d.write_config()
        return d

    def run_command(self, d, *args):
        return velmod_command(d.env, *args)

    def daemon_log(self, d):
        with open(d.path("daemon.log"), encoding="utf-8", newline="") as f:
            return f.read()

    def test_start_then_stop(self):
        d = self.daemon()
        # Every line ends in CR LF, as Windows programs write theirs: the command line's, and
        # the daemon's own in daemon.log.
        self.assertEqual(self.run_command(d, "start"), (0, "velmod started.\r\n", ""))
        self.assertEqual(self.run_command(d, "start"), (0, "velmod is already running.\r\n", ""))
        self.assertEqual(d.get("/api/state").status, 200)
        stopped = self.run_command(d, "stop")
        log = self.daemon_log(d)
        self.assertEqual(stopped, (0, "velmod stopped.\r\n", ""), log)
        self.assertIn("velmod 1.14.0 ready: phone port %d, page http://127.0.0.1:%d\r\n" % (d.phone_port, d.web_port),
                      log)
        self.assertNotIn("\n", log.replace("\r\n", ""), log)
        self.assertFalse(os.path.exists(d.path("daemon.pid")))

    def test_a_line_of_a_running_daemon_is_in_its_log_at_once(self):
        # The phone link's debug line for a connection that names no known mode.
        d = self.daemon(env={"VELMOD_DEBUG": "1"})
        self.assertEqual(self.run_command(d, "start")[0], 0)
        with socket.create_connection(("127.0.0.1", d.phone_port), timeout=30) as s:
            s.sendall(b"?")
            self.assertEqual(s.recv(1), b"")  # closed by the daemon, which then says why
        line = "connection ended: protocol: unknown connection mode\r\n"
        self.assertTrue(wait(lambda: line in self.daemon_log(d), timeout=30), self.daemon_log(d))
        self.assertEqual(d.get("/api/state").status, 200)  # while it runs
        self.assertEqual(self.run_command(d, "stop"), (0, "velmod stopped.\r\n", ""))


def pe_header(path):
    """The first 4 KB of a Windows program and where its PE header begins."""
    with open(path, "rb") as f:
        head = f.read(4096)
    pe = struct.unpack_from("<I", head, 0x3C)[0]
    assert head[pe:pe + 4] == b"PE\0\0", path
    return head, pe


def pe_subsystem(path):
    """The subsystem a Windows program's header names: 2 windowed, 3 console."""
    head, pe = pe_header(path)
    return struct.unpack_from("<H", head, pe + 24 + 68)[0]  # the optional header's Subsystem


def pe_symbols_and_sections(path):
    """The COFF header's symbol count and the program's section names (a long name, such as
    those of debugging sections, shows as "/" and its place in the string table)."""
    head, pe = pe_header(path)
    sections, = struct.unpack_from("<H", head, pe + 6)
    symbols, = struct.unpack_from("<I", head, pe + 12)
    optional_size, = struct.unpack_from("<H", head, pe + 20)
    table = pe + 24 + optional_size
    names = [head[table + 40 * i:table + 40 * i + 8].rstrip(b"\0").decode("latin-1") for i in range(sections)]
    return symbols, names


class BothPrograms(unittest.TestCase):
    """The console and the windowed program answer alike: wine hands a windowed program the
    standard output and error it was started with, so their texts are compared too."""

    def test_one_console_program_and_one_windowed(self):
        self.assertEqual((pe_subsystem(EXE), pe_subsystem(EXEW)), (3, 2))

    def test_each_program_is_shipped_without_symbols_and_small(self):
        if os.environ.get("VELMOD_BUILD_TYPE") == "Debug":
            self.skipTest("a build to debug keeps its symbols")
        for exe in (EXE, EXEW):
            symbols, sections = pe_symbols_and_sections(exe)
            self.assertEqual(symbols, 0, exe)
            self.assertEqual([n for n in sections if n.startswith(("/", ".debug"))], [], exe)
            self.assertLessEqual(os.path.getsize(exe), 25_000_000, exe)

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
