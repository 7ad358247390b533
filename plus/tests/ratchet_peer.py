#!/usr/bin/python3
"""Independent end-to-end session peer for the tests (python3-cryptography).

Written from the description of the sessions, not from the program's code: the double
ratchet of one session (key derivations, the 62-byte header, associated data, kept keys,
the DH step) and the per-peer rules (which session seals, session starts and their
conflicts, control replies). It keeps its state in memory.

Talks JSON lines on standard input and output, one answer per request:
  {"op":"key","secret":HEX?}                      -> {"public":HEX}
  {"op":"prekey"}                                 -> {"public":HEX}  (our one-time prekey)
  {"op":"peer_prekey","public":HEX}               -> {}
  {"op":"seal","peer":HEX,"plain":HEX,"control":B,"now":MS}
                                                  -> {"msg":HEX|null}
  {"op":"envelope","peer":HEX,"text":S,"from_number":S,"ts":MS,"now":MS}
                                                  -> {"msg":HEX|null} (a padded Envelope)
  {"op":"open","peer":HEX,"msg":HEX,"now":MS}     -> {"kind":K,"plain":HEX|null,"reply":B}
  {"op":"state","peer":HEX}                       -> the chat's sessions, for checks
"""
import json
import os
import struct
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes, hmac, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

# The fixed labels both ends share.
AD_LABEL = b"velmo-plus-ad-1"          # 15 bytes
MK_LABEL = b"velmo-plus-msgkey1"       # 18 bytes
RK_LABEL = b"velmo-plus-rchain1"       # 18 bytes
ROOT_LABEL = b"velmo-plus-rootkey-1"   # 20 bytes
assert (len(AD_LABEL), len(MK_LABEL), len(RK_LABEL), len(ROOT_LABEL)) == (15, 18, 18, 20)

MAGIC = 0xD1
HEADER = 62
TAG = 16
MAX_SKIP = 100
U32 = 0xFFFFFFFF


def hkdf(salt, ikm, info, n):
    return HKDF(algorithm=hashes.SHA256(), length=n, salt=salt, info=info).derive(ikm)


def mac(key, data):
    h = hmac.HMAC(key, hashes.SHA256())
    h.update(data)
    return h.finalize()


def x25519(secret, public):
    try:
        out = X25519PrivateKey.from_private_bytes(secret).exchange(X25519PublicKey.from_public_bytes(public))
    except ValueError:
        return None
    return None if out == bytes(32) else out


def public_of(secret):
    return X25519PrivateKey.from_private_bytes(secret).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def kdf_root(sid, starter, other, starter_ratchet, dh1, dh2, prekey):
    info = ROOT_LABEL + starter + other + starter_ratchet + (prekey or b"")
    return hkdf(sid, dh1 + dh2, info, 32)


def kdf_rk(rk, dh_out):
    out = hkdf(rk, dh_out, RK_LABEL, 64)
    return out[:32], out[32:]


def kdf_mk(material):
    out = hkdf(None, material, MK_LABEL, 44)
    return out[:32], out[32:]


def chain(ck):
    return mac(ck, b"\x01"), mac(ck, b"\x02")


def parse_header(m):
    if len(m) < HEADER + TAG or m[0] != MAGIC or m[1] > 7:
        return None
    gen, pn, n = struct.unpack(">III", m[50:62])
    return {"flags": m[1], "id": m[2:18], "rk": m[18:50], "gen": gen, "pn": pn, "n": n}


