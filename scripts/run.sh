#!/usr/bin/env bash
# Installs the dependencies, builds and starts the program (the server with its web page).
# Arguments are passed to quorvexai; without any it serves on port 8080.
set -euo pipefail
cd "$(dirname "$0")/.."
# Only the program is built, with only the packages it needs: the tests and benchmarks
# (and their packages) are not needed to run it, and DEPS=program leaves them out.
DEPS=program BUILD_TARGET=quorvexai bash scripts/build.sh
[ $# -eq 0 ] && set -- serve
exec "${BUILD_DIR:-build}/quorvexai" "$@"
