#!/usr/bin/python3
"""The shape of the generated starter model and spelling pairs.

Usage: starter_data_check.py GENERATOR MODEL PAIRS
Checks the built files (sorted words with "<s>" as id 0, the total weight, the entry
limits, the pair rules) and that two more runs of the generator give the same bytes.
"""
import math
import os
import struct
import subprocess
import sys
import tempfile


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def check_model(data):
    assert data[:8] == b"VELMOSP1", "magic"
    version, W, log_scale, total = struct.unpack("<IIff", data[8:24])
    off = struct.unpack("<10I", data[24:64])
    assert version == 1
    assert off[0] == 64 and off[9] == len(data), "sections cover the file"
    assert list(off) == sorted(off)
    sec = [data[off[i]:off[i + 1]] for i in range(9)]
    wo = struct.unpack("<%dI" % (W + 1), sec[0])
    text = sec[1]
    words = [text[wo[i]:wo[i + 1]] for i in range(W)]
    assert words[0] == b"<s>", "<s> is id 0"
    assert all(a < b for a, b in zip(words, words[1:])), "words strictly ascending"
    assert all(w == w.lower() for w in words), "words in lower case"
    weights = sec[2]
    assert weights[0] == 0 and max(weights) == 255, "top count at byte 255"
    s = 0.0
    for b in weights:
        if b:
            s = f32(s + f32(f32(math.exp(f32(b * log_scale))) - 1.0))
    assert abs(s - total) <= total * 1e-5, "total_weight is the decoded sum: %r %r" % (s, total)
    kinds = sec[3]
    informal = {w for w, k in zip(words, kinds) if k == 2}
    assert len(informal) == 26, "26 informal words"
    assert b"gonna" in informal and b"ok" in informal
    no = struct.unpack("<%dI" % (W + 1), sec[4])
    assert all(no[i + 1] - no[i] <= 16 for i in range(W)), "at most 16 successors"

    def entries(raw, a, b):
        out = []
        for i in range(a, b):
            lo, hi, wt = struct.unpack("<HBB", raw[4 * i:4 * i + 4])
            out.append((hi << 16 | lo, wt))
        return out

    for i in range(W):
        e = entries(sec[5], no[i], no[i + 1])
        assert all(x[0] < W for x in e)
        assert [x[1] for x in e] == sorted((x[1] for x in e), reverse=True), "by weight"
    openers = entries(sec[5], no[0], no[1])
    assert words[openers[0][0]] == b"i", "the openers lead with i"
    P = len(sec[6]) // 8
    keys = struct.unpack("<%dQ" % P, sec[6])
    assert all(a < b for a, b in zip(keys, keys[1:])), "pair keys strictly ascending"
    po = struct.unpack("<%dI" % (P + 1), sec[7])
    assert all(po[i + 1] - po[i] <= 6 for i in range(P)), "at most 6 pair entries"
    assert 4 * po[P] == len(sec[8])


def check_pairs(text):
    assert text.isascii()
    lines = text.split("\n")
    assert lines[-1] == ""
    pairs = [l.split("\t") for l in lines[:-1]]
    assert all(len(p) == 2 for p in pairs)
    us = [p[0] for p in pairs]
    uk = [p[1] for p in pairs]
    assert us == sorted(us), "sorted by the US form"
    assert len(set(us + uk)) == len(us) + len(uk), "no form twice"
    assert not set(us) & set(uk), "no UK form that is also a US form"
    d = dict(pairs)
    for a, b in (("color", "colour"), ("center", "centre"), ("organize", "organise"), ("analyze", "analyse"),
                 ("traveled", "travelled"), ("catalog", "catalogue"), ("defense", "defence")):
        assert d.get(a) == b, "pair %s %s" % (a, b)


def main(argv):
    gen, model, pairs = argv[1:4]
    data = open(model, "rb").read()
    ptext = open(pairs, "rb").read()
    check_model(data)
    check_pairs(ptext.decode("ascii"))
    with tempfile.TemporaryDirectory() as tmp:
        runs = []
        for n in range(2):
            m = os.path.join(tmp, "m%d" % n)
            p = os.path.join(tmp, "p%d" % n)
            subprocess.run([sys.executable, gen, m, p], check=True)
            runs.append((open(m, "rb").read(), open(p, "rb").read()))
        assert runs[0] == runs[1], "two runs give the same bytes"
        assert runs[0] == (data, ptext), "the build's files are the generator's"
    print("starter model data: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
