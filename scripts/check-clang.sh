#!/usr/bin/env bash
# Checks a second build shape beside the default one (GCC, RelWithDebInfo, unity batches):
# every source of the libraries, the tests and the benchmarks, one file at a time as a
# build without unity batches compiles it, as clang sees it in a Release build (with its
# hardening), warnings as errors. Only the compiler's front end runs (-fsyntax-only): no
# objects and no links, so it costs a fraction of a build. Warnings that only the
# optimiser finds (GCC's at -O3) are not covered; the fuzz targets are built with clang
# by scripts/fuzz.sh.
#   scripts/check-clang.sh     configures build-clang/ (or $CLANG_CHECK_DIR) and checks
# CLANG_CHECK_JOBS (else JOBS, else the number of cores) limits the parallel checks.
# Fails when clang++ is missing (scripts/install-deps.sh installs it).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${CLANG_CHECK_DIR:-build-clang}
jobs=${CLANG_CHECK_JOBS:-${JOBS:-$(nproc)}}

if ! command -v clang++ >/dev/null 2>&1; then
  echo "clang-check: clang++ not found; install it with scripts/install-deps.sh" >&2
  exit 1
fi
# The configure step alone: it writes the compile commands of every source.
cmake -S . -B "$build_dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release -DDEZE_UNITY_BUILD=OFF \
  -DDEZE_BUILD_TESTS=ON -DDEZE_BUILD_BENCH=ON -DDEZE_BUILD_FUZZ=OFF -DDEZE_SANITIZE=OFF >/dev/null

python3 - "$build_dir/compile_commands.json" "$PWD" "$jobs" <<'EOF'
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys
import time

commands_file, source_dir, jobs = sys.argv[1], sys.argv[2], int(sys.argv[3])
folders = tuple(os.path.join(source_dir, name) + os.sep for name in ("src", "tests", "bench"))


def front_end_only(command):
    """The compile command without its object output, stopped after the checks."""
    words, kept, skip = shlex.split(command), [], False
    for word in words:
        if skip:
            skip = False
        elif word == "-o":
            skip = True
        elif word != "-c":
            kept.append(word)
    return kept + ["-fsyntax-only"]


def check(entry):
    run = subprocess.run(front_end_only(entry["command"]), cwd=entry["directory"], capture_output=True, text=True)
    return entry["file"], run.returncode, run.stderr


with open(commands_file) as f:
    entries = [e for e in json.load(f) if e["file"].startswith(folders)]
started = time.monotonic()
failed = []
with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
    for source, status, errors in pool.map(check, entries):
        if status != 0:
            failed.append(os.path.relpath(source, source_dir))
            sys.stdout.write(errors)
print(f"clang-check: {len(entries)} sources (libraries file by file, tests, benchmarks; clang, Release), "
      f"{len(failed)} failed, in {time.monotonic() - started:.0f} s")
for source in failed:
    print(f"clang-check: FAILED {source}")
sys.exit(1 if failed else 0)
EOF
