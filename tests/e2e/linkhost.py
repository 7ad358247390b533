"""Drives the phone-link test host (velmo_linkhost) for end-to-end tests.

    host = LinkHost.start()            # binary from $VELMOD_LINKHOST, a fresh data folder
    host.port, host.public_key         # where the stand-in phone connects
    host.call("pair_start")            # one JSON operation, one JSON answer
    host.pair(phone)                   # pairs a Phone with both sides saying yes
    host.close()
"""
import json
import os
import shutil
import subprocess
import tempfile

from velmod_daemon import wait


class LinkHost:
    def __init__(self, proc, home):
        self.proc = proc
        self.home = home
        ready = json.loads(proc.stdout.readline())
        self.port = ready["port"]
        self.public_key = bytes.fromhex(ready["public_key"])
        self.device = ready["device"]

    @classmethod
    def start(cls, binary=None):
        binary = binary or os.environ["VELMOD_LINKHOST"]
        home = tempfile.mkdtemp(prefix="velmo-e2e-")
        proc = subprocess.Popen([binary, "--home", os.path.join(home, "data")], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        return cls(proc, home)

    def call(self, op, **args):
        args["op"] = op
        self.proc.stdin.write(json.dumps(args) + "\n")
        self.proc.stdin.flush()
        reply = json.loads(self.proc.stdout.readline())
        if "error" in reply:
            raise RuntimeError("%s: %s" % (op, reply["error"]))
        return reply

    def query(self, sql):
        return self.call("query", sql=sql)["rows"]

    def status(self):
        return self.call("pair_status")

    def wait_status(self, state, timeout=10.0):
        """The pairing status once it is in `state`, else the last one seen."""
        seen = {}

        def reached():
            seen["st"] = self.status()
            return seen["st"]["state"] == state

        wait(reached, timeout)
        return seen["st"]

    def wait(self, cond, timeout=10.0):
        return bool(wait(cond, timeout))

    def peers(self):
        return {p["device"]: p for p in self.call("peers")["peers"]}

    def phase(self, device):
        return self.call("phase", device=device)["phase"]

    def pair(self, phone):
        """Pairs the phone, both sides saying yes; the six digits both showed."""
        offer = self.call("pair_start")
        pairing = phone.pair_begin(self.port, offer["code"])
        shown = self.wait_status("confirm")
        if shown.get("code") != pairing.code:
            raise AssertionError("codes differ: %r and %r" % (shown, pairing.code))
        self.call("pair_answer", yes=True)
        if not pairing.finish(True):
            raise AssertionError("pairing not confirmed")
        self.wait_status("done")
        return pairing.code

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write('{"op":"quit"}\n')
                self.proc.stdin.flush()
            except (BrokenPipeError, ValueError):
                pass
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        code = self.proc.returncode
        self.proc.stdin.close()
        self.proc.stdout.close()
        shutil.rmtree(self.home, ignore_errors=True)
        return code
