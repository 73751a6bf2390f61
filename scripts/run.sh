#!/usr/bin/env bash
# Installs the dependencies, builds and starts the program (the server with its web page).
# Arguments are passed to quorvexai; without any it serves on port 8080.
set -euo pipefail
cd "$(dirname "$0")/.."
# Only the program is built: the tests and benchmarks are not needed to run it.
BUILD_TARGET=quorvexai bash scripts/build.sh
[ $# -eq 0 ] && set -- serve
exec "${BUILD_DIR:-build}/quorvexai" "$@"
