#!/usr/bin/env bash
# The run command's own behaviour, on a copy of it whose set-up, build, console and local network
# are stand-ins: the build honours VUMO_JOBS; the clipboard reader is asked for on every run;
# Ctrl-C (SIGINT to the whole foreground process group, as a terminal sends it) ends the run with
# status 130 every time, even though the console and the local network end on that signal with
# status 0; when either stops on its own, the run prints a line that starts it again as it was
# started, secrets named but not shown; with no ZUB_ENCRYPTION_KEY given, a run over storage made
# with one stops before it does anything, and so does one with a key the console would refuse; the
# storage and the folders of the database and the network stores are made owner-only before any
# secret is written, or the run stops naming the one that cannot be made; a failure of the
# settings program (a sanitizer's report) is never taken for a refused .env; a run holds its folder
# and its storage, and a second run on either stops before it touches them; and a lock file that
# is a link or no regular file stops the run, what it points to untouched; so does a lock file of
# the console's that it would stop on, held or unusable, before the run empties a log or starts the
# local network, also when the console holding it was started during the build. The settings it acts on
# come from the console's own reader, the real vumo_console_settings, which the console's stand-in
# asks too.
#   run_script_test.sh SOURCE_DIR SETTINGS_PROGRAM [ROUNDS]
set -euo pipefail
source_dir=$(cd "$1" && pwd)
settings_program=$2
rounds=${3:-3}
[ -x "$settings_program" ] || { echo "FAILED: $settings_program is not built" >&2; exit 1; }
work=$(mktemp -d)
# The holders of the console's lock files outlive the process that started them: ended here too.
trap 'kill $(cat "$work/holders" 2>/dev/null) 2>/dev/null || true; rm -rf "$work"' EXIT

# The settings program is a sanitized build's in a sanitizer build, and the run keeps its standard
# error only for a failure. So every process started here gets the test's own sanitizer options
# (ctest's suppressions) followed by a log path of the test's own, and after each row a report in
# any of those logs or in what the row captured fails the test. Outside a sanitizer build nothing
# reads them and no log is written.
sanitizer_dir="$work/sanitizer"
mkdir -p "$sanitizer_dir"
for variable in TSAN_OPTIONS ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
  export "$variable=${!variable:+${!variable} }log_path=$sanitizer_dir/log"
done
sanitizer_reports=(-e "ERROR: AddressSanitizer" -e "ERROR: LeakSanitizer" -e "WARNING: ThreadSanitizer"
                   -e "ERROR: ThreadSanitizer" -e "runtime error:" -e "ERROR: UndefinedBehaviorSanitizer"
                   -e "FATAL: ThreadSanitizer" -e "Sanitizer CHECK failed" -e "Sanitizer: CHECK failed"
                   -e "LeakSanitizer has encountered a fatal error"
                   -e "starting new threads after multi-threaded fork" -e "Shadow memory range interleaves")
# Counted in a file, not in `failures`: rows run in subshells too. The logs are cleared for the
# next row; a clean process may leave one (the suppressions it matched).
sanitizer_check() {  # row, files it captured...
  local row=$1 file
  shift
  for file in "$sanitizer_dir"/log.* "$@"; do
    [ -f "$file" ] || continue
    if grep -qF "${sanitizer_reports[@]}" "$file"; then
      echo "FAILED: $row: a sanitizer report in $file:" >&2
      cat "$file" >&2
      echo "$row" >> "$work/sanitizer.failed"
    fi
  done
  rm -f "$sanitizer_dir"/log.*
}

tree="$work/tree"
mkdir -p "$tree/scripts" "$work/bin" "$tree/build/tools/devnet" "$tree/build/backend/cmd/api" "$tree/build/backend/cmd/settings"
cp "$source_dir/scripts/run.sh" "$tree/scripts/run.sh"
cp "$settings_program" "$tree/build/backend/cmd/settings/vumo_console_settings"
# set-up records how it was asked and installs nothing.
printf '#!/usr/bin/env bash\necho "clipboard=${VUMO_SETUP_CLIPBOARD:-} $*" >> "%s"\n' "$work/setup.args" > "$tree/scripts/setup.sh"
# Holds a lock file as a console started by hand does (of the run's descriptors none, its process
# id written into it) until killed, and prints that id once it holds it.
cat > "$work/hold-lock" <<'PL'
#!/usr/bin/perl
use strict;
use Fcntl qw(:DEFAULT :flock);
use POSIX ();
POSIX::close($_) for 3 .. 1023;
sysopen(my $lock, $ARGV[0], O_RDWR | O_CREAT, 0600) or die "$ARGV[0]: $!\n";
flock($lock, LOCK_EX | LOCK_NB) or die "$ARGV[0]: $!\n";
my $holder = fork() // die "fork: $!\n";
if ($holder == 0) {
  POSIX::setsid();
  open(STDIN, '<', '/dev/null');
  open(STDOUT, '>', '/dev/null');
  open(STDERR, '>', '/dev/null');
  sleep;
  exit 0;
}
truncate($lock, 0);
syswrite($lock, "$holder\n");
print "$holder\n";
PL
# cmake records its arguments and builds nothing; with HOLD_DURING_BUILD set, the build of the
# console and the rest has a console started by hand meanwhile hold that lock file.
cat > "$work/bin/cmake" <<SH
#!/usr/bin/env bash
echo "\$*" >> "$work/cmake.args"
if [ -n "\${HOLD_DURING_BUILD:-}" ] && [[ " \$* " == *" --target vumo_console "* ]]; then
  "$work/hold-lock" "\$HOLD_DURING_BUILD" >> "$work/holders"
fi
SH
chmod +x "$work/hold-lock"
# The stand-ins end with status 0 on SIGINT and SIGTERM, as the real programs do. The system's
# Python starts at once, where a version manager's wrapper may take seconds.
# With STAND_IN_DIR set, each writes its process id there once started (the local network's even
# when STAND_IN_FAILS makes it end at once) and the digest of the operator key it checks or signs
# with; the console also what it was started with and the digest of the ZUB_ENCRYPTION_KEY it
# resolves, whether it has a JWT secret and the modes of the folders of its database and network
# store (or "missing"), all asked of the settings program beside it in the build tree, as the
# console resolves them (nothing when its reader refuses .env). The local network's adds its
# process id to stand-in.starts in its state folder on every start; the console writes a line to
# its log once it listens and one for each connection it answers; the lines of each name its
# process id. STAND_IN_CONSOLE_FAILS ends the console's at once with status 1, having written
# nothing, as the console ends on a lock file it cannot take.
python=$(command -v /usr/bin/python3 || command -v python3)
{ echo "#!$python"; cat <<'PY'; } > "$tree/build/tools/devnet/vumo_devnet"
import hashlib, os, re, signal, sys
signal.signal(signal.SIGINT, lambda *_: sys.exit(0))
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
if os.environ.get("STAND_IN_DIR"):
    with open(os.path.join(os.environ["STAND_IN_DIR"], "devnet.pid"), "w") as f:
        f.write(str(os.getpid()))
    # The key is the file's first line, as the local network reads it.
    key_file = sys.argv[sys.argv.index("--admin-auth-key-file") + 1]
    key = re.split(rb"[\r\n]", open(key_file, "rb").read())[0]
    with open(os.path.join(os.environ["STAND_IN_DIR"], "devnet.auth"), "w") as f:
        f.write(hashlib.sha256(key).hexdigest())
