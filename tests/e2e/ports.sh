#!/bin/sh
# The phone port 443 and its fallback, inside a network namespace of this test's own, where
# the ports 443 and 47821 belong to this test alone (only its loopback interface exists).
# Exit 77 (skipped) when namespaces cannot be made here.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
for flags in -n -rn; do
  if unshare $flags true 2>/dev/null; then
    exec unshare $flags sh -c 'ip link set lo up && exec /usr/bin/python3 "$1"' ports "$here/ports_e2e.py"
  fi
done
echo "SKIP: cannot make a network namespace here (unshare -n is not permitted); the port-443 fallback is not tested"
exit 77
