#!/usr/bin/python3
"""Updates and setup against a real `velmod`: `check` and `update` against a stand-in
download server on loopback (its release list signed in Python with the test key the
tests build in), the setup, update and version-log routes of a running daemon, and the
update thread checking when the page asks.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import threading

from velmod_daemon import Daemon, program, wait

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "release"))
import release_server  # noqa: E402

TEST_KEY = os.path.join(ROOT, "tests", "release", "test_release.key")
SCRIPT = "param([string]$BaseUrl)\nWrite-Host \"installing from $BaseUrl\"\n"
NO_KEY = "this copy of the program carries no release key"
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what, flush=True)


class Site:
    """A folder of published files served on 127.0.0.1."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="velmod-site-")
        self.server = release_server.make_server(self.folder)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @property
    def base(self):
        return "http://127.0.0.1:%d/{file}" % self.port

    def publish(self, name, text):
        with open(os.path.join(self.folder, name), "w", newline="") as f:
            f.write(text)

    def release(self, version="1.15.0", build="516", other_key=False, listed=()):
        """A signed release; its list names the script and the files `listed`."""
        self.publish("latest", version + "\n")
        self.publish("latest.build", build + "\n")
        self.publish("install.ps1", SCRIPT)
        release_server.release(self.folder, TEST_KEY, list(listed), other_key)

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        shutil.rmtree(self.folder, ignore_errors=True)


def home_for(site):
    home = tempfile.mkdtemp(prefix="velmod-e2e-")
    with open(os.path.join(home, "install.conf"), "w") as f:
        f.write("# written by the installer\nbase_url=%s\n" % site.base)
    return home


def velmod(home, *args):
    env = dict(os.environ)
    env["VELMOD_HOME"] = home
    env["no_proxy"] = env["NO_PROXY"] = "*"  # loopback only, whatever proxy is set
    r = subprocess.run([program()] + list(args), env=env, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=120)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def test_command_line(site):
    home = home_for(site)
    try:
        site.release()
        code, out, err = velmod(home, "check")
        check(code == 10, "check exits 10 for a newer release (%d, %r)" % (code, err))
        check(out == "Version 1.15.0 is available (you have 1.14.0). Run: velmod update\n", "check line: %r" % out)

        site.publish("latest.build", "515\n")
        code, out, err = velmod(home, "check")
        check(code == 0, "check exits 0 for build 515 (%d)" % code)
        check(out == "You have the newest version (1.14.0).\n", "newest line: %r" % out)

        site.release()
        code, out, err = velmod(home, "update")
        if NO_KEY in err:
            print("velmod was built without the test release key; the install cases need it")
            sys.exit(77)
        check(out == "Updating 1.14.0 -> 1.15.0 ...\n", "update line: %r" % out)
        check(code == 1 and err == "Could not update: No such file or directory\n",
              "update reports the missing powershell (%d, %r)" % (code, err))
        saved = os.path.join(home, "update", "install.ps1")
        check(os.path.exists(saved) and open(saved, newline="").read() == SCRIPT, "the verified script is saved")
    finally:
        shutil.rmtree(home, ignore_errors=True)

    # A script changed after signing: refused, nothing written.
    home = home_for(site)
    try:
        site.release()
        site.publish("install.ps1", SCRIPT + "Remove-Item -Recurse C:\\\n")
        code, out, err = velmod(home, "update")
        check(code == 1 and err == "Could not update: install.ps1 is not the one the release was signed with; "
              "nothing was changed\n", "a changed script is refused (%d, %r)" % (code, err))
        check(not os.path.exists(os.path.join(home, "update", "install.ps1")), "nothing written for a changed script")

        # A list signed by another key: its version is not offered.
        site.release(other_key=True)
        code, out, err = velmod(home, "update")
        check(code == 1 and err == "Could not check: the release list is not signed by the release key; "
              "nothing was changed\n", "another key is refused (%d, %r)" % (code, err))
        check(not os.path.exists(os.path.join(home, "update", "install.ps1")), "nothing written for another key")
    finally:
        shutil.rmtree(home, ignore_errors=True)

    # Never an older or equal version, whatever its build number, and when the signed list
    # names `latest`, only the version it names.
    home = home_for(site)
    bound = ("latest", "latest.build")
    refused = "; nothing was changed\n"
    newest = (0, "You have the newest version (1.14.0).\n", "")
    have = (0, "You already have the newest version (1.14.0).\n", "")
    cases = (
        ("an older release with a higher build", ("1.13.0", "999", bound), None, newest, have),
        ("this version with a higher build", ("1.14.0", "999", ()), None, newest, have),
        ("an older signed release served as newer", ("1.13.0", "999", bound), "1.15.0",
         (1, "", "Could not check: latest is not the one the release was signed with" + refused),
         (1, "", "Could not check: latest is not the one the release was signed with" + refused)),
        ("a newer release, bound", ("1.15.0", "516", bound), None,
         (10, "Version 1.15.0 is available (you have 1.14.0). Run: velmod update\n", ""),
         (1, "Updating 1.14.0 -> 1.15.0 ...\n", "Could not update: No such file or directory\n")),
    )
    try:
        for what, (version, build, listed), served, want_check, want_update in cases:
            site.release(version, build, listed=listed)
            if served:
                site.publish("latest", served + "\n")
            saved = os.path.join(home, "update", "install.ps1")
            if os.path.exists(saved):
                os.remove(saved)
            got = velmod(home, "check")
            check(got == want_check, "check, %s: %r" % (what, got))
            got = velmod(home, "update")
            check(got == want_update, "update, %s: %r" % (what, got))
            check(os.path.exists(saved) == (want_update[0] == 1 and want_update[1] != ""),
                  "a script saved only for a newer release, %s" % what)
    finally:
        shutil.rmtree(home, ignore_errors=True)

    # Nothing recorded: check fails with exit code 1.
    bare = tempfile.mkdtemp(prefix="velmod-e2e-")
    try:
        code, out, err = velmod(bare, "check")
        check(code == 1 and err == "Could not check: this copy was not installed by the installer, so there is "
              "nowhere to look for updates\n", "check without install.conf (%d, %r)" % (code, err))
    finally:
        shutil.rmtree(bare, ignore_errors=True)