# Each start on a state folder is told in it, so that two local networks on one show.
with open(os.path.join(sys.argv[sys.argv.index("--state-dir") + 1], "stand-in.starts"), "a") as f:
    f.write("%d\n" % os.getpid())
if os.environ.get("STAND_IN_FAILS"):
    sys.exit(1)
print("relay listening on 127.0.0.1 pid=%d issuer=%s" % (os.getpid(), "ab" * 33), flush=True)
while True:
    signal.pause()
PY
{ echo "#!$python"; cat <<'PY'; } > "$tree/build/backend/cmd/api/vumo_console"
import hashlib, os, signal, socket, subprocess, sys
if os.environ.get("STAND_IN_CONSOLE_FAILS"):
    sys.exit(1)
signal.signal(signal.SIGINT, lambda *_: sys.exit(0))
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", int(os.environ["ZUB_SERVER_PORT"])))
if os.environ.get("STAND_IN_DIR"):
    with open(os.path.join(os.environ["STAND_IN_DIR"], "console.pid"), "w") as f:
        f.write(str(os.getpid()))
    with open(os.path.join(os.environ["STAND_IN_DIR"], "console.started"), "a") as f:
        f.write(repr((sys.argv, os.environ["ZUB_SERVER_PORT"], os.environ["ZUB_VUMO_RPC_URL"])) + "\n")
    settings = os.path.join(os.path.dirname(os.path.abspath(sys.argv[0])), "..", "settings", "vumo_console_settings")
    fields = subprocess.run([settings], stdout=subprocess.PIPE).stdout.split(b"\0")
    operator_key = subprocess.run([settings, "--operator-key"], stdout=subprocess.PIPE)
    with open(os.path.join(os.environ["STAND_IN_DIR"], "console.key"), "w") as f:
        f.write(fields[4].decode() if len(fields) > 4 else "")
    with open(os.path.join(os.environ["STAND_IN_DIR"], "console.jwt"), "w") as f:
        f.write(fields[5].decode() if len(fields) > 5 else "")
    # The folders the database and the network store are opened in, as the console finds them.
    with open(os.path.join(os.environ["STAND_IN_DIR"], "console.folders"), "w") as f:
        for path in fields[:2] if len(fields) > 2 else []:
            folder = os.path.dirname(path.decode()) or "."
            f.write(("%o" % (os.stat(folder).st_mode & 0o777) if os.path.isdir(folder) else "missing") + "\n")
    with open(os.path.join(os.environ["STAND_IN_DIR"], "console.auth"), "w") as f:
        f.write(hashlib.sha256(operator_key.stdout).hexdigest() if operator_key.returncode == 0 else "")
# Listening only now: the run takes the console for started once it answers, and the test may stop
# it from then on.
server.listen()
# A line in its log for each start and each connection answered, written where the console's log
# stands: a log emptied under it gets them after a run of NUL bytes.
print("console %d started" % os.getpid(), flush=True)
while True:
    server.accept()[0].close()
    print("console %d answered" % os.getpid(), flush=True)
PY
chmod +x "$work/bin/cmake" "$tree/build/tools/devnet/vumo_devnet" "$tree/build/backend/cmd/api/vumo_console"

