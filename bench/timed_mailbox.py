#!/usr/bin/python3
"""The tests' mailbox stand-in (plus/tests/mailbox_standin.py: same arguments, same control
lines) that also keeps the moment each object was stored, on the system's monotonic clock
(CLOCK_MONOTONIC, the clock of std::chrono::steady_clock), and answers one more control line:

  {"op":"stored","prefix":P}   {"at":{NAME: nanoseconds}} for the objects stored under P
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "plus", "tests"))
import mailbox_standin as standin  # noqa: E402

stored = {}


class TimedObjects(dict):
    def __setitem__(self, name, value):
        stored[name] = time.monotonic_ns()
        super().__setitem__(name, value)


standin.state["objects"] = TimedObjects()


class Control:
    """The control lines, with "stored" answered here and the rest handed on."""

    def __init__(self, lines):
        self.lines = lines

    def __iter__(self):
        for line in self.lines:
            req = json.loads(line)
            if req.get("op") != "stored":
                yield line
                continue
            with standin.lock:
                at = {k: v for k, v in stored.items() if k.startswith(req["prefix"])}
            sys.stdout.write(json.dumps({"at": at}) + "\n")
            sys.stdout.flush()


sys.stdin = Control(sys.stdin)
standin.main()
