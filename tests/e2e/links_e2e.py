"""Opening links from the page against a running `velmod run` whose PATH holds recording
stand-ins for chromium, vlc and xdg-open: each writes its argv, NUL-separated, to a file.
The PATH holds nothing else, so no real browser or player can be reached.

Run by CTest with VELMOD_BIN set: /usr/bin/python3 links_e2e.py
"""

import os
import shutil
import tempfile
import unittest

from velmod_daemon import Daemon, wait

STAND_IN = """#!/usr/bin/python3
import os, sys
out = os.path.join(%r, os.path.basename(sys.argv[0]))
with open(out + ".tmp", "wb") as f:
    f.write(b"".join(os.fsencode(a) + b"\\0" for a in sys.argv))
os.replace(out + ".tmp", out)
"""

VIDEO_ID = "Ab3_-xY9zQ0"


class Links(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="velmod-links-")
        cls.bin = os.path.join(cls.tmp, "bin")
        cls.rec = os.path.join(cls.tmp, "rec")
        empty = os.path.join(cls.tmp, "empty")
        for d in (cls.bin, cls.rec, empty):
            os.makedirs(d)
        for name in ("chromium", "vlc", "xdg-open"):
            cls.stand_in(name)
        cls.d = Daemon(env={"PATH": cls.bin + ":" + empty})
        cls.d.start()

    @classmethod
    def tearDownClass(cls):
        try:
            assert cls.d.stop() == 0
        finally:
            cls.d.close()
            shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def stand_in(cls, name):
        path = os.path.join(cls.bin, name)
        with open(path, "w") as f:
            f.write(STAND_IN % cls.rec)
        os.chmod(path, 0o755)

    def recorded(self, name):
        """The arguments (after argv[0]) the stand-in was started with; it must run."""
        path = os.path.join(self.rec, name)
        self.assertTrue(wait(lambda: os.path.exists(path), 20), "%s never ran" % name)
        with open(path, "rb") as f:
            data = f.read()
        os.remove(path)
        args = [a.decode("utf-8") for a in data.split(b"\0")[:-1]]
        return args[1:]

    def choose(self, **members):
        r = self.d.post("/api/openwith", members)
        self.assertEqual((r.status, r.json()), (200, {"ok": True}))

    def open_link(self, url):
        r = self.d.post("/api/openlink", {"url": url})
        self.assertEqual(r.status, 200, r)
        return r.json()

    def test_web_link_reaches_the_browser_as_one_argument(self):
        self.choose(web="chromium")
        link = "https://example.com/p?a='1';b&c=$(id)&d=\"x\"`y`|z"
        self.assertEqual(self.open_link(link), {"ok": True, "with": "chromium"})
        args = self.recorded("chromium")
        self.assertEqual(args, ["--", "https://example.com/p?a='1';b&c=$(id)&d=%22x%22%60y%60%7Cz"])
        for kept in ("'", ";", "&", "$(id)"):
            self.assertIn(kept, args[1])
        for encoded in ('"', "`", "|"):
            self.assertNotIn(encoded, args[1])

    def test_video_link_reaches_the_player_in_canonical_form(self):
        self.choose(youtube="vlc")
        reply = self.open_link("https://m.youtube.com/watch?feature=share&v=%s&t=1m30s" % VIDEO_ID)
        self.assertEqual(reply, {"ok": True, "with": "vlc"})
        self.assertEqual(self.recorded("vlc"), ["https://www.youtube.com/watch?v=%s&t=90" % VIDEO_ID])

    def test_missing_program_falls_back_to_the_system(self):
        self.choose(web="chromium")
        os.rename(os.path.join(self.bin, "chromium"), os.path.join(self.tmp, "chromium"))
        try:
            self.assertEqual(self.open_link("https://example.com/after"), {"ok": True, "with": "system"})
            self.assertEqual(self.recorded("xdg-open"), ["https://example.com/after"])
            self.assertFalse(os.path.exists(os.path.join(self.rec, "chromium")))
        finally:
            os.rename(os.path.join(self.tmp, "chromium"), os.path.join(self.bin, "chromium"))

    def test_mail_and_check(self):
        r = self.d.post("/api/openmail", {"address": " Jo\u200b@Example.COM\n"})
        self.assertEqual((r.status, r.json()), (200, {"ok": True}))
        self.assertEqual(self.recorded("xdg-open"), ["mailto:Jo@example.com"])
        r = self.d.post("/api/linkcheck", {"url": "http://192.0.2.1:8080/"})
        self.assertEqual(r.json(), {"host": "192.0.2.1", "warnings": [
            "Not encrypted (http)", "Goes to a bare IP address", "Unusual port (:8080)"]})
        r = self.d.post("/api/openlink", {"url": "ftp://example.com/"})
        self.assertEqual((r.status, r.json()), (400, {"error": "Only web links can be opened."}))


if __name__ == "__main__":
    unittest.main()
