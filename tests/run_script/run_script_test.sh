#!/usr/bin/env bash
# The run command's own behaviour, on a copy of it whose set-up, build, console and local network
# are stand-ins: the build honours VUMO_JOBS; the clipboard reader is asked for on every run;
# Ctrl-C (SIGINT to the whole foreground process group, as a terminal sends it) ends the run with
# status 130 every time, even though the console and the local network end on that signal with
# status 0; when either stops on its own, the run prints a line that starts it again as it was
# started, secrets named but not shown; and with no ZUB_ENCRYPTION_KEY given, a run over storage
# made with one stops before it does anything.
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
# With STAND_IN_DIR set, each writes its process id there once started (the local network's even
# when STAND_IN_FAILS makes it end at once), and the console what it was started with and the
# digest of the ZUB_ENCRYPTION_KEY it resolves: the environment's, else the last one in ./.env.
python=$(command -v /usr/bin/python3 || command -v python3)
{ echo "#!$python"; cat <<'PY'; } > "$tree/build/tools/devnet/vumo_devnet"
import os, signal, sys
signal.signal(signal.SIGINT, lambda *_: sys.exit(0))
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
if os.environ.get("STAND_IN_DIR"):
    with open(os.path.join(os.environ["STAND_IN_DIR"], "devnet.pid"), "w") as f:
        f.write(str(os.getpid()))
if os.environ.get("STAND_IN_FAILS"):
    sys.exit(1)
print("relay listening on 127.0.0.1 issuer=" + "ab" * 33, flush=True)
while True:
    signal.pause()
PY
{ echo "#!$python"; cat <<'PY'; } > "$tree/build/backend/cmd/api/vumo_console"
import hashlib, os, signal, socket, sys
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
    key = os.environ.get("ZUB_ENCRYPTION_KEY", "")
    if not key and os.path.exists(".env"):
        for line in open(".env"):
            name, _, value = line.strip().removeprefix("export ").partition("=")
            if name.strip().lower() == "zub_encryption_key":
                key = value.strip().strip('"')
    with open(os.path.join(os.environ["STAND_IN_DIR"], "console.key"), "w") as f:
        f.write(hashlib.sha256(key.encode()).hexdigest())
while True:
    server.accept()[0].close()
PY
chmod +x "$work/bin/cmake" "$tree/build/tools/devnet/vumo_devnet" "$tree/build/backend/cmd/api/vumo_console"

