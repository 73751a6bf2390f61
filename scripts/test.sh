#!/usr/bin/env bash
# Installs the dependencies, builds and runs the whole test suite through CTest.
#   scripts/test.sh              normal build in build/
#   scripts/test.sh --sanitize   ASan + UBSan build in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."
# The run command may have configured the same folder without the tests.
cmake_args=(-DDEZE_BUILD_TESTS=ON -DDEZE_BUILD_BENCH=ON)
if [ "${1:-}" = "--sanitize" ]; then
  export BUILD_DIR=${BUILD_DIR:-build-asan}
  cmake_args+=(-DDEZE_SANITIZE=ON -DDEZE_BUILD_BENCH=OFF)
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fi
bash scripts/build.sh "${cmake_args[@]}"
# Tests talk to fakes on 127.0.0.1 only: no proxy may stand in between.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j "$(nproc)"
# The web client: Node tests of the page's functions and browser tests of the program.
bash scripts/test-web.sh
# The fuzz targets: a short run of each from its seed corpus, built with clang in
# build-fuzz/ (with sanitizers of their own, so the sanitizer run does not repeat them).
if [ "${1:-}" != "--sanitize" ]; then
  bash scripts/fuzz.sh
fi
