#!/usr/bin/env bash
# Installs the Debian packages (and the npm packages) the project needs.
#   scripts/install-deps.sh             everything: the program, the tests, the benchmarks
#   scripts/install-deps.sh --program   only what building and running the program needs
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

set_name=${1:---all}
case "$set_name" in
  --program | --all) ;;
  *) echo "usage: $0 [--program | --all]" >&2; exit 2 ;;
esac

# Building and running the program.
packages=(
  build-essential cmake pkg-config git ca-certificates
  zlib1g-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libcli11-dev
  libspdlog-dev libfmt-dev libboost-dev
  ninja-build
  grep python3
  brotli gzip
  libjs-marked node-dompurify
)
# The tests and the benchmarks.
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  # The fakes of outside services, and the clients of some tests, are its client and server.
  libcpp-httplib-dev
  time
  wrk
  # Real forward proxies for the tests of answers a proxy makes up itself.
  tinyproxy squid
  chromium
  # The fuzz targets: clang with its runtime libraries (libFuzzer and the sanitizers).
  clang libclang-rt-dev
)
if [ "$set_name" = --all ]; then
  packages+=("${test_packages[@]}")
  # The web client's tests: Node.js with npm (kept when already installed); Chromium
  # above is installed without its recommends.
  command -v node >/dev/null 2>&1 || packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

[ "$set_name" = --all ] || exit 0
# The browser driver of the web tests, at the version of package-lock.json (no
# browser download: the tests use Debian's Chromium).
cd "$(dirname "$0")/.."
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund
fi
