#!/usr/bin/env bash
# Installs the dependencies, builds and runs the whole test suite: the build, CTest,
# the web client's tests and a short run of each fuzz target. Every step runs even when
# an earlier one failed (the tests of the build excepted: they need it; none runs when
# the install failed), a line per step at the end says how each went, and the exit code
# is 1 when any step failed.
#   scripts/test.sh              normal build in build/
#   scripts/test.sh --sanitize   ASan + UBSan build in build-asan/
# JOBS=<n> limits the parallel build and test jobs (default: the number of cores).
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
export JOBS=$jobs
sanitize=false
[ "${1:-}" = "--sanitize" ] && sanitize=true
# The run command may have configured the same folder without the tests.
cmake_args=(-DDEZE_BUILD_TESTS=ON -DDEZE_BUILD_BENCH=ON)
if $sanitize; then
  export BUILD_DIR=${BUILD_DIR:-build-asan}
  cmake_args+=(-DDEZE_SANITIZE=ON -DDEZE_BUILD_BENCH=OFF)
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fi
build_dir=${BUILD_DIR:-build}

# Each step's output is shown as it runs and kept, so that its own summary lines can be
# repeated at the end.
logs=$(mktemp -d "${TMPDIR:-/tmp}/test-steps.XXXXXX")
trap 'rm -rf "$logs"' EXIT
results=()
failed=0

# step <name> <summary pattern> <command...>: runs the command and records how it went,
# with its time and the lines of its output that match the pattern.
step() {
  local name=$1 pattern=$2
  shift 2
  echo "==> $name"
  local start=$SECONDS status=0
  "$@" 2>&1 | tee "$logs/$name.log" || status=$?
  local outcome="passed"
  if [ "$status" -ne 0 ]; then
    outcome="FAILED (exit code $status)"
    failed=1
  fi
  results+=("$name: $outcome in $((SECONDS - start)) s")
  local line
  while IFS= read -r line; do results+=("    $line"); done < <(grep -E "$pattern" "$logs/$name.log" | head -n 12)
  return "$status"
}

not_run() {
  results+=("$1: NOT RUN ($2)")
  failed=1
}

print_summary() {
  echo
  echo "==> summary"
  printf '%s\n' "${results[@]}"
}

# Tests talk to fakes on 127.0.0.1 only: no proxy may stand in between.
run_ctest() {
  unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
  export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost
  ctest --test-dir "$build_dir" --output-on-failure -j "$jobs"
}

# The packages first: without them every later step would compile for minutes and then
# fail, so none runs when the install could not, and the summary repeats why.
if ! step install '^(install-deps: |E: )' bash scripts/install-deps.sh; then
  later_steps=(build ctest web)
  $sanitize || later_steps+=(unity fuzz clang-check)
  for name in "${later_steps[@]}"; do not_run "$name" "the install failed"; done
  print_summary
  exit 1
fi
if step build '^(FAILED:|ninja: build stopped|CMake Error|install-deps: |E: )' bash scripts/build.sh "${cmake_args[@]}"; then
  step ctest 'tests passed|tests failed|\((Failed|Skipped|Timeout|Not Run|Disabled|SEGFAULT|Subprocess aborted|Child aborted|Exception)\)' run_ctest
  # The web client: Node tests of the page's functions and browser tests of the program.
  step web '^(# |ℹ )(tests|pass|fail|skipped|cancelled) ' bash scripts/test-web.sh
else
  not_run ctest "the build failed"
  not_run web "the build failed"
fi
# Each library compiled as one unity batch: a file-scope name two of its sources define.
if ! $sanitize; then
  step unity '^(FAILED:|ninja: build stopped)|error:' bash scripts/check-unity.sh
fi
# The fuzz targets: a short run of each from its seed corpus, built with clang in
# build-fuzz/ (with sanitizers of their own, so the sanitizer run does not repeat them).
if ! $sanitize; then
  step fuzz '^fuzz: ' bash scripts/fuzz.sh
fi
# A second build shape: every source also compiles with clang in a Release build, file
# by file (the compiler's front end only, in build-clang/).
if ! $sanitize; then
  step clang-check '^clang-check: ' bash scripts/check-clang.sh
fi

print_summary
exit "$failed"
