#!/bin/sh
# The search index's rebuild on a full disk: full_disk_e2e.py runs inside a mount namespace of
# this test's own (inside a user namespace of its own unless run as root), with a small tmpfs
# mounted there for the daemon's data folder, so that filling it fills nobody else's disk.
# Exit 77 (skipped) when such namespaces cannot be made here.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
for flags in -m -rm; do
  if unshare $flags true 2>/dev/null; then
    disk=$(mktemp -d "${TMPDIR:-/tmp}/velmod-full-disk.XXXXXX")
    rc=0
    unshare $flags sh -c 'mount -t tmpfs -o size=256m,mode=0700 velmod-full-disk "$1" &&
      VELMOD_FULL_DISK="$1" exec /usr/bin/python3 "$2"' full-disk "$disk" "$here/full_disk_e2e.py" || rc=$?
    rmdir "$disk"  # the tmpfs and all on it went with the namespace
    exit $rc
  fi
done
echo "SKIP: cannot make a mount namespace here (unshare -m and -rm are not permitted); the full disk is not tested"
exit 77
