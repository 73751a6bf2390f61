#!/usr/bin/env bash
# GET /api/files/tree of a serving quorvexai on a workspace of N folders that each hold
# N links to every one of them (the shape that made the tree grow about 3.2 times per
# folder), for N = 11 and 13: the answer's size, the time it took and the server's peak
# resident memory (VmHWM, which includes the start-up's own). Goal: the answer grows
# with the folders, not with the paths through them, and stays below the tree's bound.
#   bench/link_tree.sh [build-folder or program]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/serving.sh
program_of_argument "${1:-build}"

# GETs URL $1 into the file $2 and prints the answer's size in bytes and the seconds
# it took (an error answer's body counts too; no answer: 0 bytes).
fetch_timed() {
  python3 - "$1" "$2" <<'PY'
import sys, time, urllib.error, urllib.request
start = time.monotonic()
body = b''
try:
    with urllib.request.urlopen(sys.argv[1], timeout=300) as answer:
        body = answer.read()
except urllib.error.HTTPError as error:
    body = error.read()
except OSError:
    pass
seconds = time.monotonic() - start
with open(sys.argv[2], 'wb') as out:
    out.write(body)
print(len(body), f'{seconds:.6f}')
PY
}

work=$(mktemp -d)
trap 'stop_server; rm -rf "$work"' EXIT
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

for n in 11 13; do
  ws="$work/ws$n"
  mkdir -p "$work/home$n" "$ws"
  for i in $(seq 0 $((n - 1))); do
    mkdir -p "$ws/f$i"
    for j in $(seq 0 $((n - 1))); do ln -s "../f$j" "$ws/f$i/l$j"; done
  done
  pick_port
  start_server "$work/home$n" "$ws" "$work/server$n.log"
  read -r size seconds < <(fetch_timed "http://127.0.0.1:$port/api/files/tree" "$work/tree$n.json")
  peak=$(awk '/VmHWM/ {printf "%.1f MiB", $2 / 1024}' "/proc/$server_pid/status")
  cut=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get("truncated", False))' "$work/tree$n.json" \
    2>/dev/null || echo "not JSON")
  echo "$n folders x $n links: answer $size bytes in ${seconds} s, server peak $peak, truncated: $cut"
  stop_server
done
