#!/usr/bin/env bash
# Tries the README's two commands on a fresh Debian 12: makes a minimal root (mmdebstrap,
# minbase with git and ca-certificates) in the given empty folder, clones this
# repository's committed state into it, and inside it, as root:
#   1. bash scripts/run.sh   timed from the clone until the page answers, then stopped;
#   2. bash scripts/test.sh  timed as a whole, its summary repeated at the end.
# Needs root and mmdebstrap (apt-get install mmdebstrap). Not run by CI: it downloads
# a whole system and builds everything from scratch.
#   scripts/fresh-debian.sh <empty folder>
# JOBS=<n> is handed to the test run's build (default: the number of cores); the run
# inside the root is niced (NICE, default 10). The root's mounts are undone at the end,
# also when a step fails; the folder itself is left for a look inside.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
root=${1:?usage: $0 <empty folder for the new root>}
jobs=${JOBS:-$(nproc)}
nice_level=${NICE:-10}
suite=bookworm
mirror=http://deb.debian.org/debian

[ "$(id -u)" -eq 0 ] || { echo "fresh-debian: run as root (chroot and mounts)" >&2; exit 2; }
command -v mmdebstrap >/dev/null || { echo "fresh-debian: needs mmdebstrap (apt-get install mmdebstrap)" >&2; exit 2; }
if [ -e "$root" ] && [ -n "$(ls -A "$root")" ]; then
  echo "fresh-debian: $root is not empty" >&2
  exit 2
fi
mkdir -p "$root"
root=$(cd "$root" && pwd)
log_dir="$root/root/fresh-logs"

mounted=()
# The shell in the root that becomes scripts/run.sh and then the server (it writes its
# process id before it does).
server_pid_file="$log_dir/server.pid"
stop_server() {
  local pid
  pid=$(cat "$server_pid_file" 2>/dev/null || true)
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -f "$server_pid_file"
  wait 2>/dev/null || true
}
cleanup() {
  stop_server
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[$i]}" 2>/dev/null || umount -l "${mounted[$i]}" || echo "fresh-debian: could not unmount ${mounted[$i]}" >&2
  done
}
trap cleanup EXIT

# mount_in <target below the root> <mount arguments...>
mount_in() {
  local target="$root/$1"
  shift
  mkdir -p "$target"
  mount "$@" "$target"
  mounted+=("$target")
}

# in_root <command>: runs a shell command in the root as a fresh login of root would,
# with the proxy and certificate settings of this shell and nothing else from its
# environment.
in_root() {
  local environment=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
    LANG=C.UTF-8 TERM="${TERM:-dumb}" JOBS="$jobs")
  local name
  for name in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY NODE_EXTRA_CA_CERTS; do
    [ -n "${!name:-}" ] && environment+=("$name=${!name}")
  done
  env -i "${environment[@]}" nice -n "$nice_level" chroot "$root" /bin/bash -c "$1"
}

echo "fresh-debian: making a $suite minbase root in $root"
bootstrap_start=$SECONDS
mmdebstrap --variant=minbase --include=git,ca-certificates "$suite" "$root" \
  "deb $mirror $suite main" "deb $mirror $suite-updates main" \
  "deb http://deb.debian.org/debian-security $suite-security main"
bootstrap_seconds=$((SECONDS - bootstrap_start))
cp /etc/resolv.conf "$root/etc/resolv.conf"
# A network that inspects TLS has its authority installed locally here; the root gets
# the same, or it could not reach the npm registry where this machine can.
local_authorities=(/usr/local/share/ca-certificates/*.crt)
if [ -e "${local_authorities[0]}" ]; then
  cp "${local_authorities[@]}" "$root/usr/local/share/ca-certificates/"
  chroot "$root" update-ca-certificates >/dev/null
  echo "fresh-debian: the root trusts this machine's ${#local_authorities[@]} local certificate authorities"
fi
mount_in proc -t proc proc
mount_in sys -t sysfs sysfs
mount_in dev --bind /dev
mount_in dev/pts --bind /dev/pts
mount_in dev/shm -t tmpfs -o mode=1777 tmpfs
mkdir -p "$log_dir"

# The committed state of this repository, as a clone would see it.
git -C "$repo" bundle create "$root/root/quorvexai.bundle" HEAD
echo "fresh-debian: node before the install: $(in_root 'command -v node || echo none')"

echo "fresh-debian: clone and bash scripts/run.sh"
run_start=$SECONDS
in_root 'echo $$ >/root/fresh-logs/server.pid && git clone -q /root/quorvexai.bundle /root/quorvexai &&
  cd /root/quorvexai && exec bash scripts/run.sh' >"$log_dir/run.log" 2>&1 &
starter=$!
port=
while kill -0 "$starter" 2>/dev/null; do
  port=$(grep -o -m1 'running at http://localhost:[0-9]*' "$log_dir/run.log" | grep -o '[0-9]*$' || true)
  [ -n "$port" ] && break
  sleep 1
done
if [ -z "$port" ]; then
  tail -n 40 "$log_dir/run.log"
  echo "fresh-debian: scripts/run.sh ended before it served" >&2
  exit 1
fi
page_ok=false
for _ in $(seq 1 30); do
  if curl -fsS --noproxy '*' "http://127.0.0.1:$port/" -o "$log_dir/page.html" 2>/dev/null && grep -qi '<html' "$log_dir/page.html"; then
    page_ok=true
    break
  fi
  sleep 1
done
run_seconds=$((SECONDS - run_start))
$page_ok || { echo "fresh-debian: the page at port $port did not answer" >&2; exit 1; }
echo "fresh-debian: the page answered on port $port, $run_seconds s after the clone began"
stop_server
untracked=$(in_root 'cd /root/quorvexai && git status --porcelain --untracked-files=all')
echo "fresh-debian: untracked or changed files in the clone after serving: ${untracked:-none}"

echo "fresh-debian: bash scripts/test.sh (JOBS=$jobs, nice $nice_level; output in $log_dir/test.log)"
test_start=$SECONDS
test_status=0
in_root 'cd /root/quorvexai && exec bash scripts/test.sh' >"$log_dir/test.log" 2>&1 || test_status=$?
test_seconds=$((SECONDS - test_start))

echo
echo "fresh-debian: node in the root: $(in_root 'node --version')"
echo "fresh-debian: bootstrap $bootstrap_seconds s; clone to page $run_seconds s; test run $test_seconds s (exit code $test_status)"
sed -n '/^==> summary$/,$p' "$log_dir/test.log"
exit "$test_status"