def changelog_cut(text):
    """The version log's cut of the changelog, written apart from the program's."""
    releases = []
    for piece in text.split("\n## ")[1:41]:
        head, _, rest = piece.partition("\n")
        groups, name, notes = [], "", []
        for line in rest.split("\n") if rest else []:
            if len(line.encode()) <= 1:
                continue
            if line.startswith("### "):
                if notes:
                    groups.append({"app": name, "notes": notes})
                name, notes = line[4:].strip(), []
            elif line.startswith("- ") and len(notes) < 30:
                notes.append(line[2:][:1500])
        if notes:
            groups.append({"app": name, "notes": notes})
        releases.append({"version": head.strip(), "groups": groups})
    return releases


def test_routes():
    with Daemon() as d:
        d.start()
        state = d.get("/api/setup/state")
        check(state.status == 200, "setup state answers 200")
        s = state.json()
        check(s.get("reach") == [{"addr": "127.0.0.1:%d" % d.phone_port, "ok": True}],
              "the phone listener's address is reachable: %r" % s.get("reach"))
        check(s.get("loopback", "").startswith("the phone port listens on 127.0.0.1 only")
              and s.get("open") is False and s.get("port") == d.phone_port and s.get("standard_port") == d.phone_port
              and s.get("on_standard") is True and s.get("fallback_port") == 47821 and s.get("os") == "windows",
              "setup state: %r" % s)
        check(list(s.keys()) == sorted(s.keys()), "setup keys in byte order")

        r = d.get("/api/whatsnew")
        with open(os.path.join(ROOT, "desktop", "assets", "changelog.md"), encoding="utf-8") as f:
            expected = changelog_cut(f.read())
        check(r.status == 200 and r.json()["releases"] == expected, "whatsnew cuts the compiled changelog")
        check(len(r.json()["next"]) == 6, "six planned features")

        for body, text in (({"port": 80}, "Choose 443 or a number from 1024 up."),
                           ({"port": 0}, "Choose a port between 1 and 65535."),
                           ({"port": "8080"}, "Choose a port between 1 and 65535."),
                           ({"port": 8080.0}, "Choose a port between 1 and 65535."),
                           ({"port": d.web_port}, "%d is used by this program's own page. Choose another." % d.web_port)):
            r = d.post("/api/setup/port", body)
            check(r.status == 200 and r.json() == {"ok": False, "error": text}, "port %r: %r" % (body, r))
        check("port=%d" % d.phone_port in d.read("config"), "a refused port leaves the configuration")
        check(d.post("/api/setup/menu").json() == {"ok": True}, "menu answers ok")

        r = d.post("/api/update")
        check(r.status == 500 and r.json() == {"error": "nothing recorded about where this was installed from"},
              "update without install.conf: %r" % r)

        d.post("/api/update/check", {})
        d.post("/api/update/check", {"force": True})
        st = d.get("/api/state").json()
        check(st.get("update_why") == "page opened", "the first reason stays: %r" % st.get("update_why"))
        d.stop()


def test_update_thread(site):
    site.release()
    home = home_for(site)
    try:
        with Daemon(home=home, config={"update_check": "on"}) as d:
            d.env["no_proxy"] = d.env["NO_PROXY"] = "*"
            d.start()
            check(d.post("/api/update/check", {"force": True}).json() == {"ok": True}, "check asked")
            seen = {}

            def checked():
                seen["st"] = d.get("/api/state").json()
                return seen["st"].get("update_outcome")

            wait(checked, 20)
            st = seen["st"]
            check(st.get("update_outcome") == "newer" and st.get("update_published") == "1.15.0"
                  and st.get("update") == "1.15.0" and st.get("update_why") == "button"
                  and st.get("update_checked_ms", 0) > 0, "the thread checked: %r" % {
                      k: v for k, v in st.items() if k.startswith("update")})

            # An older release with a higher build: the page is offered nothing, and an
            # install asked for all the same is refused.
            site.release("1.13.0", "999", listed=("latest", "latest.build"))
            before = st["update_checked_ms"]
            check(d.post("/api/update/check", {"force": True}).json() == {"ok": True}, "second check asked")
            wait(lambda: checked() and seen["st"].get("update_checked_ms") != before
                 and seen["st"].get("update_outcome") != "newer", 20)
            st = seen["st"]
            check(st.get("update_outcome") == "current" and st.get("update_published") == "1.13.0"
                  and st.get("update") is None, "an older release is not offered: %r" % {
                      k: v for k, v in st.items() if k.startswith("update")})
            r = d.post("/api/update")
            check(r.status == 500 and r.json() == {
                "error": "the published version 1.13.0 is not newer than this one (1.14.0); nothing was changed"},
                "an older release is not installed: %r" % r)
            check(not os.path.exists(os.path.join(home, "update", "install.ps1")), "no script for an older release")
            d.stop()
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    site = Site()
    try:
        test_command_line(site)
        test_routes()
        test_update_thread(site)
    finally:
        site.close()
    if failures:
        print("%d failed" % len(failures))
        sys.exit(1)
    print("update e2e: all passed")


if __name__ == "__main__":
    main()
