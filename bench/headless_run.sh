#!/usr/bin/env bash
# Times a scripted ten-turn headless task (read, search, write, shell) against the
# fake service answering at once, five times, and the start-up of `quorvexai --help`.
# Prints the median wall time, CPU time (user + system) and peak memory of quorvexai.
#   bench/headless_run.sh [build-folder]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
program="$PWD/$build/quorvexai"
fake="$PWD/$build/fake_service"
[ -x "$program" ] && [ -x "$fake" ] || { echo "build first: bash scripts/build.sh" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (apt-get install time)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

python3 - "$work/script.json" <<'PY'
import json, sys

def sse(payload):
    return "data: " + json.dumps(payload) + "\n\n"

def tool_turn(n, name, args):
    call = {"index": 0, "id": f"call_{n}", "type": "function",
            "function": {"name": name, "arguments": json.dumps(args)}}
    return {"chunks": [sse({"choices": [{"delta": {"content": f"Step {n}. "}}]}),
                       sse({"choices": [{"delta": {"tool_calls": [call]}}]}),
                       sse({"choices": [], "usage": {"prompt_tokens": 1000 + n, "completion_tokens": 20}}),
                       "data: [DONE]\n\n"]}

calls = [("read_file", {"path": "src/main.c"}), ("search_files", {"pattern": "needle", "path": "."}),
         ("write_file", {"path": "out/notes.txt", "content": "hello\n" * 50}), ("run_shell", {"command": "ls -la"}),
         ("read_file", {"path": "out/notes.txt"}), ("search_files", {"pattern": "hello", "path": "out"}),
         ("write_file", {"path": "out/second.txt", "content": "x" * 4000}), ("run_shell", {"command": "wc -c out/*"}),
         ("read_file", {"path": "README"})]
replies = [tool_turn(i + 1, name, args) for i, (name, args) in enumerate(calls)]
replies.append({"chunks": [sse({"choices": [{"delta": {"content": "All done."}}]}),
                           sse({"choices": [], "usage": {"prompt_tokens": 2000, "completion_tokens": 5}}),
                           "data: [DONE]\n\n"]})
script = {"routes": [{"method": "POST", "path": "/v1/chat/completions", "replies": replies}]}
json.dump(script, open(sys.argv[1], "w"))
PY

prepare_workspace() {
  rm -rf "$work/ws" "$work/home"
  mkdir -p "$work/ws/src" "$work/home"
  for i in $(seq 1 200); do echo "line $i needle" > "$work/ws/src/file$i.c"; done
  echo 'int main(void) { return 0; }' > "$work/ws/src/main.c"
  echo "readme" > "$work/ws/README"
}

run_once() {
  prepare_workspace
  coproc FAKE { exec "$fake" "$work/script.json" "$work/requests.jsonl"; }
  read -r _ port <&"${FAKE[0]}"
  ( cd "$work/ws" && env -i PATH="$PATH" HOME="$work/home" XAI_API_KEY=bench-key \
      XAI_BASE_URL="http://127.0.0.1:$port" /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" \
      "$program" --mode agent --task "Do the ten steps" >/dev/null 2>"$work/err.txt" ) || {
    echo "run failed:" >&2; cat "$work/err.txt" >&2; exit 1; }
  eval "exec ${FAKE[1]}>&-"
  wait "$FAKE_PID" 2>/dev/null || true
  cat "$work/time.txt"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

results=()
for i in 1 2 3 4 5; do results+=("$(run_once)"); done
printf '%s\n' "${results[@]}" > "$work/all.txt"
wall=$(awk '{print $1}' "$work/all.txt" | median)
cpu=$(awk '{print $2 + $3}' "$work/all.txt" | median)
mem=$(awk '{print $4}' "$work/all.txt" | median)

start=$(date +%s%N)
for i in $(seq 1 50); do "$program" --help >/dev/null; done
help_ms=$(awk -v ns="$(( $(date +%s%N) - start ))" 'BEGIN {printf "%.2f", ns / 50 / 1e6}')

echo "ten-turn headless run (median of 5): wall ${wall}s, cpu ${cpu}s, peak memory ${mem} KB"
echo "quorvexai --help start-up (mean of 50 runs): ${help_ms} ms"
