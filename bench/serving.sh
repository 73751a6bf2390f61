# Sourced by the shell benchmarks that measure a serving quorvexai: the program of a
# build folder, a free loopback port, and the server started, waited for and stopped.
# Needs python3 alone (no HTTP client program). The caller sets `set -euo pipefail`.

# The program of build folder $1 (relative to the checkout or absolute) in `program`;
# ends the run when it is not built.
program_of_build() {
  case "$1" in
    /*) program="$1/quorvexai" ;;
    *) program="$PWD/$1/quorvexai" ;;
  esac
  [ -x "$program" ] || { echo "build first: cmake --build $1 --target quorvexai" >&2; exit 1; }
}

# The program named by $1 in `program`: a program file itself, or the program of a
# build folder as program_of_build finds it.
program_of_argument() {
  if [ -f "$1" ]; then
    program=$(realpath "$1")
    [ -x "$program" ] || { echo "not a program: $1" >&2; exit 1; }
  else
    program_of_build "$1"
  fi
}

# A free port from the kernel, in `port`.
pick_port() {
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
}

server_pid=""
server_log=""

# Starts `program` serving workspace $2 on `port` with HOME $1, its output in the file
# $3, and waits until it answers; ends the run with the log when it never does. A key
# for start-up and an xAI address that refuses at once: nothing leaves the machine.
start_server() {
  server_log=$3
  HOME="$1" XAI_API_KEY=bench-key XAI_BASE_URL=http://127.0.0.1:9 \
    "$program" --workspace "$2" serve --host 127.0.0.1 --port "$port" >"$server_log" 2>&1 &
  server_pid=$!
  server_answers || { echo "server did not start:" >&2; cat "$server_log" >&2; exit 1; }
}

# Whether GET /api/status answers within about 10 s (one process asks every 0.1 s).
server_answers() {
  python3 - "http://127.0.0.1:$port/api/status" 2>/dev/null <<'PY'
import sys, time, urllib.request
for _ in range(100):
    try:
        urllib.request.urlopen(sys.argv[1], timeout=2)
        sys.exit(0)
    except Exception:
        time.sleep(0.1)
sys.exit(1)
PY
}

stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