# Ports free now (one, or as many distinct as asked, on one line), below the range the system
# hands out for port 0: other programs on the machine that ask for any port then cannot take them
# before the run does.
free_port() {  # [count]
  "$python" - "${1:-1}" <<'PY'
import random, socket, sys
low, _ = map(int, open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
ports = []
while len(ports) < int(sys.argv[1]):
    port = random.randrange(10000, low)
    if port in ports:
        continue
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            continue
    ports.append(port)
print(*ports)
PY
}
# The five ports of a run, free, as settings for env: one start of Python rather than five.
port_settings() {
  local ports
  read -ra ports <<< "$(free_port 5)"
  printf '%s\n' "VUMO_DEVNET_RPC_PORT=${ports[0]}" "VUMO_DEVNET_OBJECT_PORT=${ports[1]}" \
    "VUMO_DEVNET_RELAY_PORT=${ports[2]}" "VUMO_DEVNET_ADMIN_PORT=${ports[3]}" "ZUB_SERVER_PORT=${ports[4]}"
}
source "$(dirname "${BASH_SOURCE[0]}")/check.sh"

# The build: VUMO_JOBS reaches it, and a value that is no count is refused before anything runs.
# The local network's stand-in ends the run at once after the build.
(cd "$work" && PATH="$work/bin:$PATH" VUMO_JOBS=3 STAND_IN_FAILS=1 bash "$tree/scripts/run.sh" >"$work/jobs3.out" 2>&1) || true
sanitizer_check "VUMO_JOBS=3" "$work/jobs3.out"
check "VUMO_JOBS=3 builds with -j 3" grep -q -- "--build .* -j 3 " "$work/cmake.args"
check "a run that builds sets up with the clipboard reader" grep -qx "clipboard=1 $tree/build" "$work/setup.args"
rm -f "$work/cmake.args" "$work/setup.args"
status=0
(cd "$work" && PATH="$work/bin:$PATH" VUMO_JOBS=many STAND_IN_FAILS=1 bash "$tree/scripts/run.sh" >/dev/null 2>"$work/jobs.err") || status=$?
check "VUMO_JOBS=many is refused with status 2" test "$status" -eq 2
check "VUMO_JOBS=many is named" grep -q 'VUMO_JOBS must be a positive whole number, not "many"' "$work/jobs.err"
check "VUMO_JOBS=many builds nothing" test ! -e "$work/cmake.args"
sanitizer_check "VUMO_JOBS=many" "$work/jobs.err"

# Ctrl-C, once the run is up, in several rounds: the interrupt and the children's own exits race.
for round in $(seq "$rounds"); do
  out="$work/run.out"
  : > "$out"
  # Distinct, as the run requires of its ports.
  mapfile -t ports < <(port_settings)
  console_port=${ports[4]#*=}
  (
    cd "$work"
    export VUMO_SKIP_BUILD=1 "${ports[@]}"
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
  sanitizer_check "round $round" "$out"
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
  mapfile -t ports < <(port_settings)
  (
    cd "$work"
    export STAND_IN_DIR=$stand_in VUMO_SKIP_BUILD=1 VUMO_BUILD_DIR=$build2 ZUB_JWT_SECRET=$secret "${ports[@]}"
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
  sanitizer_check "$stops stopped" "$out" "$again"
done

# ZUB_ENCRYPTION_KEY keys the console's database and the network stores. With none given, in the
# environment or in .env, a run over storage that holds any of them stops before it sets up,
# starts or writes anything, naming the key and the files; given again, the run starts with it.
digest() { printf '%s' "$1" | sha256sum | cut -d' ' -f1; }
# Every name under a directory with its type, mode and size, each file's time and checksum; but the
# run's lock files, in its folder and in a storage there, which a run takes as soon as it has read
# the settings, whether it goes on or not (a folder's time changes as one is made in it).
lock_file=.vumo-run.lock
storage_lock=.vumo-run-storage.lock
snapshot() {  # directory
  (cd "$1" && find . -mindepth 1 \( -path "./$lock_file" -o -name "$storage_lock" \) -prune -o \
      \( -type d -printf '%p %M %s\n' \) -o -printf '%p %M %T@ %s\n' | LC_ALL=C sort &&
    find . \( -path "./$lock_file" -o -name "$storage_lock" \) -prune -o -type f -exec sha256sum {} + | LC_ALL=C sort -k2)
}
set_up_calls() { cat "$work/setup.args" 2>/dev/null | wc -l; }
# A run from a case's directory, with the given settings and no other ZUB_ENCRYPTION_KEY, that is
# to stop at once: its status. The local network's stand-in fails, so that a run that goes on
# ends too; the ports are free, so that it gets as far as it would.
run_stopping() {  # case directory, stand-in directory, settings...
  local dir=$1 stand_in=$2 status=0 ports
  shift 2
  rm -rf "$stand_in" && mkdir -p "$stand_in"
  mapfile -t ports < <(port_settings)
  (cd "$dir" && exec env -u ZUB_ENCRYPTION_KEY VUMO_SKIP_BUILD=1 STAND_IN_FAILS=1 STAND_IN_DIR="$stand_in" "${ports[@]}" "$@" \
    bash "$tree/scripts/run.sh" > "$dir.out" 2> "$dir.err") || status=$?
  sanitizer_check "$(basename "$dir")" "$dir.out" "$dir.err"
  echo "$status"
}
# The same, for a run that is to start: it is stopped with Ctrl-C once up.
run_starting() {  # case directory, stand-in directory, settings...
  local dir=$1 stand_in=$2 run ports
  shift 2
  rm -rf "$stand_in" && mkdir -p "$stand_in"
  : > "$dir.out"
  mapfile -t ports < <(port_settings)
  (
    cd "$dir"
    exec env -u ZUB_ENCRYPTION_KEY VUMO_SKIP_BUILD=1 STAND_IN_DIR="$stand_in" "${ports[@]}" "$@" \
      setsid bash "$tree/scripts/run.sh" > "$dir.out" 2>&1
  ) &
  run=$!
  until_up "$dir.out" "$run"
  kill -INT -- "-$run"
  wait "$run" || true
  sanitizer_check "$(basename "$dir")" "$dir.out"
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
# Building, it stops there too, once set up with the settings program built: before the long build.
rm -f "$work/cmake.args"
rm -rf "$stand_in" && mkdir -p "$stand_in"
status=0
(cd "$dir" && PATH="$work/bin:$PATH" exec env -u ZUB_ENCRYPTION_KEY -u VUMO_SKIP_BUILD STAND_IN_FAILS=1 STAND_IN_DIR="$stand_in" \
  bash "$tree/scripts/run.sh" > "$dir.out" 2> "$dir.err") || status=$?
check "building, key left out: the run stops with status 1, not $status" test "$status" = 1
check "building, key left out: a line names ZUB_ENCRYPTION_KEY" grep -q "ZUB_ENCRYPTION_KEY is not set" "$dir.err"
check "building, key left out: the settings program was built" grep -q -- "--build .* --target vumo_console_settings$" "$work/cmake.args"
check "building, key left out: nothing else was built" test "$(grep -c -- "--build" "$work/cmake.args" 2>/dev/null)" = 1
check "building, key left out: nothing started" test -z "$(ls -A "$stand_in")"
check "building, key left out: .env and the storage are as they were" test "$(snapshot "$dir")" = "$before"
sanitizer_check "building, key left out" "$dir.out" "$dir.err"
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
    check "$name: the local network checks the operator key the console signs with" \
      test "$(cat "$stand_in/devnet.auth" 2>/dev/null)" = "$(cat "$stand_in/console.auth" 2>/dev/null)"
  fi
done

# A ZUB_ENCRYPTION_KEY the console would refuse (not standard base64 with padding, or not 32
# bytes once decoded) stops the run before it sets up, makes, writes or starts anything, with a
# line naming the key and where it is given, the console's own reason and how to make one, never
# the key itself. The folder's .env holds one comment line, and the key's when it is given there.
hex_key=$(openssl rand -hex 16)
# URL-safe base64: "-" and "_" in place of "+" and "/", here the first at the fifth character.
url_safe_key=$(openssl rand -base64 32 | tr '+/' '-_')
url_safe_key="AAAA_${url_safe_key:5}"
unpadded_key=$(openssl rand -base64 32 | tr -d '=')
# name | where it is given | the key, as written | the console's reason
refused_keys=(
  "hex|environment|$hex_key|encryption key must be 32 bytes"
  "url-safe|environment|$url_safe_key|illegal base64 data at input byte 4"
  "hex|.env|$hex_key|encryption key must be 32 bytes"
  "placeholder|.env| # fill in later|illegal base64 data at input byte 12"
  "hash|.env|#k3y|illegal base64 data at input byte 0"
  "unpadded|.env|$unpadded_key|illegal base64 data at input byte 40"
  "short|.env|$(openssl rand -base64 31)|encryption key must be 32 bytes"
)
for entry in "${refused_keys[@]}"; do
  IFS='|' read -r name where given reason <<< "$entry"
  name="$name key in $where"
  dir="$work/refused-key-${name// /-}"
  stand_in="$work/stand-in-refused-key-${name// /-}"
  mkdir -p "$dir"
  settings=()
  if [ "$where" = environment ]; then
    printf '# settings\n' > "$dir/.env"
    settings=(ZUB_ENCRYPTION_KEY="$given")
  else
    printf '# settings\nZUB_ENCRYPTION_KEY=%s\n' "$given" > "$dir/.env"
  fi
  before=$(snapshot "$dir")
  calls=$(set_up_calls)
  status=$(run_stopping "$dir" "$stand_in" "${settings[@]}")
  failed=$failures
  check "$name: the run stops with status 1, not $status" test "$status" = 1
  line=$(grep -F "ZUB_ENCRYPTION_KEY" "$dir.err" || true)
  check "$name: a line names ZUB_ENCRYPTION_KEY" test -n "$line"
  check "$name: ... where it is given" grep -qF "ZUB_ENCRYPTION_KEY (in $([ "$where" = .env ] && echo ./.env || echo "the environment"))" <<< "$line"
  check "$name: ... the console's reason \"$reason\"" grep -qF "\"$reason\"" <<< "$line"
  check "$name: ... and how to make one" grep -qF "openssl rand -base64 32" <<< "$line"
  check "$name: the key is not shown" bash -c '! grep -qF -- "${1# }" "$2"' _ "$given" "$dir.err"
  check "$name: neither the local network nor the console started" test -z "$(ls -A "$stand_in")"
  check "$name: set-up did not run" test "$(set_up_calls)" = "$calls"
  check "$name: .env as it was, no storage made" test "$(snapshot "$dir")" = "$before"
  [ "$failures" -eq "$failed" ] || cat "$dir.err" >&2
done

# Secrets given empty in .env are not given: the run writes fresh ones after them, and the console
# takes those (of a key on several lines the last wins), not the empty lines.
dir="$work/empty-secrets"
stand_in="$work/stand-in-empty-secrets"
mkdir -p "$dir"
printf 'ZUB_ENCRYPTION_KEY=\nzub_jwt_secret=\nZUB_VUMO_API_AUTH_KEY= \n' > "$dir/.env"
run_starting "$dir" "$stand_in"
written=$(sed -n 's/^ZUB_ENCRYPTION_KEY=//p' "$dir/.env" | tail -n 1)
check "secrets empty in .env: a key is written" test -n "$written"
check "secrets empty in .env: the console starts with it" \
  test "$(cat "$stand_in/console.key" 2>/dev/null)" = "$(digest "$written")"
check "secrets empty in .env: the console has the JWT secret written" test "$(cat "$stand_in/console.jwt" 2>/dev/null)" = 1
written=$(sed -n 's/^ZUB_VUMO_API_AUTH_KEY=//p' "$dir/.env" | tail -n 1)
check "secrets empty in .env: the console signs with the operator key written" \
  test "$(cat "$stand_in/console.auth" 2>/dev/null)" = "$(digest "$written")"
check "secrets empty in .env: the local network checks with the same" \
  test "$(cat "$stand_in/devnet.auth" 2>/dev/null)" = "$(digest "$written")"

# .env as the console reads it: single quotes taken off, a comment only at " #" outside quotes,
# a quoted value over several lines, ".." taken lexically (as the console joins its default
# paths, even through a folder that does not exist), a UTF-8 byte-order mark skipped. A first run
# with the key makes the storage the console uses and the folders of its stores, nothing else; the
# console (here the test) makes its stores where it opens
# them; a run without the key then stops before anything, naming them as the console does.
# name | .env, "\n" between lines | the storage the run makes | the stores, ";" between
dotenv_cases=(
  "single-quoted-storage|ZUB_STORAGE_PATH='data'|data|data/app.db;data/vumo.db"
  "comment-sign-in-quoted-storage|ZUB_STORAGE_PATH=\"my data #1\"|my data #1|my data #1/app.db;my data #1/vumo.db-sandbox"
  "comment-sign-in-storage|ZUB_STORAGE_PATH=data#1|data#1|data#1/app.db-shm"
  "single-quoted-stores|ZUB_DB_PATH='db/app.db'\nZUB_VUMO_STORAGE_PATH='db/vumo.db'|storage|db/app.db;db/vumo.db"
  "through-missing-folder|ZUB_STORAGE_PATH=gone/../data|data|data/app.db;data/vumo.db"
  "setting-in-quoted-value|ZUB_NOTE=\"first line\nZUB_STORAGE_PATH=elsewhere\n\"|storage|storage/app.db;storage/vumo.db"
  "byte-order-mark|\xEF\xBB\xBFZUB_STORAGE_PATH=data|data|data/app.db;data/vumo.db"
)
for entry in "${dotenv_cases[@]}"; do
  IFS='|' read -r name dotenv made files <<< "$entry"
  IFS=';' read -ra files <<< "$files"
  dir="$work/dotenv-$name"
  stand_in="$work/stand-in-$name"
  mkdir -p "$dir"
  printf '%b\n' "$dotenv" > "$dir/.env"
  run_starting "$dir" "$stand_in" ZUB_ENCRYPTION_KEY="$key"
  check "$name: the first run starts the console with the key" \
    test "$(cat "$stand_in/console.key" 2>/dev/null)" = "$(digest "$key")"
  check "$name: the first run makes the storage $made" test -d "$dir/$made/devnet"
  check "$name: ... and nothing else" \
    test "$(find "$dir" -mindepth 1 -maxdepth 1 -printf '%P\n' | LC_ALL=C sort)" = \
         "$(printf '%s\n' .env "$lock_file" "$made" "${files[@]%%/*}" | LC_ALL=C sort -u)"
  for file in "${files[@]}"; do
    mkdir -p "$(dirname "$dir/$file")"
    printf 'made with %s\n' "$(digest "$key")" > "$dir/$file"
  done
  before=$(snapshot "$dir")
  calls=$(set_up_calls)
  status=$(run_stopping "$dir" "$stand_in")
  stopped_before_anything "$name" "$dir" "$stand_in" "$status" "$before" "$calls" "${files[@]}"
done

# A storage, or a folder of the database or the network stores, that cannot be made now (a link
# to a volume not mounted, a path under a file) stops the run with a line naming it and its
# setting before any secret is written: a fresh key left in .env would meet the stores made with
# another once the volume is back. The default storage, made before the stores' folders, may stay.
# name | .env | settings in the environment | the directory named | the setting named
unmade_cases=(
  "link-to-missing-volume|ZUB_STORAGE_PATH=volume||volume|ZUB_STORAGE_PATH"
  "under-a-file||ZUB_STORAGE_PATH=file/storage|file/storage|ZUB_STORAGE_PATH"
  "database-under-a-file|ZUB_DB_PATH=file/db/app.db||file/db|ZUB_DB_PATH"
  "database-on-missing-volume||ZUB_DB_PATH=volume/app.db|volume|ZUB_DB_PATH"
  "store-under-a-file||ZUB_VUMO_STORAGE_PATH=file/vumo.db|file|ZUB_VUMO_STORAGE_PATH"
  "store-on-missing-volume|ZUB_VUMO_STORAGE_PATH=\"volume/net/vumo.db\"||volume/net|ZUB_VUMO_STORAGE_PATH"
)
outside_storage() { grep -v -e '^\. ' -e '^\./storage[ /]' -e ' \./storage/' || true; }
for entry in "${unmade_cases[@]}"; do
  IFS='|' read -r name dotenv settings named setting <<< "$entry"
  read -ra settings <<< "$settings"
  dir="$work/unmade-$name"
  stand_in="$work/stand-in-$name"
  mkdir -p "$dir"
  [ -z "$dotenv" ] || printf '%s\n' "$dotenv" > "$dir/.env"
  ln -s "$work/unmounted/volume" "$dir/volume"
  echo "not a directory" > "$dir/file"
  before=$(snapshot "$dir" | outside_storage)
  status=$(run_stopping "$dir" "$stand_in" "${settings[@]}")
  check "$name: the run stops with status 1, not $status" test "$status" = 1
  line=$(grep -F "($setting)" "$dir.err" || true)
  check "$name: a line names $setting" test -n "$line"
  check "$name: ... and $named" names "$line" "$named"
  check "$name: nothing started" test -z "$(ls -A "$stand_in")"
  check "$name: .env is as it was, no secret written" test "$(snapshot "$dir" | outside_storage)" = "$before"
  [ -n "$line" ] || cat "$dir.err" >&2
done

# The folders of the database and of the network stores, wherever the settings put them, are made
# owner-only before the console starts, which creates its files there but no folder.
# name | settings in the environment | .env | the folders made
store_folder_cases=(
  "in-dotenv||ZUB_DB_PATH=db/app.db\nZUB_VUMO_STORAGE_PATH=stores/vumo.db|db stores"
  "nested-in-environment|ZUB_DB_PATH=a/b/app.db ZUB_VUMO_STORAGE_PATH=c/vumo.db||a a/b c"
)
for entry in "${store_folder_cases[@]}"; do
  IFS='|' read -r name settings dotenv folders <<< "$entry"
  read -ra settings <<< "$settings"
  read -ra folders <<< "$folders"
  dir="$work/store-folders-$name"
  stand_in="$work/stand-in-store-folders-$name"
  mkdir -p "$dir"
  [ -z "$dotenv" ] || printf '%b\n' "$dotenv" > "$dir/.env"
  run_starting "$dir" "$stand_in" ZUB_ENCRYPTION_KEY="$key" "${settings[@]}"
  for folder in "${folders[@]}"; do
    check "$name: $folder is made owner-only" test "$(stat -c %a "$dir/$folder" 2>/dev/null)" = 700
  done
  check "$name: the console finds both folders, owner-only" \
    test "$(cat "$stand_in/console.folders" 2>/dev/null)" = "$(printf '700\n700')"
done

# A .env the console's reader refuses stops the run with the reader's error, which names the line.
dir="$work/refused"
stand_in="$work/stand-in-refused"
mkdir -p "$dir"
printf 'ZUB_JWT_SECRET=kept\nZUB_STORAGE_PATH="data' > "$dir/.env"
before=$(snapshot "$dir")
calls=$(set_up_calls)
status=$(run_stopping "$dir" "$stand_in")
check "refused .env: the run stops with status 1, not $status" test "$status" = 1
check "refused .env: a line names .env and the reader's error" \
  grep -q "/refused/\.env cannot be read: .*line 2: unterminated quoted value" "$dir.err"
check "refused .env: nothing started" test -z "$(ls -A "$stand_in")"
check "refused .env: set-up did not run" test "$(set_up_calls)" = "$calls"
check "refused .env: .env is as it was" test "$(snapshot "$dir")" = "$before"

# The settings program's own failure is not taken for a verdict on .env: a sanitizer that finds a
# fault ends it with status 1 (AddressSanitizer, UndefinedBehaviorSanitizer) or 66
# (ThreadSanitizer), its report on standard error. The run shows the status and the report. The
# report here is planted, so it is checked, never searched for as a real one.
# name | status | standard error
crashes=(
  "address-sanitizer|1|==7==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x602000000014"
  "thread-sanitizer|66|WARNING: ThreadSanitizer: data race (pid=7)"
)
for entry in "${crashes[@]}"; do
  IFS='|' read -r name crash_status report <<< "$entry"
  dir="$work/crash-$name"
  stand_in="$work/stand-in-crash-$name"
  crash_build="$work/crash-build-$name"
  mkdir -p "$dir" "$crash_build"
  cp -r "$tree/build/." "$crash_build/"
  printf '#!/usr/bin/env bash\necho "%s" >&2\nexit %s\n' "$report" "$crash_status" \
    > "$crash_build/backend/cmd/settings/vumo_console_settings"
  printf 'ZUB_JWT_SECRET=kept\n' > "$dir/.env"
  before=$(snapshot "$dir")
  calls=$(set_up_calls)
  rm -rf "$stand_in" && mkdir -p "$stand_in"
  status=0
  mapfile -t ports < <(port_settings)
  (cd "$dir" && exec env -u ZUB_ENCRYPTION_KEY VUMO_SKIP_BUILD=1 STAND_IN_FAILS=1 STAND_IN_DIR="$stand_in" \
    VUMO_BUILD_DIR="$crash_build" "${ports[@]}" bash "$tree/scripts/run.sh" > "$dir.out" 2> "$dir.err") || status=$?
  sanitizer_check "$name" "$dir.out"
  check "$name: the run stops with status 1, not $status" test "$status" = 1
  check "$name: .env is not said to be unreadable" bash -c "! grep -q 'cannot be read' '$dir.err'"
  check "$name: the line gives the program's status $crash_status and its report" \
    grep -qF "vumo_console_settings failed (status $crash_status): $report" "$dir.err"
  check "$name: nothing started" test -z "$(ls -A "$stand_in")"
  check "$name: set-up did not run" test "$(set_up_calls)" = "$calls"
  check "$name: .env is as it was" test "$(snapshot "$dir")" = "$before"
done

# Without a build, the settings program must be there already; its absence stops the run first.
dir="$work/unbuilt"
stand_in="$work/stand-in-unbuilt"
mkdir -p "$dir" "$work/unbuilt-build"
cp -r "$tree/build/." "$work/unbuilt-build/"
rm "$work/unbuilt-build/backend/cmd/settings/vumo_console_settings"
before=$(snapshot "$dir")
calls=$(set_up_calls)
status=$(run_stopping "$dir" "$stand_in" VUMO_BUILD_DIR="$work/unbuilt-build")
check "settings program missing: the run stops with status 1, not $status" test "$status" = 1
check "settings program missing: the line says to build once" grep -q "run once without VUMO_SKIP_BUILD=1" "$dir.err"
check "settings program missing: nothing started" test -z "$(ls -A "$stand_in")"
check "settings program missing: set-up did not run" test "$(set_up_calls)" = "$calls"
check "settings program missing: nothing written" test "$(snapshot "$dir")" = "$before"

# A key the console has, as it reads it, is never replaced: after a value " #" starts a comment
# (a '#' that begins the value is part of it: the "hash" row of the refused keys).
dir="$work/hash-key"
stand_in="$work/stand-in-hash-key"
mkdir -p "$dir"
printf 'ZUB_ENCRYPTION_KEY=%s #k3y\n' "$key" > "$dir/.env"
run_starting "$dir" "$stand_in"
check "key with a comment in .env: no fresh key is written" test "$(grep -ci "ZUB_ENCRYPTION_KEY" "$dir/.env")" = 1
check "key with a comment in .env: the console starts with it" test "$(cat "$stand_in/console.key" 2>/dev/null)" = "$(digest "$key")"

# Secrets are added on lines of their own, even after a last line without its line break, and the
# local network gets the operator key as the console reads it (single quotes taken off).
dir="$work/no-last-line-break"
stand_in="$work/stand-in-no-last-line-break"
mkdir -p "$dir"
printf "ZUB_VUMO_API_AUTH_KEY='operator key'" > "$dir/.env"
run_starting "$dir" "$stand_in"
written=$(sed -n 's/^ZUB_ENCRYPTION_KEY=//p' "$dir/.env")
check "no last line break: the key is written on a line of its own" test -n "$written"
check "no last line break: the console starts with it" test "$(cat "$stand_in/console.key" 2>/dev/null)" = "$(digest "$written")"
check "no last line break: the console keeps its operator key" \
  test "$(cat "$stand_in/console.auth" 2>/dev/null)" = "$(digest "operator key")"
check "no last line break: the local network checks with the same" \
  test "$(cat "$stand_in/devnet.auth" 2>/dev/null)" = "$(digest "operator key")"

# A folder is one run's. Two runs started at the same moment in one fresh folder, each on ports of
# its own: one serves, the other stops before it writes anything with a line naming the first,
# and .env gets each secret once. Once the first has ended, on Ctrl-C or killed with SIGKILL
# (what it started killed too), a new run there goes on: the lock it left is no longer held.
for round in $(seq "$rounds"); do
  dir="$work/together-$round"
  mkdir -p "$dir"
  # Both wait on a line each from the gate, then start: written at once, after both are forked.
  gate="$work/gate-$round"
  mkfifo "$gate"
  exec {gate_fd}<> "$gate"
  runs=()
  for which in 0 1; do
    mkdir -p "$dir.stand-in-$which"
    : > "$dir.$which.out"
    mapfile -t ports < <(port_settings)
    (
      cd "$dir"
      read -r _ < "$gate"
      exec env -u ZUB_ENCRYPTION_KEY -u ZUB_JWT_SECRET -u ZUB_VUMO_API_AUTH_KEY VUMO_SKIP_BUILD=1 \
        STAND_IN_DIR="$dir.stand-in-$which" "${ports[@]}" setsid bash "$tree/scripts/run.sh" > "$dir.$which.out" 2>&1
    ) &
    runs+=($!)
  done
  printf 'go\ngo\n' >&"$gate_fd"
  # Until one has ended, or both are up (the fault: two consoles over one folder).
  ended=
  until [ -n "$ended" ]; do
    for which in 0 1; do kill -0 "${runs[which]}" 2>/dev/null || ended+=$which; done
    [ -n "$ended" ] || ! grep -q "Ctrl-C stops" "$dir.0.out" || ! grep -q "Ctrl-C stops" "$dir.1.out" || ended=none
    [ -n "$ended" ] || sleep 0.05
  done
  exec {gate_fd}>&-
  if [ "$ended" = none ] || [ ${#ended} -ne 1 ]; then
    check "round $round together: exactly one run goes on (ended: $ended)" false
    cat "$dir.0.out" "$dir.1.out" >&2
    kill -INT -- "-${runs[0]}" "-${runs[1]}" 2>/dev/null || true
    wait "${runs[@]}" || true
    continue
  fi
  loser=${runs[ended]} winner=${runs[1 - ended]} winner_out="$dir.$((1 - ended)).out"
  status=0
  wait "$loser" || status=$?
  until_up "$winner_out" "$winner"
  check "round $round together: the second run stops with status 1, not $status" test "$status" = 1
  check "round $round together: ... naming the first, process $winner" grep -qxF \
    "run: another run (process $winner) is using $dir: it owns .env and the storage here; stop it first, or run from another folder" \
    "$dir.$ended.out"
  check "round $round together: ... having started nothing" test -z "$(ls -A "$dir.stand-in-$ended")"
  for secret in ZUB_JWT_SECRET ZUB_ENCRYPTION_KEY ZUB_VUMO_API_AUTH_KEY; do
    check "round $round together: .env holds $secret once" test "$(grep -c "^$secret=" "$dir/.env")" = 1
  done
  check "round $round together: the lock file is owner-only" test "$(stat -c %a "$dir/$lock_file")" = 600
  check "round $round together: ... and the storage's" test "$(stat -c %a "$dir/storage/$storage_lock")" = 600
  if ((round % 2)); then
    ending=Ctrl-C
    kill -INT -- "-$winner"
    wait "$winner" || true
  else
    ending=SIGKILL
    kill -KILL "$winner" "$(cat "$dir.stand-in-$((1 - ended))/console.pid")" "$(cat "$dir.stand-in-$((1 - ended))/devnet.pid")"
    { wait "$winner"; } 2>/dev/null || true  # without the shell's "Killed" notice
    # The console and the local network outlive the run that started them; the locks go with the
    # last, the folder's a moment before the storage's.
    until flock -n "$dir/$lock_file" true && flock -n "$dir/storage/$storage_lock" true; do sleep 0.05; done
  fi
  sanitizer_check "round $round together" "$dir.0.out" "$dir.1.out"
  env_before=$(sha256sum < "$dir/.env")
  run_starting "$dir" "$dir.stand-in-again"
  check "round $round together: after the first ended on $ending, a new run starts its console" test -s "$dir.stand-in-again/console.pid"
  check "round $round together: ... with .env as the first left it" test "$(sha256sum < "$dir/.env")" = "$env_before"
  [ "$failures" -eq 0 ] || cat "$dir.0.out" "$dir.1.out" "$dir.out" >&2
done

# A storage is one run's too. A run from another folder on the storage of a run that is up (one
# absolute ZUB_STORAGE_PATH, the same .env) stops before it touches a file there, naming the
# storage and the first run: the first's logs keep every byte, no second local network starts on
# its state, and its console still answers, its log going on where it was (not after a run of NUL
# bytes, as in a log emptied under it).
shared="$work/shared storage"
first="$work/shared-first"
second="$work/shared-second"
mkdir -p "$first" "$second" "$first.stand-in"
(umask 077 && printf 'ZUB_JWT_SECRET=%s\nZUB_ENCRYPTION_KEY=%s\nZUB_VUMO_API_AUTH_KEY=%s\n' \
  "$(openssl rand -base64 48)" "$key" "$(openssl rand -base64 32)" | tee "$first/.env" > "$second/.env")
mapfile -t first_ports < <(port_settings)
: > "$first.out"
(
  cd "$first"
  exec env -u ZUB_ENCRYPTION_KEY VUMO_SKIP_BUILD=1 STAND_IN_DIR="$first.stand-in" ZUB_STORAGE_PATH="$shared" \
    "${first_ports[@]}" setsid bash "$tree/scripts/run.sh" > "$first.out" 2>&1
) &
first_run=$!
until_up "$first.out" "$first_run"
first_console=$(cat "$first.stand-in/console.pid")
cp "$shared/console.log" "$work/shared-console.log"
cp "$shared/devnet/devnet.log" "$work/shared-devnet.log"
# The second in the background: were it to come up (the fault), it is stopped and counted.
rm -rf "$second.stand-in" && mkdir -p "$second.stand-in"
: > "$second.err"
mapfile -t ports < <(port_settings)
(
  cd "$second"
  exec env -u ZUB_ENCRYPTION_KEY VUMO_SKIP_BUILD=1 STAND_IN_DIR="$second.stand-in" ZUB_STORAGE_PATH="$shared" \
    "${ports[@]}" setsid bash "$tree/scripts/run.sh" > "$second.out" 2> "$second.err"
) &
second_run=$!
status=
until [ -n "$status" ]; do
  if ! kill -0 "$second_run" 2> /dev/null; then
    status=0
    wait "$second_run" || status=$?
  elif grep -q "Ctrl-C stops" "$second.out"; then
    status=up
    kill -INT -- "-$second_run"
    wait "$second_run" || true
  else
    sleep 0.05
  fi
done
sanitizer_check "one storage, a second run" "$second.out" "$second.err"
check "one storage: the second run stops with status 1, not $status" test "$status" = 1
check "one storage: ... with a line naming the storage and the first run, process $first_run" test "$(cat "$second.err")" = \
  "run: another run (process $first_run) is using the storage $shared: it owns console.log, devnet/devnet.log and the local network's state there; stop it first, or set ZUB_STORAGE_PATH to another folder"
check "one storage: ... having started nothing" test -z "$(ls -A "$second.stand-in")"
check "one storage: the first's local network log keeps every byte" cmp -s "$work/shared-devnet.log" "$shared/devnet/devnet.log"
check "one storage: one local network started on its state" test "$(cat "$shared/devnet/stand-in.starts")" = "$(cat "$first.stand-in/devnet.pid")"
check "one storage: the first run is still up" kill -0 "$first_run"
# The first's console answers one more connection, and its log has the line for it.
answered=$(grep -ac "^console $first_console answered$" "$shared/console.log" || true)
check "one storage: the first's console still answers" bash -c "(exec 3<>/dev/tcp/127.0.0.1/${first_ports[4]#*=}) 2>/dev/null"
until [ "$(grep -ac "^console $first_console answered$" "$shared/console.log" || true)" -gt "$answered" ]; do sleep 0.05; done
check "one storage: the first's console log keeps every byte" \
  cmp -s -n "$(stat -c %s "$work/shared-console.log")" "$work/shared-console.log" "$shared/console.log"
check "one storage: ... and goes on where it was, no NUL byte in it" \
  test "$(tr -d '\000' < "$shared/console.log" | wc -c)" = "$(wc -c < "$shared/console.log")"
kill -INT -- "-$first_run"
wait "$first_run" || true
sanitizer_check "one storage, the first run" "$first.out"
[ "$failures" -eq 0 ] || cat "$first.out" "$second.out" "$second.err" >&2

# The run's lock files are never followed. One that is a link, symbolic or hard, or a directory
# stops the run with a line naming it and why, before anything is written or started: what a link
# points to stays as it was byte for byte, and a link to nowhere makes nothing there. The folder's
# lock file, or the storage's (the storage there already).
# name | whose | what it is: a link to .env, to a file outside, to nowhere outside, a hard link to
# the file outside, a directory | why, as the line says it
lock_cases=(
  "link-to-env|folder|symlink .env|is a symbolic link"
  "link-outside|folder|symlink outside|is a symbolic link"
  "link-to-nowhere|folder|symlink nowhere|is a symbolic link"
  "hard-link-outside|folder|hardlink outside|has 2 links"
  "directory|folder|directory|is a directory"
  "storage-link-to-env|storage|symlink .env|is a symbolic link"
  "storage-hard-link-outside|storage|hardlink outside|has 2 links"
)
for entry in "${lock_cases[@]}"; do
  IFS='|' read -r name whose made why <<< "$entry"
  read -r kind target <<< "$made"
  dir="$work/lock-$name"
  stand_in="$work/stand-in-lock-$name"
  outside="$work/lock-$name.outside"
  nowhere="$work/lock-$name.nowhere"
  mkdir -p "$dir/storage"
  printf 'ZUB_JWT_SECRET=kept\nZUB_ENCRYPTION_KEY=%s\nZUB_VUMO_API_AUTH_KEY=kept too\n' "$key" > "$dir/.env"
  printf 'not the run'"'"'s\n' > "$outside"
  if [ "$whose" = folder ]; then lock="$dir/$lock_file"; else lock="$dir/storage/$storage_lock"; fi
  case $target in
    .env) target="$dir/.env" ;;
    outside) target=$outside ;;
    nowhere) target=$nowhere ;;
  esac
  case $kind in
    symlink) ln -s "$target" "$lock" ;;
    hardlink) ln "$target" "$lock" ;;
    directory) mkdir "$lock" ;;
  esac
  sums=$(sha256sum "$dir/.env" "$outside")
  before=$(snapshot "$dir")
  calls=$(set_up_calls)
  status=$(run_stopping "$dir" "$stand_in")
  failed=$failures
  check "$name: the run stops with status 1, not $status" test "$status" = 1
  check "$name: one line names the lock file and why" test "$(cat "$dir.err")" = \
    "run: $lock $why: the run's lock file must be a regular file of its own; move it aside"
  check "$name: .env and the file outside keep every byte" test "$(sha256sum "$dir/.env" "$outside")" = "$sums"
  check "$name: nothing is made where a link points to nowhere" test ! -e "$nowhere" -a ! -L "$nowhere"
  case $kind in
    symlink) check "$name: the link is left as it was" test "$(readlink "$lock")" = "$target" ;;
    directory) check "$name: the directory is left empty" test -d "$lock" -a -z "$(ls -A "$lock")" ;;
  esac
  check "$name: nothing started" test -z "$(ls -A "$stand_in")"
  check "$name: set-up did not run" test "$(set_up_calls)" = "$calls"
  check "$name: the folder as it was" test "$(snapshot "$dir")" = "$before"
  [ "$failures" -eq "$failed" ] || cat "$dir.err" >&2
done

# The console's lock files are looked at as the console takes them, before the run empties a log,
# makes or writes anything or starts the local network: one that no console can use, or one held
# by a process that runs (a console started by hand on this storage, from the start or only since
# the run began to build), stops the run with the console's own line, the holder named. The
# storage is a used one: the database, the stores, both logs with lines of an earlier run.
# name | the lock file | what it is: a link to a file outside, a hard link to it, a directory, held
# from the start, held since the build | the line after "run: ", PID the holder's process id
lock_fix=": a lock file must be a regular file of its own; move it aside"
in_use=": one console at a time owns its database and network stores"
console_lock_cases=(
  "database-directory|storage/app.db.lock|directory|storage/app.db.lock is a directory$lock_fix"
  "database-link|storage/app.db.lock|symlink|storage/app.db.lock is a symbolic link$lock_fix"
  "database-hard-link|storage/app.db.lock|hardlink|storage/app.db.lock has 2 links$lock_fix"
  "store-link|storage/vumo.db.lock|symlink|storage/vumo.db.lock is a symbolic link$lock_fix"
  "sandbox-store-directory|storage/vumo.db-sandbox.lock|directory|storage/vumo.db-sandbox.lock is a directory$lock_fix"
  "database-held|storage/app.db.lock|held|storage/app.db is in use by another process (pid PID)$in_use"
  "store-held|storage/vumo.db.lock|held|storage/vumo.db is in use by another process (pid PID)$in_use"
  "database-held-since-the-build|storage/app.db.lock|held-since-build|storage/app.db is in use by another process (pid PID)$in_use"
)
# The case's folder; but the lock file held since the build, which gets its holder's id meanwhile.
snapshot_of() {
  if [ "$made" = held-since-build ]; then snapshot "$dir" | grep -vF "./$lock" || true; else snapshot "$dir"; fi
}
for entry in "${console_lock_cases[@]}"; do
  IFS='|' read -r name lock made line <<< "$entry"
  dir="$work/console-lock-$name"
  stand_in="$work/stand-in-console-lock-$name"
  outside="$work/console-lock-$name.outside"
  mkdir -p "$dir/storage/devnet"
  printf 'ZUB_JWT_SECRET=kept\nZUB_ENCRYPTION_KEY=%s\nZUB_VUMO_API_AUTH_KEY=kept too\n' "$key" > "$dir/.env"
  for file in app.db vumo.db vumo.db-sandbox; do
    printf 'made with %s\n' "$(digest "$key")" > "$dir/storage/$file"
    printf '%s\n' "$RANDOM" > "$dir/storage/$file.lock"
  done
  printf 'console %s answered\n' "$RANDOM" > "$dir/storage/console.log"
  printf 'relay listening on 127.0.0.1 pid=%s\n' "$RANDOM" > "$dir/storage/devnet/devnet.log"
  cp "$dir/storage/console.log" "$dir.console.log"
  cp "$dir/storage/devnet/devnet.log" "$dir.devnet.log"
  printf 'not a lock file\n' > "$outside"
  rm -f "$dir/$lock"
  holder=
  case $made in
    symlink) ln -s "$outside" "$dir/$lock" ;;
    hardlink) ln "$outside" "$dir/$lock" ;;
    directory) mkdir "$dir/$lock" ;;
    held) holder=$("$work/hold-lock" "$dir/$lock") && echo "$holder" >> "$work/holders" ;;
    held-since-build) : > "$dir/$lock" ;;
  esac
  outside_sum=$(sha256sum < "$outside")
  before=$(snapshot_of)
  calls=$(set_up_calls)
  # The local network's stand-in starts, and the console's stops at once, as the console stops on
  # such a lock file: a run that went on would end too, having emptied both logs.
  if [ "$made" = held-since-build ]; then
    rm -f "$work/cmake.args"
    how=(-u VUMO_SKIP_BUILD PATH="$work/bin:$PATH" HOLD_DURING_BUILD="$dir/$lock")
  else
    how=(VUMO_SKIP_BUILD=1)
  fi
  rm -rf "$stand_in" && mkdir -p "$stand_in"
  mapfile -t ports < <(port_settings)
  status=0
  (cd "$dir" && exec env -u ZUB_ENCRYPTION_KEY "${how[@]}" STAND_IN_CONSOLE_FAILS=1 STAND_IN_DIR="$stand_in" "${ports[@]}" \
    bash "$tree/scripts/run.sh" > "$dir.out" 2> "$dir.err") || status=$?
  sanitizer_check "$name" "$dir.out" "$dir.err"
  failed=$failures
  if [ "$made" = held-since-build ]; then
    holder=$(cat "$dir/$lock" 2> /dev/null || true)
    check "$name: the run built the rest before it stopped" grep -q -- "--target vumo_console " "$work/cmake.args"
    check "$name: ... having set up once, for the build" test "$(set_up_calls)" = $((calls + 1))
  else
    check "$name: set-up did not run" test "$(set_up_calls)" = "$calls"
  fi
  check "$name: the run stops with status 1, not $status" test "$status" = 1
  check "$name: one line, the console's" test "$(cat "$dir.err")" = "run: ${line//PID/$holder}"
  check "$name: console.log keeps every byte" cmp -s "$dir.console.log" "$dir/storage/console.log"
  check "$name: the local network's log keeps every byte" cmp -s "$dir.devnet.log" "$dir/storage/devnet/devnet.log"
  check "$name: neither the local network nor the console started" test -z "$(ls -A "$stand_in")"
  check "$name: nothing else written" test "$(snapshot_of)" = "$before"
  check "$name: the file outside keeps every byte" test "$(sha256sum < "$outside")" = "$outside_sum"
  case $made in
    symlink) check "$name: the link is left as it was" test "$(readlink "$dir/$lock")" = "$outside" ;;
    directory) check "$name: the directory is left empty" test -d "$dir/$lock" -a -z "$(ls -A "$dir/$lock")" ;;
    held*) check "$name: the lock file keeps its holder's id" test -n "$holder" -a "$(cat "$dir/$lock")" = "$holder" ;;
  esac
  [ -z "$holder" ] || kill "$holder" 2> /dev/null || true
  [ "$failures" -eq "$failed" ] || cat "$dir.err" >&2
done

# Settings that cannot all hold, found before anything is made or written, each in a fresh folder:
# ports alike or no port numbers (checked before they are tried), and a database or store path
# that names a folder or a network store's path that names the database (refused by the settings
# program, as the console refuses it). The run stops with one line naming the setting; the folder
# stays as it was, but for the lock file.
# name | settings in the environment | .env | folders there | the line, or "names" and the
# settings it names
refused_settings=(
  "console-on-relay|VUMO_DEVNET_RELAY_PORT=9000 ZUB_SERVER_PORT=9000||\
|run: ZUB_SERVER_PORT and VUMO_DEVNET_RELAY_PORT are both 9000; set one of them to another port"
  "console-on-rpc-in-dotenv|VUMO_DEVNET_RPC_PORT=8080 ZUB_SERVER_PORT=|ZUB_SERVER_PORT=8080|\
|run: ZUB_SERVER_PORT and VUMO_DEVNET_RPC_PORT are both 8080; set one of them to another port"
  "devnet-ports-alike|VUMO_DEVNET_OBJECT_PORT=9001 VUMO_DEVNET_ADMIN_PORT=9001||\
|run: VUMO_DEVNET_ADMIN_PORT and VUMO_DEVNET_OBJECT_PORT are both 9001; set one of them to another port"
  "port-not-a-number|VUMO_DEVNET_RELAY_PORT=relay||\
|run: VUMO_DEVNET_RELAY_PORT must be a port number from 1 to 65535, not \"relay\""
  "port-out-of-range|ZUB_SERVER_PORT=70000||\
|run: ZUB_SERVER_PORT must be a port number from 1 to 65535, not \"70000\""
  "database-folder-in-dotenv||ZUB_DB_PATH=db/|\
|run: ZUB_DB_PATH (in ./.env) names a folder, db/: it must name the database file, such as db/app.db"
  "store-existing-folder|ZUB_VUMO_STORAGE_PATH=stores||stores\
|run: ZUB_VUMO_STORAGE_PATH (in the environment) names a folder, stores: it must name the network store's file, such as stores/vumo.db"
  "store-is-database|ZUB_DB_PATH=data/app.db ZUB_VUMO_STORAGE_PATH=data/app.db||\
|names ZUB_VUMO_STORAGE_PATH ZUB_DB_PATH"
)
for entry in "${refused_settings[@]}"; do
  IFS='|' read -r name settings dotenv folders line <<< "$entry"
  read -ra settings <<< "$settings"
  read -ra folders <<< "$folders"
  dir="$work/refused-setting-$name"
  stand_in="$work/stand-in-refused-setting-$name"
  mkdir -p "$dir"
  for folder in "${folders[@]}"; do mkdir -p "$dir/$folder"; done
  [ -z "$dotenv" ] || printf '%s\n' "$dotenv" > "$dir/.env"
  before=$(snapshot "$dir")
  calls=$(set_up_calls)
  status=$(run_stopping "$dir" "$stand_in" "${settings[@]}")
  failed=$failures
  check "$name: the run stops with status 1, not $status" test "$status" = 1
  if [[ "$line" == "names "* ]]; then
    check "$name: one line" test "$(wc -l < "$dir.err")" = 1
    for setting in ${line#names }; do
      check "$name: ... naming $setting" grep -qF "$setting" "$dir.err"
    done
  else
    check "$name: one line names the setting" test "$(cat "$dir.err")" = "$line"
  fi
  check "$name: nothing started" test -z "$(ls -A "$stand_in")"
  check "$name: set-up did not run" test "$(set_up_calls)" = "$calls"
  check "$name: .env as it was, nothing made" test "$(snapshot "$dir")" = "$before"
  [ "$failures" -eq "$failed" ] || cat "$dir.err" >&2
done

[ "$failures" -eq 0 ] && [ ! -s "$work/sanitizer.failed" ] || exit 1
echo "run script: all checks passed"
