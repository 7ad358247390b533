#!/usr/bin/env bash
# Round trips of the command line against a running daemon, measured with hyperfine:
# `velmod status` beside `velmod version` (the same program started without any
# request) and beside the 10 ms goal; `velmod stop` of a daemon started before each run.
# Usage: bench/cli_roundtrip.sh <path of velmod>
set -euo pipefail
velmod=$(realpath "$1")
source "$(dirname "$0")/test_home.sh"
cleanup() {
  "$velmod" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT


"$velmod" start >/dev/null
hyperfine -N --warmup 20 --min-runs 200 --export-json "$work/status.json" \
  -n version "$velmod version" -n status "$velmod status" >/dev/null
hyperfine -N --runs 10 --prepare "$velmod start" --export-json "$work/stop.json" \
  -n stop "$velmod stop" >/dev/null

/usr/bin/python3 - "$(dirname "$0")" "$work/status.json" "$work/stop.json" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import hyperfine_rows as h
rows = h.rows(sys.argv[2:])
ms = lambda name: h.ms(rows, name)
sd = lambda name: h.sd(rows, name)
print(f"velmod version (reference: start without a request): {ms('version'):7.2f} ms ± {sd('version'):.2f}")
print(f"velmod status:                                        {ms('status'):7.2f} ms ± {sd('status'):.2f}"
      f"   ratio to version {ms('status') / ms('version'):.2f}, to the 10 ms goal {ms('status') / 10:.2f}")
print(f"velmod stop (until the daemon is gone):               {ms('stop'):7.2f} ms ± {sd('stop'):.2f}"
      f"   ratio to version {ms('stop') / ms('version'):.2f}")
PY
