#!/usr/bin/env bash
# Installs the dependencies, builds and starts the program (the server with its web page).
# Arguments are passed to quorvexai; without any it serves on port 8080.
# Unless the arguments name a workspace (-d, --dir, --workspace), the program works in
# the folder workspace/ of this clone, which git ignores: the notes, TODO, upload and
# backup files that a workspace gets stay out of the project's own files.
set -euo pipefail
cd "$(dirname "$0")/.."
# Only the program is built, with only the packages it needs: the tests and benchmarks
# (and their packages) are not needed to run it, and DEPS=program leaves them out.
DEPS=program BUILD_TARGET=quorvexai bash scripts/build.sh
[ $# -eq 0 ] && set -- serve
for argument in "$@"; do
  case "$argument" in
    -d | -d?* | --dir | --dir=* | --workspace | --workspace=*) exec "${BUILD_DIR:-build}/quorvexai" "$@" ;;
  esac
done
mkdir -p workspace
echo "run.sh: the workspace is $PWD/workspace"
exec "${BUILD_DIR:-build}/quorvexai" --workspace workspace "$@"
