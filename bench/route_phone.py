#!/usr/bin/python3
"""The phone of the route benchmark (bench/routes.cpp): the stand-in phone of the
end-to-end tests (tests/e2e/phone.py, python3-dissononce) filling a running daemon's store
as a linked phone does, then pushing new messages while the benchmark measures.

    route_phone.py make HOME WEB_PORT PHONE_PORT MESSAGES STATE [CJK_SHARE]
        pairs through the daemon's local API (the page key from HOME/web.token), sends the
        phone's contacts and its first copy of MESSAGES messages in 10,000 conversations
        (compressed batches of at most one frame), then Caught; the phone's keys go to
        STATE. With CJK_SHARE (0 to 1), that share of the bodies ends in a word of
        Chinese or Japanese script (from a random sequence of its own: the rest of the
        history stays as without it). Prints {"made": ..., "log": N, "last_ts": T,
        "device": D} at the end.
    route_phone.py live PHONE_PORT STATE
        opens a session and prints {"live": log}; then each line of standard input is a
        message {"r", "addr", "body", "ts"} sent as a batch of its own, and {"acked": log}
        is printed once the daemon has applied it. Ends when standard input closes.

The history is made from a fixed seed, so that a store of a size always holds the same
rows: the benchmark's queries rely on what is planted (see PLANTS).
"""
import json
import os
import random
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from phone import Phone, compress_events, up  # noqa: E402
from velmod_daemon import Daemon, wait  # noqa: E402

CONVERSATIONS = 10000
CONTACTS = 5000
FIRST_TS = 1500000000000
FRAME = 65000  # a frame carries at most 65535 bytes with the cipher's tag

COMMON = ["see", "you", "at", "the", "station", "tomorrow", "thanks", "for", "ok", "running", "late", "call",
          "me", "when", "free", "your", "parcel", "code", "is", "meeting", "moved", "to", "happy", "birthday",
          "where", "are", "we", "going", "tonight", "lol", "home", "soon"]
SYLLABLES = ["ka", "lo", "mi", "ne", "su", "ta", "ri", "po", "de", "ga", "vu", "be", "zo", "ha", "ni", "fe",
             "ju", "ro", "xi", "wa"]
# Words planted in a share of the messages, none of them among the words above.
PLANTS = [("weekend", 0.5), ("dinner", 0.003), ("friday", 0.003), ("zanzibar", 0.0015)]
FIRST = ["John", "Joanna", "Joe", "Jordan", "Joseph", "Mary", "Anna", "Peter", "Paul", "Lucy", "Mark", "Sarah",
         "David", "Emma", "James", "Olivia", "Liam", "Noah", "Ava", "Mia", "Ethan", "Chloe", "Jack", "Grace",
         "Henry", "Isla", "Leo", "Ruby", "Oscar", "Zoe", "Max", "Ella", "Sam", "Amy", "Ben", "Kate", "Tom", "Lily",
         "Adam", "Eve"]
LAST = ["Smith", "Smithers", "Jones", "Brown", "Taylor", "Wilson", "Davies", "Evans", "Thomas", "Johnson",
        "Roberts", "Walker", "Wright", "Robinson", "Thompson", "White", "Hughes", "Edwards", "Green", "Hall",
        "Wood", "Harris", "Lewis", "Martin", "Jackson", "Clarke", "Clark", "Turner", "Hill", "Scott", "Cooper",
        "Morris", "Ward", "Moore", "King", "Watson", "Baker", "Harrison", "Morgan", "Patel"]
COMPANIES = ["Acme", "Globex", "Initech", "Umbrella", "Hooli", "Vandelay Industries"]
CJK = ["東京", "日本語", "会議", "明日", "電話", "ありがとう", "今日", "大丈夫"]


def address(c):
    return "+1555%07d" % (1000000 + c)


