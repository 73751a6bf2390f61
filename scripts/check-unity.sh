#!/usr/bin/env bash
# Compiles every library of the program as one unity batch (DEZE_UNITY_BATCH_SIZE=0) in
# build-unity-check/ (or $UNITY_CHECK_DIR), unoptimised and without debug information:
# a file-scope name that two sources of one library define (in an anonymous namespace,
# say) then meets its twin and fails the compile, whatever batch the usual build puts
# the two sources in. The libraries only, no tests and no linking, so it stays cheap.
# JOBS=<n> limits the parallel compile jobs (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${UNITY_CHECK_DIR:-build-unity-check}
generator=()
if [ ! -f "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi
cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
  -DDEZE_UNITY_BUILD=ON -DDEZE_UNITY_BATCH_SIZE=0 -DDEZE_BUILD_TESTS=OFF -DDEZE_BUILD_BENCH=OFF >/dev/null
# Every static library of the project, so that a new one is checked without a change here.
mapfile -t libraries < <(cmake --build "$dir" --target help | grep -oE '\bdeze_[a-z_]+' | sort -u |
  while read -r target; do [ -n "$(find "$dir" -maxdepth 2 -path "*/$target.dir" -print -quit)" ] && echo "$target"; done)
if [ "${#libraries[@]}" -eq 0 ]; then
  echo "unity check: no library targets found" >&2
  exit 1
fi
echo "unity check: ${libraries[*]}"
cmake --build "$dir" -j "${JOBS:-$(nproc)}" --target "${libraries[@]}"