class Session:
    def __init__(self):
        self.id = b""
        self.gen = 0
        self.initiator = False
        self.created = 0
        self.retired = None
        self.confirmed = False
        self.count = 0
        self.rk = b""
        self.dhs = b""
        self.dhs_pub = b""
        self.dhr = b""
        self.cks = None
        self.ckr = None
        self.ns = 0
        self.nr = 0
        self.pn = 0
        self.skipped = []  # (dh, n, material), oldest first
        self.prekey = False

    def copy(self):
        c = Session()
        c.__dict__.update(self.__dict__)
        c.skipped = list(self.skipped)
        return c

    @staticmethod
    def start(me, peer, peer_prekey, gen, now):
        s = Session()
        s.id = os.urandom(16)
        secret = os.urandom(32)
        pub = public_of(secret)
        partner = peer_prekey or peer
        dh1 = x25519(secret, partner)
        dh2 = x25519(me["secret"], peer)
        if dh1 is None or dh2 is None:
            return None
        root = kdf_root(s.id, me["public"], peer, pub, dh1, dh2, peer_prekey)
        s.rk, s.cks = kdf_rk(root, dh1)
        s.gen, s.initiator, s.created = gen, True, now
        s.dhs, s.dhs_pub, s.dhr = secret, pub, partner
        s.prekey = peer_prekey is not None
        return s

    @staticmethod
    def accept(me, peer, own_prekey, h, now):
        dh1 = x25519(own_prekey["secret"] if own_prekey else me["secret"], h["rk"])
        dh2 = x25519(me["secret"], peer)
        if dh1 is None or dh2 is None:
            return None
        root = kdf_root(h["id"], peer, me["public"], h["rk"], dh1, dh2,
                        own_prekey["public"] if own_prekey else None)
        rk1, ckr = kdf_rk(root, dh1)
        secret = os.urandom(32)
        dh3 = x25519(secret, h["rk"])
        if dh3 is None:
            return None
        rk2, cks = kdf_rk(rk1, dh3)
        s = Session()
        s.id, s.gen, s.created = h["id"], h["gen"], now
        s.rk, s.dhs, s.dhs_pub, s.dhr = rk2, secret, public_of(secret), h["rk"]
        s.cks, s.ckr = cks, ckr
        s.prekey = own_prekey is not None
        return s

    def seal(self, me_public, peer, plain, control):
        if self.cks is None or self.ns == U32:
            return None
        material, nxt = chain(self.cks)
        flags = 2 if control else 0
        if self.initiator and not self.confirmed:
            flags |= 1 | (4 if self.prekey else 0)
        header = bytes([MAGIC, flags]) + self.id + self.dhs_pub + struct.pack(">III", self.gen, self.pn, self.ns)
        key, nonce = kdf_mk(material)
        body = ChaCha20Poly1305(key).encrypt(nonce, plain, AD_LABEL + me_public + peer + header)
        self.cks = nxt
        self.ns += 1
        self.count = min(self.count + 1, U32)
        return header + body

    def skip_to(self, until):
        if self.ckr is None:
            return True
        if until > min(self.nr + MAX_SKIP, U32):
            return False
        while self.nr < until:
            material, self.ckr = chain(self.ckr)
            self.skipped.append((self.dhr, self.nr, material))
            if len(self.skipped) > MAX_SKIP:
                self.skipped.pop(0)
            self.nr += 1
        return True

    def decrypt(self, h, m, me_public, peer):
        ad = AD_LABEL + peer + me_public + m[:HEADER]
        body = m[HEADER:]

        def open_with(material):
            key, nonce = kdf_mk(material)
            try:
                return ChaCha20Poly1305(key).decrypt(nonce, body, ad)
            except InvalidTag:
                return None

        for i, (dh, n, material) in enumerate(self.skipped):
            if dh == h["rk"] and n == h["n"]:
                plain = open_with(material)
                if plain is not None:
                    del self.skipped[i]
                return plain
        if self.ckr is not None and h["rk"] == self.dhr:
            if h["n"] < self.nr:
                return None
        else:
            if not self.skip_to(h["pn"]):
                return None
            self.pn, self.ns, self.nr, self.dhr = self.ns, 0, 0, h["rk"]
            d = x25519(self.dhs, self.dhr)
            if d is None:
                return None
            self.rk, self.ckr = kdf_rk(self.rk, d)
            secret = os.urandom(32)
            d2 = x25519(secret, self.dhr)
            if d2 is None:
                return None
            self.rk, self.cks = kdf_rk(self.rk, d2)
            self.dhs, self.dhs_pub = secret, public_of(secret)
        if not self.skip_to(h["n"]):
            return None
        if self.ckr is None or len(body) < TAG:
            return None
        material, nxt = chain(self.ckr)
        plain = open_with(material)
        if plain is None:
            return None
        self.ckr = nxt
        self.nr += 1
        return plain