# A port free now, below the range the system hands out for port 0: other programs on the machine
# that ask for any port then cannot take it before the run does.
free_port() {
  "$python" - <<'PY'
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

# ZUB_ENCRYPTION_KEY keys the console's database and the network stores. With none given, in the
# environment or in .env, a run over storage that holds any of them stops before it sets up,
# starts or writes anything, naming the key and the files; given again, the run starts with it.
digest() { printf '%s' "$1" | sha256sum | cut -d' ' -f1; }
# Every name under a directory with its type, mode, time and size, and every file's checksum.
snapshot() {  # directory
  (cd "$1" && find . -printf '%p %M %T@ %s\n' | LC_ALL=C sort && find . -type f -exec sha256sum {} + | LC_ALL=C sort -k2)
}
set_up_calls() { cat "$work/setup.args" 2>/dev/null | wc -l; }
# A run from a case's directory, with the given settings and no other ZUB_ENCRYPTION_KEY, that is
# to stop at once: its status. The local network's stand-in fails, so that a run that goes on
# ends too.
run_stopping() {  # case directory, stand-in directory, settings...
  local dir=$1 stand_in=$2 status=0
  shift 2
  rm -rf "$stand_in" && mkdir -p "$stand_in"
  (cd "$dir" && exec env -u ZUB_ENCRYPTION_KEY VUMO_SKIP_BUILD=1 STAND_IN_FAILS=1 STAND_IN_DIR="$stand_in" "$@" \
    bash "$tree/scripts/run.sh" > "$dir.out" 2> "$dir.err") || status=$?
  echo "$status"
}
# The same, for a run that is to start: it is stopped with Ctrl-C once up.
run_starting() {  # case directory, stand-in directory, settings...
  local dir=$1 stand_in=$2 run
  shift 2
  rm -rf "$stand_in" && mkdir -p "$stand_in"
  : > "$dir.out"
  (
    cd "$dir"
    exec env -u ZUB_ENCRYPTION_KEY VUMO_SKIP_BUILD=1 STAND_IN_DIR="$stand_in" VUMO_DEVNET_RPC_PORT="$(free_port)" \
      VUMO_DEVNET_OBJECT_PORT="$(free_port)" VUMO_DEVNET_RELAY_PORT="$(free_port)" VUMO_DEVNET_ADMIN_PORT="$(free_port)" \
      ZUB_SERVER_PORT="$(free_port)" "$@" setsid bash "$tree/scripts/run.sh" > "$dir.out" 2>&1
  ) &
  run=$!
  until_up "$dir.out" "$run"
  kill -INT -- "-$run"
  wait "$run" || true
}
names() { [[ "$1 " == *" $2 "* || "$1" == *" $2,"* ]]; }  # line, file
# The stop's checks: status 1, one line naming the key and each of the files, nothing started or
# set up, the directory (.env, the storage and all) exactly as it was.
stopped_before_anything() {  # case name, case directory, stand-in directory, status, snapshot before, set-up calls before, file...
  local name=$1 dir=$2 stand_in=$3 status=$4 before=$5 calls=$6 failed=$failures file line
  shift 6
  check "$name: the run stops with status 1, not $status" test "$status" = 1
  line=$(grep -F "ZUB_ENCRYPTION_KEY" "$dir.err" || true)
  check "$name: a line names ZUB_ENCRYPTION_KEY" test -n "$line"
  for file in "$@"; do
    check "$name: ... and $file" names "$line" "$file"
  done
  check "$name: neither the local network nor the console started" test -z "$(ls -A "$stand_in")"
  check "$name: set-up did not run" test "$(set_up_calls)" = "$calls"
  check "$name: .env and the storage are as they were" test "$(snapshot "$dir")" = "$before"
  [ "$failures" -eq "$failed" ] || cat "$dir.err" >&2
}

key=$(openssl rand -base64 32)
dir="$work/keyed"
stand_in="$work/stand-in-keyed"
mkdir -p "$dir"
run_starting "$dir" "$stand_in" ZUB_ENCRYPTION_KEY="$key"
check "key given: the console starts with it" test "$(cat "$stand_in/console.key" 2>/dev/null)" = "$(digest "$key")"
# What the console makes with the key, in the storage the run made for it.
mkdir -p "$dir/storage"
printf 'made with %s\n' "$(digest "$key")" | tee "$dir/storage/app.db" > "$dir/storage/vumo.db"
before=$(snapshot "$dir")
calls=$(set_up_calls)
status=$(run_stopping "$dir" "$stand_in")
stopped_before_anything "key left out" "$dir" "$stand_in" "$status" "$before" "$calls" storage/app.db storage/vumo.db
run_starting "$dir" "$stand_in" ZUB_ENCRYPTION_KEY="$key"
check "key given again: the console starts with it" test "$(cat "$stand_in/console.key" 2>/dev/null)" = "$(digest "$key")"
check "key given in the environment: none is written into .env" bash -c "! grep -qi ZUB_ENCRYPTION_KEY '$dir/.env'"
# The key in .env, as a first run without one leaves it: the run goes on over the storage, .env as it was.
(umask 077 && printf 'ZUB_ENCRYPTION_KEY=%s\n' "$key" >> "$dir/.env")
env_before=$(sha256sum < "$dir/.env")
run_starting "$dir" "$stand_in"
check "key in .env: the console starts with it" test "$(cat "$stand_in/console.key" 2>/dev/null)" = "$(digest "$key")"
check "key in .env: .env is left as it was" test "$(sha256sum < "$dir/.env")" = "$env_before"

# The files are looked for where the console would open them: the settings from the environment or
# .env (any letter case, quoted or not; empty meaning the default), the stores' sandbox beside them.
# name | settings in the environment | .env | the files there | stops
layouts=(
  "sandbox-elsewhere|ZUB_DB_PATH=elsewhere/console.db ZUB_VUMO_STORAGE_PATH=elsewhere/net.db||elsewhere/net.db-sandbox|yes"
  "store-named-in-dotenv||zub_vumo_storage_path = \"other/net.db\"|other/net.db-sandbox|yes"
  "storage-moved|ZUB_STORAGE_PATH=./data/||data/app.db-wal|yes"
  "empty-path-settings|ZUB_DB_PATH=|ZUB_VUMO_STORAGE_PATH=|storage/app.db storage/vumo.db|yes"
  "empty-key|ZUB_ENCRYPTION_KEY=|ZUB_ENCRYPTION_KEY=|storage/vumo.db-sandbox|yes"
  "files-elsewhere-only|ZUB_STORAGE_PATH=fresh||storage/app.db storage/vumo.db|no"
)
for entry in "${layouts[@]}"; do
  IFS='|' read -r name settings dotenv files stops <<< "$entry"
  read -ra settings <<< "$settings"
  read -ra files <<< "$files"
  dir="$work/layout-$name"
  stand_in="$work/stand-in-$name"
  mkdir -p "$dir"
  [ -z "$dotenv" ] || printf '%s\n' "$dotenv" > "$dir/.env"
  for file in "${files[@]}"; do
    mkdir -p "$(dirname "$dir/$file")"
    echo "made with another key" > "$dir/$file"
  done
  if [ "$stops" = yes ]; then
    before=$(snapshot "$dir")
    calls=$(set_up_calls)
    status=$(run_stopping "$dir" "$stand_in" "${settings[@]}")
    stopped_before_anything "$name" "$dir" "$stand_in" "$status" "$before" "$calls" "${files[@]}"
  else
    # A storage with none of them is fresh: the run writes a key and starts with it.
    run_starting "$dir" "$stand_in" "${settings[@]}"
    written=$(sed -n 's/^ZUB_ENCRYPTION_KEY=//p' "$dir/.env" 2>/dev/null || true)
    check "$name: a fresh key is written into .env" test -n "$written"
    check "$name: the console starts with it" test "$(cat "$stand_in/console.key" 2>/dev/null)" = "$(digest "$written")"
  fi
done

[ "$failures" -eq 0 ] || exit 1
echo "run script: all checks passed"
