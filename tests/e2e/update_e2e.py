#!/usr/bin/python3
"""Updates and setup against a real `velmod`: `check` and `update` against a stand-in
download server on loopback (its release list signed in Python with the test key the
tests build in), the setup, update and version-log routes of a running daemon, the
update thread checking when the page asks and taking back a release it refuses, an
install from a slow server ending within the page's wait (`update_e2e.py slow`, alone),
and no download following a redirect from https to plain http.
"""

import http.server
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time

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

    def release(self, version="1.15.0", build="516", other_key=False, listed=(), bare=False):
        """A signed release; its list names the script, `latest` and `latest.build` (none
        for an empty build) and the files `listed`; a bare one, as lists signed before the
        version was named, only the script and the files `listed`."""
        self.publish("latest", version + "\n")
        if os.path.exists(os.path.join(self.folder, "latest.build")):
            os.remove(os.path.join(self.folder, "latest.build"))
        if build:
            self.publish("latest.build", build + "\n")
        self.publish("install.ps1", SCRIPT)
        release_server.release(self.folder, TEST_KEY, list(listed), other_key, bare)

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

    # Never an older version, whatever its build number, nor this one again without a
    # higher build number, and only the version the signed list names: a list that names
    # none (as the lists of releases published before it did) offers nothing.
    home = home_for(site)
    refused = "; nothing was changed\n"
    newest = (0, "You have the newest version (1.14.0).\n", "")
    have = (0, "You already have the newest version (1.14.0).\n", "")
    unnamed = "Could not check: the release list does not name its version" + refused
    cases = (
        ("an older release with a higher build", ("1.13.0", "999", False), None, newest, have),
        ("this version again", ("1.14.0", "515", False), None, newest, have),
        ("this version again, a later build", ("1.14.0", "999", False), None,
         (10, "Version 1.14.0 is available (you have 1.14.0). Run: velmod update\n", ""),
         (1, "Updating 1.14.0 -> 1.14.0 ...\n", "Could not update: No such file or directory\n")),
        ("an older signed release served as newer", ("1.13.0", "999", False), "1.15.0",
         (1, "", "Could not check: latest is not the one the release was signed with" + refused),
         (1, "", "Could not check: latest is not the one the release was signed with" + refused)),
        ("a newer release of a list that names no version", ("1.15.0", "516", True), None,
         (1, "", unnamed), (1, "", unnamed)),
        ("a newer release with no build of a list that names no version", ("9.9.9", "", True), None,
         (1, "", unnamed), (1, "", unnamed)),
        ("an older release of a list that names no version", ("1.13.0", "999", True), None, newest, have),
        ("a newer release", ("1.15.0", "516", False), None,
         (10, "Version 1.15.0 is available (you have 1.14.0). Run: velmod update\n", ""),
         (1, "Updating 1.14.0 -> 1.15.0 ...\n", "Could not update: No such file or directory\n")),
    )
    try:
        for what, (version, build, bare), served, want_check, want_update in cases:
            site.release(version, build, bare=bare)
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

            # Offered, then refused by a later check: the offer goes, and the outcome says why.
            # A check that does not reach the server keeps what the last one found.
            def checked_again(want):
                def now():
                    st = d.get("/api/state").json()
                    return {k: st.get(k) for k in ("update", "update_outcome", "update_published")}
                d.post("/api/update/check", {"force": True})
                wait(lambda: now() == want, 20)
                return now()

            offered = {"update": "1.15.0", "update_outcome": "newer", "update_published": "1.15.0"}
            refusals = (
                ("a list signed by another key", lambda: site.release(other_key=True),
                 "the release list is not signed by the release key; nothing was changed"),
                ("a list that names no version", lambda: site.release(bare=True),
                 "the release list does not name its version; nothing was changed"),
                ("a garbage version", lambda: site.publish("latest", "1.15 beta\n"),
                 "the published version number is not valid"),
            )
            for what, publish, why in refusals:
                site.release()
                check(checked_again(offered) == offered, "offered before %s" % what)
                publish()
                want = {"update": None, "update_outcome": "error: " + why, "update_published": "1.15.0"}
                got = checked_again(want)
                check(got == want, "%s takes the offer back: %r" % (what, got))
            site.release()
            checked_again(offered)
            os.remove(os.path.join(site.folder, "latest"))
            want = dict(offered, update_outcome="error: could not reach http://127.0.0.1:%d/latest" % site.port)
            got = checked_again(want)
            check(got == want, "a check that does not reach the server keeps the offer: %r" % got)
            d.stop()
    finally:
        shutil.rmtree(home, ignore_errors=True)


