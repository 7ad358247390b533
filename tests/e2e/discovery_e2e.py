"""LAN discovery against python3-zeroconf, run by discovery.sh inside a network
namespace of its own (never on the machine's real interfaces).

1. A phone is announced with zeroconf: "_yxphone._tcp.local." with TXT id=<the
   day-rotating id>, computed here from the shared label and written in upper case.
2. Our discovery thread (the driver program) starts with the address 10.77.0.1. Its
   browse question must be answered by zeroconf and the answer must become a sighting
   that the driver finds for today.
3. A zeroconf browser finds "_velmosync._tcp.local." with its SRV, TXT and A records;
   a second zeroconf instance with an empty cache asks for them directly.
4. The address source then answers 10.77.0.1 and 10.77.0.2: the thread must announce
   the new list by itself within about 10 s.
A plain socket in the group records every datagram meanwhile.

Usage: discovery_e2e.py DRIVER
"""

import hashlib
import queue
import secrets
import socket
import subprocess
import sys
import threading
import time

from zeroconf import ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf
from zeroconf._protocol.incoming import DNSIncoming

ADDRESS = "10.77.0.1"
LATER_ADDRESS = "10.77.0.2"
SERVICE = "_velmosync._tcp.local."
PHONE_SERVICE = "_yxphone._tcp.local."
HOST = "e2e-box.local."
# The phone's side of the LAN id: the same fixed 13-byte label.
LAN_ID_LABEL = b"velmo-lanid-1"


def lan_id(device_id: str, day: int) -> str:
    digest = hashlib.blake2s(LAN_ID_LABEL + device_id.encode() + b":" + str(day).encode(), digest_size=32)
    return digest.digest()[:8].hex()


def fail(message: str) -> None:
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def check(cond: bool, message: str) -> None:
    if not cond:
        fail(message)


class GroupListener:
    """Every multicast DNS datagram seen in the group, parsed by zeroconf."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("0.0.0.0", 5353))
        mreq = socket.inet_aton("224.0.0.251") + socket.inet_aton(ADDRESS)
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
        self.sock.settimeout(0.2)
        self.seen = []  # (time, DNSIncoming)
        self.lock = threading.Lock()
        self.running = True
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        while self.running:
            try:
                data, _ = self.sock.recvfrom(9000)
            except socket.timeout:
                continue
            with self.lock:
                self.seen.append((time.monotonic(), DNSIncoming(data)))

    def wait_for(self, predicate, timeout: float, since: float):
        """The time of the first datagram after `since` that satisfies predicate."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self.lock:
                for at, msg in self.seen:
                    if at >= since and predicate(msg):
                        return at
            time.sleep(0.1)
        return None

    def close(self):
        self.running = False


def records(msg):
    answers = msg.answers
    return answers() if callable(answers) else answers


def read_lines(stream, out: queue.Queue) -> None:
    for line in stream:
        out.put(line.rstrip("\n"))
    out.put(None)


def next_line(lines: queue.Queue, timeout: float):
    try:
        return lines.get(timeout=timeout)
    except queue.Empty:
        return None


def check_info(info, our_id: str, port: int, what: str) -> None:
    check(info is not None, f"{what}: no service info")
    check(info.port == port, f"{what}: SRV port {info.port}, expected {port}")
    check(info.server == HOST, f"{what}: SRV host {info.server!r}")
    check(info.properties == {b"id": our_id.encode()}, f"{what}: TXT {info.properties!r}")
    check(info.parsed_addresses() == [ADDRESS], f"{what}: A {info.parsed_addresses()!r}")