def name_of(c):
    """The name the phone gives conversation c; one in ten has none."""
    if c % 10 == 9:
        return None
    return "%s %s" % (FIRST[(c * 7) % len(FIRST)], LAST[(c * 11 + c // len(FIRST)) % len(LAST)])


def body(rng):
    words = []
    for _ in range(4 + rng.randrange(16)):
        if rng.random() < 0.5:
            words.append(COMMON[rng.randrange(len(COMMON))])
        else:
            words.append("".join(SYLLABLES[rng.randrange(len(SYLLABLES))] for _ in range(2 + rng.randrange(3))))
    for word, share in PLANTS:
        if rng.random() < share:
            words.insert(rng.randrange(len(words) + 1), word)
    return " ".join(words)


def history(messages, cjk_share=0.0):
    """The events of the first copy, in order."""
    rng = random.Random(20240611)
    cjk = random.Random(1311)
    named = set()
    ts = FIRST_TS
    for r in range(1, messages + 1):
        c = rng.randrange(CONVERSATIONS)
        ts += 1 + rng.randrange(200000)
        out = rng.random() < 0.4
        extra = {}
        if c not in named and name_of(c):
            named.add(c)
            extra["names"] = [[address(c), name_of(c)]]
        text = body(rng)
        if cjk_share and cjk.random() < cjk_share:
            text += " " + CJK[cjk.randrange(len(CJK))]
        yield up(r, address(c), text, ts=ts, out=out, read=out or rng.random() < 0.98, sub=1, **extra)


def contacts():
    rng = random.Random(5111)
    cards = []
    for i in range(CONTACTS):
        card = {"name": "%s %s" % (FIRST[rng.randrange(len(FIRST))], LAST[rng.randrange(len(LAST))])}
        if i % 5 == 0:
            card["company"] = COMPANIES[rng.randrange(len(COMPANIES))]
        # Four cards in five are those of a conversation; every card carries the name of its
        # conversation's phone book entry where there is one.
        if i % 5 != 4 and name_of(i):
            card["name"] = name_of(i)
        card["phones"] = [address(i) if i % 5 != 4 else "+1555%07d" % (3000000 + i)]
        if i % 3 == 0:
            card["emails"] = ["person%d@example.com" % i]
        card["rows"] = 3
        cards.append(card)
    return json.dumps(cards, separators=(",", ":"))


def batches(events):
    """Lists of events whose compressed batch fits one frame."""
    batch = []
    size = 800
    for ev in events:
        batch.append(ev)
        if len(batch) >= size:
            if len(compress_events(batch)) + 64 > FRAME:
                # Too large: send what fits, carry the rest over, and aim lower.
                keep = len(batch) * 9 // 10
                while len(compress_events(batch[:keep])) + 64 > FRAME:
                    keep = keep * 9 // 10
                yield batch[:keep]
                batch = batch[keep:]
                size = keep
            else:
                yield batch
                batch = []
                size += 50
    if batch:
        yield batch


def list_ahead(items):
    """(item, is_last) for each item."""
    it = iter(items)
    try:
        prev = next(it)
    except StopIteration:
        return
    for item in it:
        yield prev, False
        prev = item
    yield prev, True


def emit(obj):
    print(json.dumps(obj), flush=True)


def make(home, web_port, phone_port, messages, state, cjk_share=0.0):
    d = Daemon(home=home)
    d.web_port, d.phone_port = web_port, phone_port
    phone = Phone(name="Bench phone")
    d.pair(phone)
    phone.save(state)
    session = phone.connect(phone_port)
    session.open(plan={"epoch": "e1", "snap": "s0", "total": messages, "todo": messages})
    data = contacts()
    pieces = [data[i:i + 30000] for i in range(0, len(data), 30000)]  # quotes double in the frame
    for i, piece in enumerate(pieces, 1):
        session.send({"t": "Push", "kind": "contacts#%d/%d" % (i, len(pieces)), "data": piece})
    started = time.monotonic()
    log = 0
    sent = 0
    last_ts = 0
    for batch, last in list_ahead(batches(history(messages, cjk_share))):
        log += 1
        sent += len(batch)
        last_ts = batch[-1]["ts"]
        session.send_batch(batch, log=log, snap="done" if last else None, compressed=True)
        ack = session.recv_kind("Ack", timeout=600)
        if ack.get("log") != log:
            sys.exit("unexpected Ack %r" % ack)
        if log % 100 == 0:
            print("route_phone: %d messages in %.0f s" % (sent, time.monotonic() - started), file=sys.stderr, flush=True)
    session.send({"t": "Caught"})
    if not wait(lambda: d.state()["phones"][0]["state"] == "live", timeout=120):
        sys.exit("the phone did not get live")
    if not wait(lambda: d.get("/api/contacts?limit=1").json().get("known"), timeout=120):
        sys.exit("the contacts did not arrive")
    session.close()
    emit({"made": messages, "log": log, "last_ts": last_ts, "device": phone.device,
          "seconds": round(time.monotonic() - started, 1)})


def live(phone_port, state):
    phone = Phone.load(state)
    session = phone.connect(phone_port)
    have = session.open(plan={"epoch": "e1", "snap": "done", "total": 0, "todo": 0})
    log = int(have.get("log", 0))
    session.send({"t": "Caught"})
    emit({"live": log})
    for line in sys.stdin:
        if not line.strip():
            continue
        m = json.loads(line)
        log += 1
        session.send_batch([up(m["r"], m["addr"], m["body"], ts=m["ts"], sub=1)], log=log)
        while True:
            msg = session.recv(timeout=120)
            if msg.get("t") == "Ack":
                break
            reply = session.answer(msg)
            if reply:
                session.send(reply)
        emit({"acked": msg.get("log")})
    session.close()


def main():
    if sys.argv[1] == "make":
        make(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6],
             float(sys.argv[7]) if len(sys.argv) > 7 else 0.0)
    elif sys.argv[1] == "live":
        live(int(sys.argv[2]), sys.argv[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
