#!/usr/bin/env bash
# GET /api/status of a serving quorvexai under 16 concurrent keep-alive clients for
# 10 seconds, measured with wrk (Debian package "wrk"), beside the same load on a route
# that answers an empty 200 (an unknown path below /api/) in the same run. Prints
# requests per second, the 99th percentile latency and the ratio of the two rates.
# Goal: status at least 0.8 of the empty route's rate.
#   bench/status_load.sh [build-folder]     (default: build; relative to the checkout or absolute)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/serving.sh
program_of_build "${1:-build}"
command -v wrk >/dev/null || { echo "needs wrk (apt-get install wrk)" >&2; exit 1; }

work=$(mktemp -d)
trap 'stop_server; rm -rf "$work"' EXIT
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
mkdir -p "$work/home" "$work/ws"

# A free port from the kernel; the server tries the next ones should it be taken.
pick_port
start_server "$work/home" "$work/ws" "$work/server.log"

# wrk's figures of one path: requests per second and the p99 latency.
load() {
  wrk -t4 -c16 -d10s --latency "http://127.0.0.1:$port$1" >"$work/wrk.txt"
  echo "$(awk '/Requests\/sec/ {print $2}' "$work/wrk.txt") $(awk '$1 == "99%" {print $2}' "$work/wrk.txt")"
}
read -r empty_rps empty_p99 < <(load /api/empty-answer)
read -r status_rps status_p99 < <(load /api/status)
echo "GET /api/empty-answer (empty 200), 16 clients, 10 s: ${empty_rps} requests/s, p99 ${empty_p99}"
echo "GET /api/status, 16 clients, 10 s: ${status_rps} requests/s, p99 ${status_p99}"
awk -v s="$status_rps" -v e="$empty_rps" 'BEGIN { printf "status / empty route: %.2f (goal: at least 0.8)\n", s / e }'
