#!/usr/bin/env bash
# What it costs to start and run the program, beside a baseline build measured in the
# same run: `quorvexai --help` against /bin/true (median of 20 paired runs), the scripted
# headless task of bench/headless_run.sh (CPU time and peak memory, median of 5) and the
# shared libraries the binary loads (ldd).
#   bench/start_cost.sh <baseline-build-folder> [build-folder]   (default: build)
# The baseline folder needs its own quorvexai; the fake service is taken from the build.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 1 ] || { echo "usage: bench/start_cost.sh <baseline-build-folder> [build-folder]" >&2; exit 2; }
base=$(realpath "$1")
build=$(realpath "${2:-build}")
for folder in "$base" "$build"; do
  [ -x "$folder/quorvexai" ] || { echo "no quorvexai in $folder" >&2; exit 1; }
done
[ -x "$build/fake_service" ] || { echo "build the tests first (fake_service)" >&2; exit 1; }
[ -x "$base/fake_service" ] || cp "$build/fake_service" "$base/fake_service"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

# Libraries loaded from files (the kernel's vDSO line names none).
libraries() { ldd "$1" | grep -c '/'; }

# --help: each round runs /bin/true, the baseline and this build once, in that order, so
# that a busy machine slows all three alike.
help_times=$(python3 - "$base/quorvexai" "$build/quorvexai" <<'PY'
import os, statistics, sys, time
programs = {"true": ["/bin/true"], "base": [sys.argv[1], "--help"], "build": [sys.argv[2], "--help"]}
devnull = os.open(os.devnull, os.O_WRONLY)
def once(argv):
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1)])
    os.waitpid(pid, 0)
    return (time.perf_counter_ns() - start) / 1e6
samples = {name: [] for name in programs}
for round in range(23):
    for name, argv in programs.items():
        elapsed = once(argv)
        if round >= 3:  # the first rounds only warm the page cache
            samples[name].append(elapsed)
print(" ".join("%.2f" % statistics.median(samples[name]) for name in ("true", "base", "build")))
PY
)
read -r true_ms base_help_ms build_help_ms <<<"$help_times"

headless() {
  bash bench/headless_run.sh "$(realpath --relative-to="$PWD" "$1")" | awk '
    /headless run/ { for (i = 1; i <= NF; ++i) { if ($i == "cpu") cpu = $(i + 1); if ($i == "memory") kb = $(i + 1) } }
    END { sub(/s,?$/, "", cpu); printf "%s %.1f\n", cpu, kb / 1024 }'
}
read -r base_cpu base_mib <<<"$(headless "$base")"
read -r build_cpu build_mib <<<"$(headless "$build")"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a / b }'; }
printf '%-40s %12s %12s   %s\n' "" "baseline" "this build" "goal"
printf '%-40s %12s %12s   %s\n' "--help start-up, ms (median of 20)" "$base_help_ms" "$build_help_ms" \
  "4 x /bin/true = $(awk -v t="$true_ms" 'BEGIN { printf "%.2f", 4 * t }')"
printf '%-40s %12s %12s   %s\n' "  as a multiple of /bin/true ($true_ms ms)" "$(ratio "$base_help_ms" "$true_ms")x" \
  "$(ratio "$build_help_ms" "$true_ms")x" "at most 4x"
printf '%-40s %12s %12s   %s\n' "headless task CPU, s (median of 5)" "$base_cpu" "$build_cpu" \
  "at most $(awk -v c="$base_cpu" 'BEGIN { printf "%.3f", c / 2 }')"
printf '%-40s %12s %12s   %s\n' "headless task peak memory, MiB" "$base_mib" "$build_mib" "at most 8"
printf '%-40s %12s %12s   %s\n' "shared libraries (ldd)" "$(libraries "$base/quorvexai")" \
  "$(libraries "$build/quorvexai")" "at most 12"
