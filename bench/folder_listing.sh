#!/usr/bin/env bash
# GET /api/files/list of one folder that holds 300,000 empty files (FILES), against a
# serving quorvexai: the answer's size and entry count, whether it is cut, the time it
# took, and the server's peak resident memory over the request (its record of the
# peak is cleared just before, so the start-up's own does not count); then 8 such
# lists at once and the peak over all of them. Goal: the answer is bounded in entries
# and bytes, and the memory of a list stays near its answer's size.
#   bench/folder_listing.sh [build-folder or program]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/serving.sh
program_of_argument "${1:-build}"
files=${FILES:-300000}

work=$(mktemp -d)
trap 'stop_server; rm -rf "$work"' EXIT
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
mkdir -p "$work/home" "$work/ws/big"
python3 - "$work/ws/big" "$files" <<'PY'
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    os.close(os.open(os.path.join(folder, f'file{i:07d}.txt'), os.O_CREAT | os.O_WRONLY, 0o644))
PY

pick_port
start_server "$work/home" "$work/ws" "$work/server.log"
peak_of_server() { awk '/VmHWM/ {printf "%.1f MiB", $2 / 1024}' "/proc/$server_pid/status"; }
rss_of_server() { awk '/VmRSS/ {printf "%.1f MiB", $2 / 1024}' "/proc/$server_pid/status"; }

# GETs the listing $1 times at once; prints, per answer, its bytes, entries, cut mark
# and seconds, then the wall time of all of them.
lists() {
  python3 - "http://127.0.0.1:$port/api/files/list?dir=big" "$1" <<'PY'
import json, sys, threading, time, urllib.request
url, count = sys.argv[1], int(sys.argv[2])
results = [None] * count
def fetch(k):
    start = time.monotonic()
    try:
        with urllib.request.urlopen(url, timeout=300) as answer:
            body = answer.read()
        seconds = time.monotonic() - start
        data = json.loads(body)
        results[k] = (len(body), len(data.get('entries', [])), data.get('truncated', False), seconds)
    except Exception as error:
        results[k] = (0, 0, f'failed: {error}', time.monotonic() - start)
start = time.monotonic()
threads = [threading.Thread(target=fetch, args=(k,)) for k in range(count)]
for t in threads: t.start()
for t in threads: t.join()
for size, entries, cut, seconds in results:
    print(f'  answer {size} bytes, {entries} entries, truncated: {cut}, {seconds:.3f} s')
print(f'  all {count} in {time.monotonic() - start:.3f} s')
PY
}

echo "folder of $files files; server resident before: $(rss_of_server)"
echo 5 >"/proc/$server_pid/clear_refs"
echo "one list:"
lists 1
echo "  server peak $(peak_of_server)"
echo 5 >"/proc/$server_pid/clear_refs"
echo "8 lists at once:"
lists 8
echo "  server peak $(peak_of_server)"
