#!/usr/bin/env bash
# Builds the fuzz targets with clang in build-fuzz/ and runs each from its seed corpus
# for a short fixed time; fails when any target reports a finding.
#   scripts/fuzz.sh                        every target, FUZZ_SECONDS (20) each
#   scripts/fuzz.sh <target> [options...]  one target (e.g. stream_reader) with extra
#                                          libFuzzer options, e.g. -max_total_time=600
# New inputs go to build-fuzz/corpus/<target>/, findings to build-fuzz/findings/<target>/.
# Fails when clang++ or its libFuzzer is missing (scripts/install-deps.sh installs both).
# FUZZ_BUILD_JOBS (else JOBS, else the number of cores) limits the parallel build jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-20}
jobs=${FUZZ_JOBS:-3}

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ not found; install it with scripts/install-deps.sh" >&2
  exit 1
fi
launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
# Line tables are enough for the sanitizers' reports and build much faster than full
# debug information.
cmake -S . -B "$build_dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" -DDEZE_BUILD_FUZZ=ON \
  -DDEZE_BUILD_TESTS=OFF -DDEZE_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
if ! grep -q '^DEZE_HAVE_LIBFUZZER:INTERNAL=1' "$build_dir/CMakeCache.txt"; then
  echo "fuzz: clang++ cannot link libFuzzer (-fsanitize=fuzzer); install it with scripts/install-deps.sh" >&2
  exit 1
fi
cmake --build "$build_dir" -j "${FUZZ_BUILD_JOBS:-${JOBS:-$(nproc)}}" --target fuzz_targets

# The targets talk to their own server on 127.0.0.1 only.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The targets' scratch files live in memory when possible: the stores sync what they
# write, which on a disk would take most of each run.
if [ -z "${FUZZ_TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then FUZZ_TMPDIR=/dev/shm; fi
export TMPDIR=${FUZZ_TMPDIR:-${TMPDIR:-/tmp}}

# Runs one target; its output goes to <build>/fuzz/<target>.log.
run_target() {
  local name=$1
  shift
  local corpus="$build_dir/corpus/$name" findings="$build_dir/findings/$name/"
  mkdir -p "$corpus" "$findings"
  # Raw request bytes reach the server's whole head limit (64 KiB) and past it.
  local max_len=8192
  [ "$name" = server_requests ] && max_len=70000
  # The first folder receives new inputs; the seeds in the repository stay as they are.
  "$build_dir/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -max_len="$max_len" \
    -print_final_stats=1 -artifact_prefix="$findings" "$@" "$corpus" "fuzz/corpus/$name" \
    >"$build_dir/fuzz/$name.log" 2>&1
}

targets=()
for source in fuzz/*.cpp; do
  name=$(basename "$source" .cpp)
  [ -d "fuzz/corpus/$name" ] && targets+=("$name")
done

if [ $# -gt 0 ]; then
  name=$1
  shift
  status=0
  run_target "$name" "$@" || status=$?
  cat "$build_dir/fuzz/$name.log"
  exit $status
fi

failed=()
pids=()
names=()
for name in "${targets[@]}"; do
  run_target "$name" & pids+=($!) names+=("$name")
  # At most $jobs targets at once.
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
done
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz: ${names[$i]}: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build_dir/fuzz/${names[$i]}.log" | grep -o '[0-9]*$') runs, no finding"
  else
    failed+=("${names[$i]}")
    echo "fuzz: ${names[$i]}: FINDING (log: $build_dir/fuzz/${names[$i]}.log)"
    tail -n 40 "$build_dir/fuzz/${names[$i]}.log"
  fi
done
[ ${#failed[@]} -eq 0 ] || { echo "fuzz: findings in: ${failed[*]}"; exit 1; }
