#!/usr/bin/env bash
# Installs the Debian packages (and the npm packages) the project needs.
#   scripts/install-deps.sh             everything: the program, the tests, the benchmarks
#   scripts/install-deps.sh --program   only what building and running the program needs
# Safe to run again: apt-get skips what is already installed. Needs root or sudo when a
# package is missing. No service is started by the install; those of the proxy packages
# (squid, tinyproxy, apache2) are also disabled after it (where systemctl exists).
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
  tinyproxy squid apache2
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

# No service starts while the packages install: a package that brings one (cron, dbus,
# the proxies) would otherwise start it in a container or a chroot, where it keeps
# running after the install (and keeps the root's /dev busy). invoke-rc.d and
# deb-systemd-invoke ask /usr/sbin/policy-rc.d, which denies every start with 101, as
# Debian's container images have it. A policy the machine has of its own is kept; one
# that this script left behind (a run killed mid-install) is taken as its own.
policy=/usr/sbin/policy-rc.d
policy_mark='# Written by install-deps.sh for the time of its install.'
our_policy=

ours_left_behind() { [ -f "$policy" ] && [ "$(sed -n 2p "$policy")" = "$policy_mark" ]; }

deny_service_starts() {
  [ ! -e "$policy" ] || ours_left_behind || return 0
  printf '%s\n' '#!/bin/sh' "$policy_mark" 'exit 101' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
  "${sudo_cmd[@]}" chmod 0755 "$policy"
  our_policy=1
}
allow_service_starts() {
  if [ -n "$our_policy" ]; then "${sudo_cmd[@]}" rm -f "$policy"; fi
  our_policy=
}

# The proxies' own services: the tests start proxies of their own, so the packages'
# services (on 3128, 8888 and 80) are not enabled either, where systemd would start them
# at the next boot.
services=()
for p in "${missing[@]}"; do
  case "$p" in squid | tinyproxy | apache2) services+=("$p") ;; esac
done
disable_services() {
  [ ${#services[@]} -gt 0 ] && command -v systemctl >/dev/null 2>&1 || return 0
  # --now also stops one that a policy of the machine's own let start.
  "${sudo_cmd[@]}" systemctl disable --now "${services[@]}" >/dev/null 2>&1 ||
    "${sudo_cmd[@]}" systemctl disable "${services[@]}" >/dev/null 2>&1 || true
}

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "install-deps: installing packages needs root, and sudo is not installed." >&2
      echo "install-deps: run the command as root (or install sudo first); it would install:" >&2
      echo "install-deps:   ${missing[*]}" >&2
      exit 1
    fi
    sudo_cmd=(sudo)
  fi
  trap allow_service_starts EXIT
  deny_service_starts
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
  allow_service_starts
  disable_services
fi

[ "$set_name" = --all ] || exit 0
# The browser driver of the web tests, at the version of package-lock.json (no
# browser download: the tests use Debian's Chromium).
cd "$(dirname "$0")/.."
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund
fi
