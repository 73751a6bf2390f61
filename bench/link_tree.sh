#!/usr/bin/env bash
# GET /api/files/tree of a serving quorvexai on a workspace of N folders that each hold
# N links to every one of them (the shape that made the tree grow about 3.2 times per
# folder), for N = 11 and 13: the answer's size, the time it took and the server's peak
# resident memory (VmHWM, which includes the start-up's own). Goal: the answer grows
# with the folders, not with the paths through them, and stays below the tree's bound.
#   bench/link_tree.sh [build-folder or program]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ -f "$build" ]; then
  program=$(realpath "$build")
else
  case "$build" in
    /*) program="$build/quorvexai" ;;
    *) program="$PWD/$build/quorvexai" ;;
  esac
fi
[ -x "$program" ] || { echo "build first: cmake --build $build --target quorvexai" >&2; exit 1; }

work=$(mktemp -d)
server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
trap 'stop_server; rm -rf "$work"' EXIT
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

for n in 11 13; do
  ws="$work/ws$n"
  mkdir -p "$work/home$n" "$ws"
  for i in $(seq 0 $((n - 1))); do
    mkdir -p "$ws/f$i"
    for j in $(seq 0 $((n - 1))); do ln -s "../f$j" "$ws/f$i/l$j"; done
  done
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  # A key for start-up and an xAI address that refuses at once: nothing leaves the machine.
  HOME="$work/home$n" XAI_API_KEY=bench-key XAI_BASE_URL=http://127.0.0.1:9 \
    "$program" --workspace "$ws" serve --host 127.0.0.1 --port "$port" >"$work/server$n.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/api/status" && break
    sleep 0.1
  done
  read -r size seconds < <(curl -s -o "$work/tree$n.json" -w '%{size_download} %{time_total}\n' --max-time 300 \
    "http://127.0.0.1:$port/api/files/tree")
  peak=$(awk '/VmHWM/ {printf "%.1f MiB", $2 / 1024}' "/proc/$server_pid/status")
  cut=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get("truncated", False))' "$work/tree$n.json" \
    2>/dev/null || echo "not JSON")
  echo "$n folders x $n links: answer $size bytes in ${seconds} s, server peak $peak, truncated: $cut"
  stop_server
done
