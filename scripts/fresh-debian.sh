#!/usr/bin/env bash
# Tries the README's commands on a fresh Debian 12: makes a minimal root (mmdebstrap,
# minbase with git and ca-certificates) in the given empty folder, clones this
# repository's committed state into it and, inside it:
#   1. as a plain user without sudo: bash scripts/test.sh, which must stop at once and
#      name the packages it would install;
#   2. as that user with sudo (installed for the purpose): bash scripts/run.sh, timed
#      from the clone until the page answers, then stopped; then run.sh from another
#      folder with a relative -d, whose files must land in that folder;
#   3. as root: bash scripts/test.sh, timed as a whole, its summary repeated at the end.
# After each install it lists the processes left running in the root (none should be:
# the install starts no service).
# Needs root and mmdebstrap (apt-get install mmdebstrap). Not run by CI: it downloads
# a whole system and builds everything from scratch.
#   scripts/fresh-debian.sh <empty folder>
# JOBS=<n> is handed to the builds (default: the number of cores); the runs inside the
# root are niced (NICE, default 10). The root's mounts are undone at the end, also when
# a step fails; the folder itself is left for a look inside.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
root=${1:?usage: $0 <empty folder for the new root>}
jobs=${JOBS:-$(nproc)}
nice_level=${NICE:-10}
suite=bookworm
mirror=http://deb.debian.org/debian

[ "$(id -u)" -eq 0 ] || { echo "fresh-debian: run as root (chroot and mounts)" >&2; exit 2; }
command -v mmdebstrap >/dev/null || { echo "fresh-debian: needs mmdebstrap (apt-get install mmdebstrap)" >&2; exit 2; }
command -v setpriv >/dev/null || { echo "fresh-debian: needs setpriv (util-linux)" >&2; exit 2; }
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
server_pid_file="$root/tmp/fresh-server.pid"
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

newcomer=newcomer
# in_root <user> <command>: runs a shell command in the root as a fresh login of that
# user (root or the newcomer) would, with the proxy and certificate settings of this
# shell and nothing else from its environment.
in_root() {
  local user=$1 home=/root userspec=()
  if [ "$user" != root ]; then
    home=/home/$user
    userspec=(--userspec="$user:$user")
  fi
  local environment=(HOME="$home" USER="$user" LOGNAME="$user"
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
    LANG=C.UTF-8 TERM="${TERM:-dumb}" JOBS="$jobs")
  local name
  for name in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY NODE_EXTRA_CA_CERTS; do
    [ -n "${!name:-}" ] && environment+=("$name=${!name}")
  done
  env -i "${environment[@]}" nice -n "$nice_level" chroot "${userspec[@]}" "$root" /bin/bash -c "cd && $2"
}