class Chat:
    def __init__(self):
        self.sessions = []
        self.current = None
        self.max_gen = 0
        self.needs_new = False
        self.last_control = None
        self.my_prekey = None
        self.peer_prekey = None

    def find(self, sid):
        for s in self.sessions:
            if s.id == sid:
                return s
        return None

    def current_session(self):
        return self.find(self.current) if self.current is not None else None

    def seal(self, me, peer, plain, control, now):
        s = self.current_session()
        if s is not None:
            age_limit = 604800000 if s.initiator else 1209600000
            count_limit = 1000 if s.initiator else 2000
            if self.needs_new or now - s.created >= age_limit or s.count >= count_limit:
                if s.retired is None:
                    s.retired = now
                self.current = None
                s = None
        if s is None:
            gen = min(self.max_gen + 1, U32)
            prekey, self.peer_prekey = self.peer_prekey, None
            s = Session.start(me, peer, prekey, gen, now)
            if s is None:
                return None
            self.max_gen, self.current, self.needs_new = gen, s.id, False
            self.sessions.append(s)
        return s.seal(me["public"], peer, plain, control)

    def ask_control(self, now):
        self.needs_new = True
        if self.last_control is not None and now >= self.last_control and now - self.last_control < 60000:
            return False
        self.last_control = now
        return True

    def unknown(self, h, now):
        self.max_gen = max(self.max_gen, min(h["gen"], min(self.max_gen + 8, U32)))
        c = self.current_session()
        if c is not None and c.initiator and not c.confirmed:
            if h["gen"] < c.gen or (h["gen"] == c.gen and c.id < h["id"]):
                return {"kind": "unknown", "plain": None, "reply": False}
        return {"kind": "unknown", "plain": None, "reply": self.ask_control(now)}

    def open(self, me, peer, m, now):
        h = parse_header(m)
        if h is None:
            return {"kind": "malformed", "plain": None, "reply": False}
        control = bool(h["flags"] & 2)
        known = self.find(h["id"])
        if known is not None:
            c = known.copy()
            plain = c.decrypt(h, m, me["public"], peer)
            if plain is None:
                return {"kind": "unopenable", "plain": None, "reply": False}
            c.confirmed = True
            c.count = min(c.count + 1, U32)
            self.sessions[self.sessions.index(known)] = c
            return {"kind": "opened", "plain": None if control else plain.hex(), "reply": False}
        if not h["flags"] & 1:
            return self.unknown(h, now)
        uses_prekey = bool(h["flags"] & 4)
        if uses_prekey and self.my_prekey is None:
            return {"kind": "unknown", "plain": None, "reply": self.ask_control(now)}
        n = Session.accept(me, peer, self.my_prekey if uses_prekey else None, h, now)
        if n is None:
            return {"kind": "unopenable", "plain": None, "reply": False}
        plain = n.decrypt(h, m, me["public"], peer)
        if plain is None:
            return {"kind": "unopenable", "plain": None, "reply": False}
        if uses_prekey:
            self.my_prekey = None
        n.confirmed, n.count = True, 1
        self.max_gen = max(self.max_gen, h["gen"])
        reply = False
        c = self.current_session()
        if c is None:
            self.current = n.id
        else:
            own_start = c.initiator and not c.confirmed
            if h["gen"] > c.gen:
                wins = True
            elif h["gen"] == c.gen:
                wins = True if (own_start and c.prekey) else n.id < c.id
            else:
                wins = False
                if not own_start and c.confirmed:
                    reply = self.ask_control(now)
            if wins:
                if c.retired is None:
                    c.retired = now
                self.current = n.id
            else:
                n.retired = now
        self.sessions.append(n)
        return {"kind": "opened", "plain": None if control else plain.hex(), "reply": reply}


def envelope(text, ts, from_number):
    raw = json.dumps({"text": text, "ts": ts, "from_number": from_number},
                     separators=(",", ":"), ensure_ascii=False).encode()
    size = 256
    while size < len(raw):
        size *= 2
    return raw + b" " * (size - len(raw))


def main():
    me = None
    chats = {}
    my_prekey = None
    peer_prekey = None

    def chat(peer_hex):
        if peer_hex not in chats:
            c = Chat()
            c.my_prekey = my_prekey
            c.peer_prekey = peer_prekey
            chats[peer_hex] = c
        return chats[peer_hex]

    for line in sys.stdin:
        req = json.loads(line)
        op = req["op"]
        out = {}
        if op == "key":
            secret = bytes.fromhex(req["secret"]) if req.get("secret") else os.urandom(32)
            me = {"secret": secret, "public": public_of(secret)}
            out = {"public": me["public"].hex()}
        elif op == "prekey":
            secret = os.urandom(32)
            my_prekey = {"secret": secret, "public": public_of(secret)}
            for c in chats.values():
                c.my_prekey = my_prekey
            out = {"public": my_prekey["public"].hex()}
        elif op == "peer_prekey":
            peer_prekey = bytes.fromhex(req["public"])
            for c in chats.values():
                c.peer_prekey = peer_prekey
        elif op in ("seal", "envelope"):
            peer = bytes.fromhex(req["peer"])
            if op == "seal":
                plain, control = bytes.fromhex(req["plain"]), req.get("control", False)
            else:
                plain, control = envelope(req["text"], req["ts"], req["from_number"]), False
            m = chat(req["peer"]).seal(me, peer, plain, control, req["now"])
            out = {"msg": m.hex() if m is not None else None}
        elif op == "open":
            out = chat(req["peer"]).open(me, bytes.fromhex(req["peer"]), bytes.fromhex(req["msg"]), req["now"])
        elif op == "state":
            c = chat(req["peer"])
            out = {
                "current": c.current.hex() if c.current else None,
                "needs_new": c.needs_new,
                "max_gen": c.max_gen,
                "sessions": [{"id": s.id.hex(), "gen": s.gen, "initiator": s.initiator,
                              "confirmed": s.confirmed, "retired": s.retired,
                              "skipped": len(s.skipped)} for s in c.sessions],
            }
        else:
            out = {"error": "unknown op " + op}
        sys.stdout.write(json.dumps(out) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
