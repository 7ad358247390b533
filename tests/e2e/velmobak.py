"""An independent reader and writer of the backup file format, for the tests.

Written from the format's description alone, over python3-nacl (libsodium's own
Argon2id and XChaCha20-Poly1305) and the standard zipfile module, so that a backup made by
`velmod` is checked by code that shares nothing with it, and the other way round.

    plain = open_backup(data, b"passphrase")           # the ZIP archive's bytes
    data = seal_backup(plain, b"passphrase", m=1024)    # a backup file's bytes
    entries = read_archive(plain)                        # [(ZipInfo, bytes)] in order

libsodium computes Argon2id with one lane only: a backup whose header asks for more lanes
is refused here (ValueError), which the backups `velmod` writes never do.
"""

import io
import json
import os
import struct
import zipfile

import nacl.bindings as sodium

MAGIC = b"YXBK1"
HEADER = 53
CHUNK = 1048576
TAG = 16
SEALED_CHUNK = CHUNK + TAG
WRONG = "wrong passphrase, or the backup is damaged"


class BackupError(Exception):
    pass


def derive_key(passphrase, salt, m_cost, t_cost, p_cost):
    """Argon2id v0x13, 32 bytes: m_cost KiB, t_cost passes, p_cost lanes (1 only here)."""
    if p_cost != 1:
        raise ValueError("libsodium computes one lane only")
    return sodium.crypto_pwhash_alg(32, passphrase, salt, t_cost, m_cost * 1024,
                                    sodium.crypto_pwhash_ALG_ARGON2ID13)


def pack_header(m_cost, t_cost, p_cost, salt, prefix, version=1):
    assert len(salt) == 16 and len(prefix) == 19
    return MAGIC + bytes([version]) + struct.pack("<III", m_cost, t_cost, p_cost) + salt + prefix


def parse_header(head):
    """(version, m_cost, t_cost, p_cost, salt, nonce prefix) of 53 header bytes."""
    if len(head) != HEADER or head[:5] != MAGIC:
        raise BackupError("not a valid encrypted backup")
    m_cost, t_cost, p_cost = struct.unpack("<III", head[6:18])
    return head[5], m_cost, t_cost, p_cost, head[18:34], head[34:53]


def chunk_nonce(prefix, counter, last):
    return prefix + struct.pack(">I", counter) + bytes([1 if last else 0])


def seal_backup(plain, passphrase, m_cost=65536, t_cost=3, p_cost=1, salt=None, prefix=None):
    """The bytes of a backup file holding `plain`."""
    salt = salt or os.urandom(16)
    prefix = prefix or os.urandom(19)
    head = pack_header(m_cost, t_cost, p_cost, salt, prefix)
    key = derive_key(passphrase, salt, m_cost, t_cost, p_cost)
    # Every chunk is full but the last, which holds 1 to CHUNK bytes (0 only for an empty
    # plaintext): a length that is a multiple of CHUNK ends with a full chunk flagged last.
    pieces = [plain[i:i + CHUNK] for i in range(0, len(plain), CHUNK)] or [b""]
    out = [head]
    for i, piece in enumerate(pieces):
        nonce = chunk_nonce(prefix, i, i == len(pieces) - 1)
        out.append(sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(piece, head, nonce, key))
    return b"".join(out)


def chunks_of(data):
    """(header fields, [sealed chunk bytes]) as the file lays them out."""
    if len(data) < HEADER:
        raise BackupError("not a valid encrypted backup")
    fields = parse_header(data[:HEADER])
    body = data[HEADER:]
    chunks = [body[i:i + SEALED_CHUNK] for i in range(0, len(body), SEALED_CHUNK)]
    return fields, chunks


