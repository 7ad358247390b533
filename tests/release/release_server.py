#!/usr/bin/python3
"""A stand-in for the download server, written apart from the program's own code.

  release_server.py serve DIR
      Serves the files of DIR over HTTP on 127.0.0.1 (a free port, printed as the
      first line of output) until killed or until its parent process ends.
  release_server.py sign KEY FILE
      Prints the Ed25519 signature of FILE's bytes by the private key in KEY (PEM),
      as standard Base64.
  release_server.py release DIR KEY [--other-key] [--bare] [NAME...]
      Writes DIR/SHA256SUMS listing the SHA-256 of install.ps1, of `latest` and
      `latest.build` when DIR holds them (as every release list names its version),
      and of each further NAME in DIR, and DIR/SHA256SUMS.sig, its signature by KEY
      (or, with --other-key, by a key made up on the spot). With --bare the list names
      install.ps1 and the NAMEs only, as lists signed before the version was named did.
"""
import base64
import hashlib
import http.server
import os
import sys
import threading
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey


def load_key(path):
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None)


def sign(key, data):
    return base64.b64encode(key.sign(data)).decode("ascii")


def release(folder, key_path, names, other_key, bare=False):
    key = Ed25519PrivateKey.generate() if other_key else load_key(key_path)
    listed = ["install.ps1"]
    if not bare:
        listed += [n for n in ("latest", "latest.build") if os.path.exists(os.path.join(folder, n))]
    listed += [n for n in names if n not in listed]
    lines = []
    for name in listed:
        with open(os.path.join(folder, name), "rb") as f:
            lines.append("%s  %s\n" % (hashlib.sha256(f.read()).hexdigest(), name))
    sums = "".join(lines).encode("utf-8")
    with open(os.path.join(folder, "SHA256SUMS"), "wb") as f:
        f.write(sums)
    with open(os.path.join(folder, "SHA256SUMS.sig"), "w") as f:
        f.write(sign(key, sums) + "\n")


def make_server(folder):
    """An HTTP server for the files of the folder on 127.0.0.1 (a free port), not yet serving."""
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=folder, **kwargs)

        def log_message(self, *args):
            pass

    return http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)


def serve(folder):
    server = make_server(folder)
    print(server.server_address[1], flush=True)
    parent = os.getppid()

    def orphaned():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=orphaned, daemon=True).start()
    server.serve_forever()


def main(argv):
    if len(argv) == 3 and argv[1] == "serve":
        serve(argv[2])
    elif len(argv) == 4 and argv[1] == "sign":
        with open(argv[3], "rb") as f:
            print(sign(load_key(argv[2]), f.read()))
    elif len(argv) >= 4 and argv[1] == "release":
        rest = argv[4:]
        flags = ("--other-key", "--bare")
        release(argv[2], argv[3], [n for n in rest if n not in flags], "--other-key" in rest, "--bare" in rest)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
