#!/usr/bin/env bash
# The run command's own behaviour, on a copy of it whose build, console and local network are
# stand-ins: the build honours VUMO_JOBS, and Ctrl-C (SIGINT to the whole foreground process
# group, as a terminal sends it) ends the run with status 130 every time, even though the
# console and the local network end on that signal with status 0.
#   run_script_test.sh SOURCE_DIR [ROUNDS]
set -euo pipefail
source_dir=$(cd "$1" && pwd)
rounds=${2:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tree="$work/tree"
mkdir -p "$tree/scripts" "$work/bin" "$tree/build/tools/devnet" "$tree/build/backend/cmd/api"
cp "$source_dir/scripts/run.sh" "$tree/scripts/run.sh"
printf '#!/usr/bin/env bash\nexit 0\n' > "$tree/scripts/setup.sh"
# cmake records its arguments and builds nothing.
printf '#!/usr/bin/env bash\necho "$*" >> "%s"\n' "$work/cmake.args" > "$work/bin/cmake"
# The stand-ins end with status 0 on SIGINT and SIGTERM, as the real programs do. The system's
# Python starts at once, where a version manager's wrapper may take seconds.
python=$(command -v /usr/bin/python3 || command -v python3)
{ echo "#!$python"; cat <<'PY'; } > "$tree/build/tools/devnet/vumo_devnet"
import os, signal, sys
signal.signal(signal.SIGINT, lambda *_: sys.exit(0))
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
if os.environ.get("STAND_IN_FAILS"):
    sys.exit(1)
print("relay listening on 127.0.0.1 issuer=" + "ab" * 33, flush=True)
while True:
    signal.pause()
PY
{ echo "#!$python"; cat <<'PY'; } > "$tree/build/backend/cmd/api/vumo_console"
import os, signal, socket, sys
signal.signal(signal.SIGINT, lambda *_: sys.exit(0))
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", int(os.environ["ZUB_SERVER_PORT"])))
server.listen()
while True:
    server.accept()[0].close()
PY
chmod +x "$work/bin/cmake" "$tree/build/tools/devnet/vumo_devnet" "$tree/build/backend/cmd/api/vumo_console"

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
failures=0
check() {  # description, condition...
  local description=$1
  shift
  if ! "$@"; then
    echo "FAILED: $description" >&2
    failures=$((failures + 1))
  fi
}

# The build: VUMO_JOBS reaches it, and a value that is no count is refused before anything runs.
# The local network's stand-in ends the run at once after the build.
(cd "$work" && PATH="$work/bin:$PATH" VUMO_JOBS=3 STAND_IN_FAILS=1 bash "$tree/scripts/run.sh" >/dev/null 2>&1) || true
check "VUMO_JOBS=3 builds with -j 3" grep -q -- "--build .* -j 3 " "$work/cmake.args"
rm -f "$work/cmake.args"
status=0
(cd "$work" && PATH="$work/bin:$PATH" VUMO_JOBS=many STAND_IN_FAILS=1 bash "$tree/scripts/run.sh" >/dev/null 2>"$work/jobs.err") || status=$?
check "VUMO_JOBS=many is refused with status 2" test "$status" -eq 2
check "VUMO_JOBS=many is named" grep -q 'VUMO_JOBS must be a positive whole number, not "many"' "$work/jobs.err"
check "VUMO_JOBS=many builds nothing" test ! -e "$work/cmake.args"

# Ctrl-C, once the run is up, in several rounds: the interrupt and the children's own exits race.
for round in $(seq "$rounds"); do
  out="$work/run.out"
  : > "$out"
  console_port=$(free_port)
  (
    cd "$work"
    export VUMO_SKIP_BUILD=1 VUMO_DEVNET_RPC_PORT=$(free_port) VUMO_DEVNET_OBJECT_PORT=$(free_port)
    export VUMO_DEVNET_RELAY_PORT=$(free_port) VUMO_DEVNET_ADMIN_PORT=$(free_port) ZUB_SERVER_PORT=$console_port
    exec setsid bash "$tree/scripts/run.sh" > "$out" 2>&1
  ) &
  run=$!
  # Up once it has printed the steps that follow the console's start.
  until grep -q "Ctrl-C stops" "$out"; do
    if ! kill -0 "$run" 2>/dev/null; then
      cat "$out" >&2
      echo "FAILED: round $round: the run ended before it was up" >&2
      exit 1
    fi
    sleep 0.05
  done
  kill -INT -- "-$run"
  status=0
  wait "$run" || status=$?
  check "round $round: Ctrl-C ends the run with status 130, not $status" test "$status" -eq 130
  # What the run started has ended with it.
  check "round $round: the console is stopped" bash -c "! (exec 3<>/dev/tcp/127.0.0.1/$console_port) 2>/dev/null"
done

[ "$failures" -eq 0 ] || exit 1
echo "run script: all checks passed"