class Trickling(http.server.SimpleHTTPRequestHandler):
    """Serves each file whole but slowly: in six pieces 4.5 s apart (about 22 s), past curl's
    20 s for a whole download and within wget's 20 s between reads."""

    def copyfile(self, source, outputfile):
        data = source.read()
        step = max(1, -(-len(data) // 6))
        for at in range(0, len(data), step):
            if at:
                time.sleep(4.5)
            outputfile.write(data[at:at + step])
            outputfile.flush()

    def log_message(self, *args):
        pass


def test_slow_install(site):
    """Every file slow but complete: the install the page asks for ends within the page's
    180 s wait, saving and starting nothing, rather than starting the installer after the
    page has said the update did not finish."""
    site.release()
    folder = site.folder
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                             lambda *a, **k: Trickling(*a, directory=folder, **k))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    home = tempfile.mkdtemp(prefix="velmod-e2e-")
    bin_dir = tempfile.mkdtemp(prefix="velmod-bin-")
    started = os.path.join(bin_dir, "started")
    with open(os.path.join(home, "install.conf"), "w") as f:
        f.write("base_url=http://127.0.0.1:%d/{file}\n" % server.server_address[1])
    with open(os.path.join(bin_dir, "powershell"), "w") as f:
        f.write("#!/bin/sh\ntouch %s\n" % started)
    os.chmod(os.path.join(bin_dir, "powershell"), 0o755)
    try:
        with Daemon(home=home) as d:
            d.env["no_proxy"] = d.env["NO_PROXY"] = "*"
            d.env["PATH"] = bin_dir + ":" + d.env.get("PATH", "/usr/bin:/bin")
            d.start()
            began = time.monotonic()
            r = d.post("/api/update", timeout=600)
            took = time.monotonic() - began
            check(took < 180, "the install answered within the page's 180 s (%.0f s)" % took)
            check(r.status == 500 and r.json() == {
                "error": "the update server took too long to send the release; nothing was changed"},
                "a slow server's release is not installed: %r" % r)
            check(not os.path.exists(os.path.join(home, "update", "install.ps1")), "no script saved")
            check(not wait(lambda: os.path.exists(started), 3), "no installer started")
            d.stop()
    finally:
        server.shutdown()
        server.server_close()
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(bin_dir, ignore_errors=True)


def test_no_redirect_to_http(site):
    """An https address redirected to plain http: no download program follows it. wget is
    the only program here (its --https-only holds for recursive downloads only)."""
    site.release()
    work = tempfile.mkdtemp(prefix="velmod-tls-")
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    plain = "http://127.0.0.1:%d" % site.port

    class Redirect(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(302)
            self.send_header("Location", plain + self.path)
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Redirect)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    bin_dir = os.path.join(work, "bin")
    os.mkdir(bin_dir)
    os.symlink(shutil.which("wget"), os.path.join(bin_dir, "wget"))
    home = tempfile.mkdtemp(prefix="velmod-e2e-")
    base = "https://127.0.0.1:%d/{file}" % server.server_address[1]
    with open(os.path.join(home, "install.conf"), "w") as f:
        f.write("base_url=%s\n" % base)
    try:
        wgetrc = os.path.join(work, "wgetrc")
        with open(wgetrc, "w") as f:
            f.write("ca_certificate = %s\n" % cert)
        env = dict(os.environ, VELMOD_HOME=home, PATH=bin_dir, WGETRC=wgetrc, no_proxy="*", NO_PROXY="*")
        # Its certificate is trusted, and wget left to itself follows the redirect.
        direct = subprocess.run(["wget", "-q", "-O", "-", base.replace("{file}", "latest")], env=env,
                                capture_output=True, timeout=60)
        check(direct.stdout == b"1.15.0\n", "wget follows the redirect when let: %r" % direct)
        r = subprocess.run([program(), "check"], env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        got = (r.returncode, r.stdout.decode(), r.stderr.decode())
        check(got == (1, "", "Could not check: could not reach %s\n" % base.replace("{file}", "latest")),
              "wget follows no redirect to plain http: %r" % (got,))
    finally:
        server.shutdown()
        server.server_close()
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)


def main():
    site = Site()
    try:
        if sys.argv[1:] == ["slow"]:
            test_slow_install(site)
        else:
            test_command_line(site)
            test_routes()
            test_update_thread(site)
            test_no_redirect_to_http(site)
    finally:
        site.close()
    if failures:
        print("%d failed" % len(failures))
        sys.exit(1)
    print("update e2e: all passed")


if __name__ == "__main__":
    main()
