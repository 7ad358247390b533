"""LAN discovery against python3-zeroconf, run by discovery.sh inside a network
namespace of its own (never on the machine's real interfaces).

1. Our discovery thread (the driver program) runs with the address 10.77.0.1.
2. A zeroconf browser finds "_velmosync._tcp.local." and reads its SRV, TXT and A
   records; a second zeroconf instance with an empty cache asks for them directly.
3. A phone announced with zeroconf ("_yxphone._tcp.local." with TXT id=<day-rotating
   id>, computed here from the shared label, written in upper case) must appear as a
   sighting that the driver finds for today.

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

ADDRESS = "10.77.0.1"
SERVICE = "_velmosync._tcp.local."
PHONE_SERVICE = "_yxphone._tcp.local."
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
    check(info.server == "e2e-box.local.", f"{what}: SRV host {info.server!r}")
    check(info.properties == {b"id": our_id.encode()}, f"{what}: TXT {info.properties!r}")
    check(info.parsed_addresses() == [ADDRESS], f"{what}: A {info.parsed_addresses()!r}")


def main() -> None:
    driver = sys.argv[1]
    our_id = secrets.token_hex(8)
    phone_device = secrets.token_hex(8)
    port = 47000 + secrets.randbelow(1000)
    instance = f"VelmoMessaging-{our_id[:8]}.{SERVICE}"

    proc = subprocess.Popen(
        [driver, "--instance", f"VelmoMessaging-{our_id[:8]}", "--host", "e2e-box", "--id", our_id,
         "--port", str(port), "--addr", ADDRESS, "--phone", phone_device, "--seconds", "60"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines: queue.Queue = queue.Queue()
    threading.Thread(target=read_lines, args=(proc.stdout, lines), daemon=True).start()
    zeroconfs = []
    try:
        check(next_line(lines, 10) == "ready", "the driver did not start")

        # A browser finds our service; its details come with the answer or are asked for.
        browser_zc = Zeroconf(interfaces=[ADDRESS])
        zeroconfs.append(browser_zc)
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
        zeroconfs.remove(browser_zc)
        browser_zc.close()

        # Nobody browses now, and the cache is empty: SRV, TXT and A must come as
        # answers to direct questions.
        asker_zc = Zeroconf(interfaces=[ADDRESS])
        zeroconfs.append(asker_zc)
        check_info(asker_zc.get_service_info(SERVICE, instance, timeout=5000), our_id, port, "direct questions")
        print("ok: zeroconf found our service with SRV, TXT and A", flush=True)

        # The phone announces itself with today's id; upper case must still be found.
        day = int(time.time() * 1000) // 86_400_000
        phone_id = lan_id(phone_device, day).upper()
        phone = ServiceInfo(PHONE_SERVICE, f"Phone-e2e.{PHONE_SERVICE}", port=40404,
                            properties={"id": phone_id}, server="phone-e2e.local.",
                            addresses=[socket.inet_aton(ADDRESS)])
        asker_zc.register_service(phone)

        line = next_line(lines, 60)
        check(line is not None and line.startswith("sighting "), f"no sighting reported (driver said {line!r})")
        _, back, sender, at = line.split(" ")
        check(back in ("0", "1"), "sighting day " + back)
        check(sender == ADDRESS, "sighting from " + sender)
        check(abs(int(at) - time.time() * 1000) < 120_000, "sighting time " + at)
        print(f"ok: the phone was sighted from {sender}", flush=True)
    finally:
        for zc in zeroconfs:
            zc.close()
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
