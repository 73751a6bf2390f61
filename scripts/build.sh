#!/usr/bin/env bash
# Installs the dependencies and builds into build/ (or $BUILD_DIR).
# Extra arguments are passed to CMake's configure step, e.g. -DDEZE_SANITIZE=ON.
# BUILD_TARGET=<name> builds only that target (e.g. quorvexai) instead of everything.
# DEPS=program installs only the packages the program needs (scripts/install-deps.sh)
# and so configures without the tests and the benchmarks, whose packages it leaves out
# (arguments such as -DDEZE_BUILD_TESTS=ON still count).
# JOBS=<n> limits the parallel compile jobs (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh ${DEPS:+"--$DEPS"}
build_dir=${BUILD_DIR:-build}
# A new build folder uses Ninja, which compiles the sources of every library at once
# instead of one library after another; an existing folder keeps its generator.
generator=()
if [ ! -f "$build_dir/CMakeCache.txt" ] && [ -z "${CMAKE_GENERATOR:-}" ] && command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi
program_only=()
if [ "${DEPS:-}" = program ]; then
  program_only=(-DDEZE_BUILD_TESTS=OFF -DDEZE_BUILD_BENCH=OFF)
fi
cmake -S . -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "${program_only[@]}" \
  "$@" >/dev/null
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
