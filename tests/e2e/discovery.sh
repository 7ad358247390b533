#!/bin/sh
# LAN discovery end to end, inside a network namespace of this test's own: only its
# loopback interface exists there (multicast switched on, 10.77.0.1/24 added, the
# multicast range routed to it), so no datagram reaches the machine's real interfaces.
# Exit 77 (skipped) when namespaces cannot be made here.
set -eu
driver=$1
here=$(cd "$(dirname "$0")" && pwd)

# As root a network namespace alone; as a user one inside a user namespace of its own.
for flags in -n -rn; do
  if unshare $flags true 2>/dev/null; then
    exec unshare $flags sh -c '
      set -eu
      ip link set lo up
      ip link set lo multicast on
      ip addr add 10.77.0.1/24 dev lo
      ip route add 224.0.0.0/4 dev lo
      exec /usr/bin/python3 "$1" "$2"
    ' discovery "$here/discovery_e2e.py" "$driver"
  fi
done
echo "SKIP: cannot make a network namespace here (unshare -n and -rn are not permitted); discovery not tested"
exit 77
