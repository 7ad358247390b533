#!/usr/bin/env bash
# The background start, measured with hyperfine: `velmod start` until the new daemon
# answers, beside `velmod run` until it prints its ready line (the reference; goal: at
# most 1.2 times it), and `velmod start` while another program holds the page port,
# accepting and never answering, until it gives up (goal: at most 3 s).
# Usage: bench/start_ready.sh <path of velmod>
set -euo pipefail
velmod=$(realpath "$1")
source "$(dirname "$0")/test_home.sh"
holder=""
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null || true
  "$velmod" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

"$velmod" start >/dev/null && "$velmod" stop >/dev/null  # the data folder's files made once

# `velmod run` to its ready line: its standard error through a pipe, read up to the
# line, then the daemon is killed (no stop pause is measured).
cat > "$work/run_ready.sh" <<RUN
#!/usr/bin/env bash
fifo="$work/err.\$\$"
mkfifo "\$fifo"
"$velmod" run 2>"\$fifo" &
pid=\$!
grep -m1 -q ' ready: ' <"\$fifo"
kill -9 \$pid
wait \$pid 2>/dev/null || true
rm -f "\$fifo" "$VELMOD_HOME/daemon.pid"
RUN
chmod +x "$work/run_ready.sh"

hyperfine --warmup 2 --runs 15 --prepare "$velmod stop" --export-json "$work/start.json" \
  -n run "$work/run_ready.sh" -n start "$velmod start" >/dev/null
"$velmod" stop >/dev/null

# Another program on the page port that takes connections and never answers.
/usr/bin/python3 -c '
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(64)
held = []
while True:
    held.append(s.accept()[0])
' "$web_port" &
holder=$!
sleep 0.5
hyperfine -i --runs 5 --export-json "$work/foreign.json" -n foreign "$velmod start" >/dev/null

/usr/bin/python3 - "$(dirname "$0")" "$work/start.json" "$work/foreign.json" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import hyperfine_rows as h
rows = h.rows(sys.argv[2:])
ms = lambda name: h.ms(rows, name)
sd = lambda name: h.sd(rows, name)
print(f"velmod run to its ready line (reference):          {ms('run'):8.1f} ms ± {sd('run'):.1f}")
print(f"velmod start to the ready answer:                   {ms('start'):8.1f} ms ± {sd('start'):.1f}"
      f"   ratio to run {ms('start') / ms('run'):.2f} (goal ≤ 1.2)")
print(f"velmod start against a silent listener, to the error: {ms('foreign'):6.1f} ms ± {sd('foreign'):.1f}"
      f"   ratio to the 3 s goal {ms('foreign') / 3000:.2f}")
PY