def main() -> None:
    driver = sys.argv[1]
    our_id = secrets.token_hex(8)
    phone_device = secrets.token_hex(8)
    port = 47000 + secrets.randbelow(1000)
    instance = f"VelmoMessaging-{our_id[:8]}.{SERVICE}"
    group = GroupListener()
    zeroconfs = []
    proc = None
    try:
        # The phone is there first, and done announcing before we start: only an
        # answer to our browse question can bring it to us.
        phone_zc = Zeroconf(interfaces=[ADDRESS])
        zeroconfs.append(phone_zc)
        day = int(time.time() * 1000) // 86_400_000
        phone = ServiceInfo(PHONE_SERVICE, f"Phone-e2e.{PHONE_SERVICE}", port=40404,
                            properties={"id": lan_id(phone_device, day).upper()}, server="phone-e2e.local.",
                            addresses=[socket.inet_aton(ADDRESS)])
        phone_zc.register_service(phone)
        time.sleep(2)

        started = time.monotonic()
        proc = subprocess.Popen(
            [driver, "--instance", f"VelmoMessaging-{our_id[:8]}", "--host", "e2e-box", "--id", our_id,
             "--port", str(port), "--addr", ADDRESS, "--later-addr", ADDRESS, "--later-addr", LATER_ADDRESS,
             "--phone", phone_device, "--seconds", "60"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        lines: queue.Queue = queue.Queue()
        threading.Thread(target=read_lines, args=(proc.stdout, lines), daemon=True).start()
        check(next_line(lines, 10) == "ready", "the driver did not start")

        browse = group.wait_for(lambda m: m.is_query() and m.num_authorities == 0 and any(
            q.name == PHONE_SERVICE and q.type == 12 for q in m.questions), 5, started)
        check(browse is not None, "no browse question for " + PHONE_SERVICE)
        line = next_line(lines, 10)
        check(line is not None and line.startswith("sighting "), f"no sighting reported (driver said {line!r})")
        _, back, sender, at = line.split(" ")
        check(back in ("0", "1"), "sighting day " + back)
        check(sender == ADDRESS, "sighting from " + sender)
        check(abs(int(at) - time.time() * 1000) < 120_000, "sighting time " + at)
        print(f"ok: our browse question was answered and the phone was sighted from {sender}", flush=True)

        # A browser finds our service; its details come with the answer or are asked for.
        browser_zc = Zeroconf(interfaces=[ADDRESS])
        found: queue.Queue = queue.Queue()

        def on_change(zeroconf, service_type, name, state_change):
            if state_change is ServiceStateChange.Added:
                found.put(name)

        ServiceBrowser(browser_zc, SERVICE, handlers=[on_change])
        try:
            name = found.get(timeout=15)
        except queue.Empty:
            fail("the browser did not find " + SERVICE)
        check(name == instance, f"found {name!r}, expected {instance!r}")
        check_info(browser_zc.get_service_info(SERVICE, name, timeout=5000), our_id, port, "browser")
        browser_zc.close()

        # Nobody browses now, and the cache is empty: SRV, TXT and A must come as
        # answers to direct questions.
        asker_zc = Zeroconf(interfaces=[ADDRESS])
        zeroconfs.append(asker_zc)
        check_info(asker_zc.get_service_info(SERVICE, instance, timeout=5000), our_id, port, "direct questions")
        print("ok: zeroconf found our service with SRV, TXT and A", flush=True)

        # The address source's new list is announced by itself.
        def new_list_announced(m):
            return m.is_response() and any(
                r.name == HOST and getattr(r, "address", None) == socket.inet_aton(LATER_ADDRESS)
                for r in records(m))

        announced = group.wait_for(new_list_announced, max(1.0, started + 25 - time.monotonic()), started)
        check(announced is not None, "the new address list was not announced")
        after = announced - started
        check(after >= 9.5, f"announced after {after:.1f} s, before the 10 s refresh")
        print(f"ok: the new address list was announced {after:.1f} s after the start", flush=True)
    finally:
        group.close()
        for zc in zeroconfs:
            zc.close()
        if proc:
            proc.stdin.close()
            try:
                code = proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()
                code = proc.wait()
            err = proc.stderr.read()
            if err:
                print("driver stderr:\n" + err, flush=True)
    check(code == 0, f"the driver exited with {code}")
    check("local discovery is off" not in err, "discovery did not start")
    print("PASS", flush=True)


if __name__ == "__main__":
    main()
