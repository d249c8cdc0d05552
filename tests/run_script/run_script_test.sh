#!/usr/bin/env bash
# The run command's own behaviour, on a copy of it whose set-up, build, console and local network
# are stand-ins: the build honours VUMO_JOBS; the clipboard reader is asked for on every run;
# Ctrl-C (SIGINT to the whole foreground process group, as a terminal sends it) ends the run with
# status 130 every time, even though the console and the local network end on that signal with
# status 0; and when either stops on its own, the run prints a line that starts it again as it was
# started, secrets named but not shown.
#   run_script_test.sh SOURCE_DIR [ROUNDS]
set -euo pipefail
source_dir=$(cd "$1" && pwd)
rounds=${2:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tree="$work/tree"
mkdir -p "$tree/scripts" "$work/bin" "$tree/build/tools/devnet" "$tree/build/backend/cmd/api"
cp "$source_dir/scripts/run.sh" "$tree/scripts/run.sh"
# set-up records how it was asked and installs nothing.
printf '#!/usr/bin/env bash\necho "clipboard=${VUMO_SETUP_CLIPBOARD:-} $*" >> "%s"\n' "$work/setup.args" > "$tree/scripts/setup.sh"
# cmake records its arguments and builds nothing.
printf '#!/usr/bin/env bash\necho "$*" >> "%s"\n' "$work/cmake.args" > "$work/bin/cmake"
# The stand-ins end with status 0 on SIGINT and SIGTERM, as the real programs do. The system's
# Python starts at once, where a version manager's wrapper may take seconds.
# With STAND_IN_DIR set, each writes its process id there, and the console what it was started
# with.
python=$(command -v /usr/bin/python3 || command -v python3)
{ echo "#!$python"; cat <<'PY'; } > "$tree/build/tools/devnet/vumo_devnet"
import os, signal, sys
signal.signal(signal.SIGINT, lambda *_: sys.exit(0))
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
if os.environ.get("STAND_IN_FAILS"):
    sys.exit(1)
if os.environ.get("STAND_IN_DIR"):
    with open(os.path.join(os.environ["STAND_IN_DIR"], "devnet.pid"), "w") as f:
        f.write(str(os.getpid()))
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
if os.environ.get("STAND_IN_DIR"):
    with open(os.path.join(os.environ["STAND_IN_DIR"], "console.pid"), "w") as f:
        f.write(str(os.getpid()))
    with open(os.path.join(os.environ["STAND_IN_DIR"], "console.started"), "a") as f:
        f.write(repr((sys.argv, os.environ["ZUB_SERVER_PORT"], os.environ["ZUB_VUMO_RPC_URL"])) + "\n")
while True:
    server.accept()[0].close()
PY
chmod +x "$work/bin/cmake" "$tree/build/tools/devnet/vumo_devnet" "$tree/build/backend/cmd/api/vumo_console"

# A port free now, below the range the system hands out for port 0: other programs on the machine
# that ask for any port then cannot take it before the run does.
free_port() {
  python3 - <<'PY'
import random, socket
low, _ = map(int, open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
while True:
    port = random.randrange(10000, low)
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            continue
    print(port)
    break
PY
}
source "$(dirname "${BASH_SOURCE[0]}")/check.sh"

# The build: VUMO_JOBS reaches it, and a value that is no count is refused before anything runs.
# The local network's stand-in ends the run at once after the build.
(cd "$work" && PATH="$work/bin:$PATH" VUMO_JOBS=3 STAND_IN_FAILS=1 bash "$tree/scripts/run.sh" >/dev/null 2>&1) || true
check "VUMO_JOBS=3 builds with -j 3" grep -q -- "--build .* -j 3 " "$work/cmake.args"
check "a run that builds sets up with the clipboard reader" grep -qx "clipboard=1 $tree/build" "$work/setup.args"
rm -f "$work/cmake.args" "$work/setup.args"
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

check "a run that builds nothing still sets up the clipboard reader, once a run" \
  test "$(grep -cx "clipboard= --clipboard" "$work/setup.args" 2>/dev/null)" = "$rounds"
check "a run that builds nothing builds nothing" test ! -e "$work/cmake.args"

# Either stopping on its own ends the run with a line that starts it again as it was started,
# from anywhere: the settings it was given (a build directory with a space in its name, the ports)
# and the console's arguments (one with a space and a quote), a secret named but never shown.
# Run, the line starts the same console on the same ports again.
build2="$work/other build"
mkdir -p "$build2"
cp -r "$tree/build/." "$build2/"
secret="not-for-the-terminal-$RANDOM"
until_up() {  # output file, run pid
  until grep -q "Ctrl-C stops" "$1"; do
    if ! kill -0 "$2" 2>/dev/null; then
      cat "$1" >&2
      echo "FAILED: the run ended before it was up" >&2
      exit 1
    fi
    sleep 0.05
  done
}
for stops in console devnet; do
  stand_in="$work/stand-in-$stops"
  mkdir -p "$stand_in"
  out="$work/restart-$stops.out"
  : > "$out"
  console_port=$(free_port)
  (
    cd "$work"
    export STAND_IN_DIR=$stand_in VUMO_SKIP_BUILD=1 VUMO_BUILD_DIR=$build2 ZUB_JWT_SECRET=$secret
    export VUMO_DEVNET_RPC_PORT=$(free_port) VUMO_DEVNET_OBJECT_PORT=$(free_port)
    export VUMO_DEVNET_RELAY_PORT=$(free_port) VUMO_DEVNET_ADMIN_PORT=$(free_port) ZUB_SERVER_PORT=$console_port
    exec setsid bash "$tree/scripts/run.sh" -version=false "it's two words" > "$out" 2>&1
  ) &
  run=$!
  until_up "$out" "$run"
  kill -KILL "$(cat "$stand_in/$stops.pid")"
  status=0
  wait "$run" || status=$?
  check "$stops stopped: the run ends with its status (137), not $status" test "$status" -eq 137
  if [ "$stops" = console ]; then what="the console stopped"; else what="the local network stopped"; fi
  check "$stops stopped: the run says \"$what\"" grep -q "^run: $what (status 137" "$out"
  check "$stops stopped: the secret is named" grep -q "with ZUB_JWT_SECRET set as for this run" "$out"
  check "$stops stopped: the secret is not shown" bash -c "! grep -q '$secret' '$out'"
  line=$(sed -n '/starts both again with the same state:$/{n;s/^  //;p;}' "$out")
  check "$stops stopped: a line to start again" test -n "$line"
  [ -n "$line" ] || continue
  check "$stops stopped: the line builds nothing" grep -q "VUMO_SKIP_BUILD=1 " <<< "$line"

  # The line alone, from elsewhere, in an environment without the run's settings.
  again="$work/again-$stops.out"
  : > "$again"
  ( cd / && exec env -i PATH="$PATH" HOME="$HOME" STAND_IN_DIR="$stand_in" ZUB_JWT_SECRET="$secret" setsid bash -c "$line" > "$again" 2>&1 ) &
  run=$!
  until_up "$again" "$run"
  kill -INT -- "-$run"
  wait "$run" || true
  check "$stops stopped: the line started the same console, ports and arguments again" \
    test "$(sed -n 1p "$stand_in/console.started")" = "$(sed -n 2p "$stand_in/console.started")"
  check "$stops stopped: ... from the same build directory" grep -q "/other build/backend/cmd/api/vumo_console'," "$stand_in/console.started"
  check "$stops stopped: ... with the arguments it was given" grep -q "'-version=false', \"it's two words\"\]" "$stand_in/console.started"
done

[ "$failures" -eq 0 ] || exit 1
echo "run script: all checks passed"
