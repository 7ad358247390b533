#!/usr/bin/python3
"""Independent Noise initiator for the interop tests (python3-dissononce).

Usage: noise_peer.py PROTOCOL PORT STATIC_PRIV_HEX REMOTE_PUB_HEX|- PSK_HEX|- PROLOGUE ROUNDS

Connects to 127.0.0.1:PORT, runs the handshake in two-byte big-endian length frames,
then for each round sends one encrypted JSON text and expects the reply
{"t":"Pong","n":<round>,"len":<length of what it sent>}. Prints the handshake hash
as hex and exits 0 when everything checked out.
"""
import json
import socket
import struct
import sys

from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.public import PublicKey
from dissononce.extras.meta.protocol.factory import NoiseProtocolFactory


def read_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise EOFError("peer closed")
        buf += chunk
    return buf


def read_frame(sock):
    (n,) = struct.unpack(">H", read_exact(sock, 2))
    return read_exact(sock, n)


def write_frame(sock, payload):
    sock.sendall(struct.pack(">H", len(payload)) + payload)


def main():
    name, port, priv, remote, psk, prologue, rounds = sys.argv[1:8]
    proto = NoiseProtocolFactory().get_noise_protocol(name)
    hs = proto.create_handshakestate()
    s = proto.dh.generate_keypair(PrivateKey(bytes.fromhex(priv)))
    rs = PublicKey(bytes.fromhex(remote)) if remote != "-" else None
    psks = [bytes.fromhex(psk)] if psk != "-" else None
    hs.initialize(proto.pattern, True, prologue.encode(), s=s, rs=rs, psks=psks)

    sock = socket.create_connection(("127.0.0.1", int(port)), timeout=10)
    ciphers = None
    writing = True
    first = True
    while ciphers is None:
        if writing:
            buf = bytearray()
            # The first message carries a payload the responder must ignore.
            ciphers = hs.write_message(b"hello" if first else b"", buf)
            write_frame(sock, bytes(buf))
            first = False
        else:
            ciphers = hs.read_message(read_frame(sock), bytearray())
        writing = not writing
    send, recv = ciphers
    print(hs.symmetricstate.get_handshake_hash().hex(), flush=True)

    for n in range(int(rounds)):
        text = json.dumps({"t": "Ping", "n": n, "pad": "x" * (n * 20000)}, separators=(",", ":")).encode()
        write_frame(sock, send.encrypt_with_ad(b"", text))
        reply = json.loads(recv.decrypt_with_ad(b"", read_frame(sock)))
        if reply != {"t": "Pong", "n": n, "len": len(text)}:
            print("unexpected reply", reply, file=sys.stderr)
            return 1
    sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