# The processes whose root is the new root: after an install, and with the server
# stopped, there should be none.
processes_in_root() {
  local entry found=()
  for entry in /proc/[0-9]*; do
    [ "$(readlink "$entry/root" 2>/dev/null)" = "$root" ] || continue
    found+=("$(tr '\0' ' ' <"$entry/cmdline" 2>/dev/null | cut -c1-60)")
  done
  [ ${#found[@]} -eq 0 ] && echo none || printf '%s; ' "${found[@]}"
}

# id_in_root -u|-g <user>: the user's id or group id in the root.
id_in_root() { chroot "$root" id "$1" "$2"; }

# serve_until_page <user> <log>: clones the bundle for the user, starts
# scripts/run.sh there and waits until the page answers; sets page_seconds.
serve_until_page() {
  local user=$1 log=$2 start=$SECONDS port=
  in_root "$user" 'echo $$ >/tmp/fresh-server.pid && git clone -q /tmp/quorvexai.bundle quorvexai &&
    cd quorvexai && exec bash scripts/run.sh' >"$log" 2>&1 &
  local starter=$!
  while kill -0 "$starter" 2>/dev/null; do
    port=$(grep -o -m1 'running at http://localhost:[0-9]*' "$log" | grep -o '[0-9]*$' || true)
    [ -n "$port" ] && break
    sleep 1
  done
  if [ -z "$port" ]; then
    tail -n 40 "$log"
    echo "fresh-debian: scripts/run.sh ended before it served" >&2
    exit 1
  fi
  # The page is asked for as the user who runs the server, whom it serves without the
  # access token (the root has no curl: this machine's runs with the user's ids).
  local ids=(--reuid 0 --regid 0)
  [ "$user" = root ] || ids=(--reuid "$(id_in_root -u "$user")" --regid "$(id_in_root -g "$user")")
  local page_ok=false
  for _ in $(seq 1 30); do
    if setpriv "${ids[@]}" --clear-groups curl -fsS --noproxy '*' "http://127.0.0.1:$port/" >"$log_dir/page.html" 2>/dev/null &&
      grep -qi '<html' "$log_dir/page.html"; then
      page_ok=true
      break
    fi
    sleep 1
  done
  page_seconds=$((SECONDS - start))
  $page_ok || { echo "fresh-debian: the page at port $port did not answer" >&2; exit 1; }
  echo "fresh-debian: the page answered on port $port, $page_seconds s after the clone began"
  stop_server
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
git -C "$repo" bundle create "$root/tmp/quorvexai.bundle" HEAD
chmod 0644 "$root/tmp/quorvexai.bundle"
echo "fresh-debian: node before the install: $(in_root root 'command -v node || echo none')"
chroot "$root" useradd --create-home --shell /bin/bash "$newcomer"

echo "fresh-debian: as $newcomer without sudo: git clone and bash scripts/test.sh"
start=$SECONDS
status=0
in_root "$newcomer" 'git clone -q /tmp/quorvexai.bundle quorvexai-nosudo && cd quorvexai-nosudo && exec bash scripts/test.sh' \
  >"$log_dir/test-nosudo.log" 2>&1 || status=$?
echo "fresh-debian: it ended in $((SECONDS - start)) s with exit code $status; its summary:"
sed -n '/^==> summary$/,$p' "$log_dir/test-nosudo.log"
[ "$status" -ne 0 ] || { echo "fresh-debian: test.sh without root or sudo reported success" >&2; exit 1; }

echo "fresh-debian: as root: apt-get install sudo, and sudo without a password for $newcomer"
in_root root 'apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends sudo' \
  >"$log_dir/sudo.log" 2>&1
echo "$newcomer ALL=(ALL) NOPASSWD: ALL" >"$root/etc/sudoers.d/$newcomer"
chmod 0440 "$root/etc/sudoers.d/$newcomer"

echo "fresh-debian: as $newcomer with sudo: git clone and bash scripts/run.sh"
serve_until_page "$newcomer" "$log_dir/run.log"
run_seconds=$page_seconds
echo "fresh-debian: processes left running in the root after the install: $(processes_in_root)"
changed=$(in_root "$newcomer" 'cd quorvexai && git status --porcelain --untracked-files=all')
echo "fresh-debian: untracked or changed files in the clone after serving: ${changed:-none}"

echo "fresh-debian: as $newcomer, in ~/project: bash ~/quorvexai/scripts/run.sh -d . -t hi"
in_root "$newcomer" 'mkdir -p project && cd project &&
  XAI_API_KEY=unused XAI_BASE_URL=http://127.0.0.1:9 bash ~/quorvexai/scripts/run.sh -d . -t hi' \
  >"$log_dir/run-relative.log" 2>&1 || true
echo "fresh-debian: files in ~/project: $(in_root "$newcomer" 'ls -A project | tr "\n" " "')"
changed=$(in_root "$newcomer" 'cd quorvexai && git status --porcelain --untracked-files=all')
echo "fresh-debian: untracked or changed files in the clone after it: ${changed:-none}"

echo "fresh-debian: as root: git clone and bash scripts/test.sh (JOBS=$jobs, nice $nice_level; output in $log_dir/test.log)"
test_start=$SECONDS
test_status=0
in_root root 'git clone -q /tmp/quorvexai.bundle quorvexai && cd quorvexai && exec bash scripts/test.sh' \
  >"$log_dir/test.log" 2>&1 || test_status=$?
test_seconds=$((SECONDS - test_start))
echo "fresh-debian: processes left running in the root after the test run: $(processes_in_root)"

echo
echo "fresh-debian: node in the root: $(in_root root 'node --version')"
echo "fresh-debian: bootstrap $bootstrap_seconds s; clone to page $run_seconds s; test run $test_seconds s (exit code $test_status)"
sed -n '/^==> summary$/,$p' "$log_dir/test.log"
exit "$test_status"
