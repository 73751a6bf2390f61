#!/usr/bin/env bash
# Installs the dependencies, builds and starts the program (the server with its web page).
# Arguments are passed to quorvexai; without any it serves on port 8080.
# Unless the arguments name a workspace (-d, --dir, --workspace), the program works in
# the folder workspace/ of this clone, which git ignores: the notes, TODO, upload and
# backup files that a workspace gets stay out of the project's own files.
# The program runs in the folder the script was started from, so a relative path among
# the arguments (-d ., -d project) is the caller's, wherever the clone is.
set -euo pipefail
clone=$(cd "$(dirname "$0")/.." && pwd)
# Only the program is built, with only the packages it needs: the tests and benchmarks
# (and their packages) are not needed to run it, and DEPS=program leaves them out.
# build.sh works in the clone itself.
DEPS=program BUILD_TARGET=quorvexai bash "$clone/scripts/build.sh"
build_dir=${BUILD_DIR:-build}
case "$build_dir" in
  /*) program="$build_dir/quorvexai" ;;
  *) program="$clone/$build_dir/quorvexai" ;;
esac
[ $# -eq 0 ] && set -- serve
for argument in "$@"; do
  case "$argument" in
    -d | -d?* | --dir | --dir=* | --workspace | --workspace=*) exec "$program" "$@" ;;
  esac
done
mkdir -p "$clone/workspace"
echo "run.sh: the workspace is $clone/workspace"
exec "$program" --workspace "$clone/workspace" "$@"