def open_backup(data, passphrase):
    """The plaintext of a backup file's bytes; BackupError with the format's words."""
    (version, m_cost, t_cost, p_cost, salt, prefix), chunks = chunks_of(data)
    if version != 1:
        raise BackupError("not a valid encrypted backup")
    if not (1 <= m_cost <= 262144 and 1 <= t_cost <= 10 and 1 <= p_cost <= 4):
        raise BackupError("this backup asks for key-derivation settings that are not accepted")
    key = derive_key(passphrase, salt, m_cost, t_cost, p_cost)
    head = data[:HEADER]
    if not chunks or len(chunks[-1]) < TAG:
        raise BackupError(WRONG)
    out = []
    for i, c in enumerate(chunks):
        try:
            out.append(sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(
                c, head, chunk_nonce(prefix, i, i == len(chunks) - 1), key))
        except Exception:
            raise BackupError(WRONG)
    return b"".join(out)


def read_archive(plain):
    """The entries of a ZIP archive in their order: [(ZipInfo, bytes)]."""
    with zipfile.ZipFile(io.BytesIO(plain)) as z:
        return [(info, z.read(info)) for info in z.infolist()]


def write_archive(entries, out=None):
    """A ZIP archive of [(name, data, deflated)]: ZIP64 entries dated 1980-01-01. The data
    is bytes, or an iterable of byte pieces (an entry larger than memory). Written to `out`
    (a file open for writing) when given, else returned as bytes."""
    buf = out if out is not None else io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data, deflated in entries:
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED if deflated else zipfile.ZIP_STORED
            with z.open(info, "w", force_zip64=True) as f:
                for piece in ([data] if isinstance(data, bytes) else data):
                    f.write(piece)
    return None if out is not None else buf.getvalue()


def data_json(messages=(), threads=(), blocked=(), rules=(), templates=(), settings=(), created=0, app="test"):
    """data.json's text with its members in the written order."""
    doc = {"format": "velmomessaging-backup", "version": 2, "created": created, "app": app,
           "messages": list(messages), "threads": list(threads), "blocked": list(blocked),
           "rules": list(rules), "templates": list(templates), "settings": list(settings)}
    return json.dumps(doc, separators=(",", ":"), ensure_ascii=False).encode()


def data_json_pieces(one, count, **lists):
    """data.json in pieces, its messages `count` times the bytes `one` of one message (a
    record as an object or an array): the list is never whole in memory."""
    empty = data_json(**lists)
    at = empty.index(b'"messages":[') + len(b'"messages":[')
    yield empty[:at]
    batch = b",".join([one] * 10000)
    left = count
    while left > 0:
        n = min(left, 10000)
        yield (b"," if left < count else b"") + (batch if n == 10000 else b",".join([one] * n))
        left -= n
    yield empty[at:]


def message(addresses, sender, body, ts, outbound=False, read=False, status="received", channel="sms",
            starred=False, trashed_ts=0, sub_id=0, parts=()):
    return {"addresses": list(addresses), "sender": sender, "body": body, "ts": ts, "outbound": outbound,
            "read": read, "status": status, "channel": channel, "starred": starred, "trashed_ts": trashed_ts,
            "sub_id": sub_id, "parts": list(parts)}


def check_vectors():
    """Each primitive against its published vector, before it is trusted with a backup."""
    # XChaCha20-Poly1305: draft-irtf-cfrg-xchacha, A.3.1.
    key = bytes(range(0x80, 0xa0))
    nonce = bytes(range(0x40, 0x58))
    aad = bytes.fromhex("50515253c0c1c2c3c4c5c6c7")
    text = (b"Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
            b"sunscreen would be it.")
    sealed = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(text, aad, nonce, key)
    expect = ("bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64"
              "c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c"
              "97637da9768812f615c68b13b52ec0875924c1c7987947deafd8780acf49")
    assert sealed.hex() == expect, "XChaCha20-Poly1305 vector"
    # Argon2id: libsodium's published hash of the empty password, $argon2id$v=19$m=4882,t=2,p=1$...
    salt = bytes.fromhex("6c0f356abb225f2b1ddd66d34739843b")
    tag = derive_key(b"", salt, 4882, 2, 1)
    assert tag.hex() == "366f1004cfbb447d435e8f6bbe9e5cc0a10e38e7c3da0e89bb19578a1a0d7291", "Argon2id vector"
