#!/usr/bin/env bash
# How long a newcomer waits: the clean build of the program alone (CPU-seconds and wall
# time, without ccache), for a baseline commit and for the commit under test, built
# side by side in the same run; then the README's run command (scripts/run.sh) from a
# clean clone until the server's banner.
#   bench/build_time.sh [baseline-commit] [commit]     (defaults: 715e9ed and HEAD)
# JOBS=<n> sets the parallel jobs of the two clean builds (default: every core);
# SKIP_BASELINE=1 measures the commit only; SKIP_RUN=1 leaves out the run command.
# The packages must be installed already (scripts/install-deps.sh).
# Goals: the commit's CPU-seconds at most 40% of the baseline's; the run command under
# 90 s on 8 cores.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
baseline=${1:-715e9ed}
commit=${2:-HEAD}
jobs=${JOBS:-$(nproc)}
# Every figure is a cold compile: no compiler cache may answer for the compiler.
unset CMAKE_CXX_COMPILER_LAUNCHER CMAKE_C_COMPILER_LAUNCHER
export CCACHE_DISABLE=1

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

load() { cut -d' ' -f1-3 /proc/loadavg; }

# Builds the program of `rev` from scratch; prints "<cpu-seconds> <wall-seconds>".
clean_build() {
  local rev=$1 source="$work/src-$1" tree="$work/build-$1"
  mkdir -p "$source"
  git -C "$repo" archive "$rev" | tar -x -C "$source"
  local generator=()
  command -v ninja >/dev/null && generator=(-G Ninja)
  cmake -S "$source" -B "$tree" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DDEZE_BUILD_TESTS=OFF -DDEZE_BUILD_BENCH=OFF >"$work/configure-$rev.log"
  local TIMEFORMAT='%U %S %R' times
  times=$({ time cmake --build "$tree" -j "$jobs" --target quorvexai >"$work/build-$rev.log" 2>&1; } 2>&1) || {
    tail -20 "$work/build-$rev.log" >&2
    return 1
  }
  read -r user sys wall <<<"$times"
  echo "$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.0f", u + s }') $(printf '%.0f' "$wall")"
}

echo "machine: $(nproc) cores, load average at start $(load)"
if [ -z "${SKIP_BASELINE:-}" ]; then
  result=$(clean_build "$baseline")
  read -r base_cpu base_wall <<<"$result"
  echo "baseline $baseline: clean build of the program ${base_cpu} CPU-s, ${base_wall} s wall (-j$jobs, load now $(load))"
fi
result=$(clean_build "$commit")
read -r cpu wall <<<"$result"
echo "commit   $commit: clean build of the program ${cpu} CPU-s, ${wall} s wall (-j$jobs, load now $(load))"
if [ -n "${base_cpu:-}" ]; then
  echo "CPU-seconds: $(awk -v a="$cpu" -v b="$base_cpu" 'BEGIN { printf "%.0f%%", 100 * a / b }') of the baseline (goal: at most 40%)"
fi

[ -n "${SKIP_RUN:-}" ] && exit 0
# The README's run command in a clean clone of the commit, until the banner.
git clone -q "$repo" "$work/clone"
git -C "$work/clone" checkout -q "$(git -C "$repo" rev-parse "$commit")"
port=$((20000 + RANDOM % 20000))
started=$(date +%s.%N)
# A home of its own, so the server's files stay in the temporary folder.
mkdir -p "$work/home"
(cd "$work/clone" && HOME="$work/home" exec bash scripts/run.sh serve --port "$port" >"$work/run.log" 2>&1) &
server_pid=$!
banner=
for _ in $(seq 1 1800); do  # at most 15 minutes
  if grep -q "running at http://localhost:" "$work/run.log" 2>/dev/null; then
    banner=$(date +%s.%N)
    break
  fi
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.5
done
if [ -z "$banner" ]; then
  echo "run command: no banner" >&2
  tail -20 "$work/run.log" >&2
  exit 1
fi
kill "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=
echo "run command from a clean clone to the banner: $(awk -v a="$started" -v b="$banner" 'BEGIN { printf "%.0f", b - a }') s" \
  "(goal: under 90 s on 8 idle cores; load now $(load))"
