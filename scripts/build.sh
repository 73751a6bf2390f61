#!/usr/bin/env bash
# Installs the dependencies and builds into build/ (or $BUILD_DIR).
# Extra arguments are passed to CMake's configure step, e.g. -DDEZE_SANITIZE=ON.
# BUILD_TARGET=<name> builds only that target (e.g. quorvexai) instead of everything.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "$@" >/dev/null
cmake --build "$build_dir" -j "$(nproc)" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
