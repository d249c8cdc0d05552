#!/usr/bin/env bash
# Builds the console, the local network and the mobile-app and SDK counterparts, then starts the
# local network on its loopback ports and the console in "development" against it. Everything
# runs on this machine; Ctrl-C stops what this script started.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${VUMO_BUILD_DIR:-"$root/build"}

# The folder a run starts in is the run's: .env there gets its secrets, the storage is there by
# default and a build from there shares one build directory. Two runs in one folder would each
# write secrets into .env and start a console over the same stores, so the first holds a lock
# there for its life and a second stops before it writes anything. The kernel lets the lock go
# however the holder ends, SIGKILL too: the file stays and is never taken for a held lock. The
# console and the local network inherit the descriptor, so a run that was killed is still the
# folder's while they are alive.
lock_file=.vumo-run.lock
for tool in flock:util-linux perl:perl-base; do
  if ! command -v "${tool%%:*}" > /dev/null; then
    echo "run: ${tool%%:*} is missing; it comes with ${tool#*:} (apt-get install ${tool#*:})" >&2
    exit 1
  fi
done

# A lock file takes the run's process id, so a lock file that is a link would have the run write
# over what it points to (.env and its secrets, or any file of the user's), or create a file where
# a link points to nothing. Bash opens a name following links, and a writing redirection truncates
# what it reaches; so a lock file is made, when missing, by an open that fails on any name already
# there, a link to nowhere included (O_CREAT with O_EXCL, which never follows a link); it is then
# opened read-only, which neither creates nor truncates, so that a link put in its place since
# changes nothing either; and what was opened is taken only when it is the very file of that name
# (device and inode), regular, with no other name (a hard link), before anything is written. The
# writes then go through the open descriptor's /proc entry, which reaches the file opened, not
# whatever the name holds by then. The lock itself is taken with -n: a second run stops at once,
# never waiting for the first to end.
#   take_lock VARIABLE DIRECTORY SHOWN FILE WHY: 0 with the held descriptor in VARIABLE; 1 when
#   another holds it, with its process id in `holder` while that lives. SHOWN is the directory as a
#   line that stops the run names it, WHY what the run needs when the file cannot be made.
lock_refused() {  # file as shown, what it is
  echo "run: $1 $2: the run's lock file must be a regular file of its own; move it aside" >&2
  exit 1
}
take_lock() {
  local path="$2/$4" shown="$3/$4" directory_fd read_fd lock_fd made opened id links type
  holder=
  if ! { exec {directory_fd}< "$2"; } 2> /dev/null; then
    echo "run: $3 cannot be read; $5" >&2
    exit 1
  fi
  # The directory itself is locked while the lock is taken and the holder's process id written, so
  # that a second run never reads the file between the two. Held only around steps that never
  # wait, and never while the run waits for anything else, so two runs cannot wait on each other.
  flock "$directory_fd"
  if [ -L "$path" ]; then lock_refused "$shown" "is a symbolic link"
  elif [ -d "$path" ]; then lock_refused "$shown" "is a directory"
  elif [ -e "$path" ] && [ ! -f "$path" ]; then lock_refused "$shown" "is not a regular file"
  elif [ ! -e "$path" ]; then
    # Owner-only: it names the process that holds the run's files.
    made=$(perl -MFcntl -e 'sysopen(my $f, $ARGV[0], O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600) || $!{EEXIST} || die "$!\n"' \
      -- "$path" 2>&1) || { echo "run: $shown cannot be created ($made); $5" >&2; exit 1; }
  fi
  if ! { exec {read_fd}< "$path"; } 2> /dev/null; then
    echo "run: $shown cannot be opened; $5" >&2
    exit 1
  fi
  opened=$(stat -L -c '%d:%i %h %F' "/proc/$$/fd/$read_fd")
  read -r id links type <<< "$opened"
  if [ "$id" != "$(stat -c '%d:%i' -- "$path" 2> /dev/null)" ]; then lock_refused "$shown" "was replaced while the run opened it"
  elif [[ "$type" != regular*file ]]; then lock_refused "$shown" "is not a regular file"
  elif [ "$links" != 1 ]; then lock_refused "$shown" "has $links links"
  fi
  # Read and write for flock's sake: on NFS it takes an exclusive lock only on a file open for writing.
  if ! { exec {lock_fd}<> "/proc/$$/fd/$read_fd"; } 2> /dev/null; then
    echo "run: $shown cannot be written; $5" >&2
    exit 1
  fi
  exec {read_fd}<&-
  if ! flock -n "$lock_fd"; then
    read -r holder < "/proc/$$/fd/$lock_fd" || true
    # Named only while it lives: a killed run's console or local network may hold the lock still.
    [[ "$holder" =~ ^[1-9][0-9]{0,9}$ ]] && kill -0 "$holder" 2> /dev/null || holder=
    exec {lock_fd}<&- {directory_fd}<&-
    return 1
  fi
  printf '%s\n' "$$" > "/proc/$$/fd/$lock_fd"
  exec {directory_fd}<&-
  printf -v "$1" '%s' "$lock_fd"
}
if ! take_lock folder_lock_fd . "$PWD" "$lock_file" "the run needs its folder readable and writable"; then
  echo "run: another run${holder:+ (process $holder)} is using $PWD: it owns .env and the storage here;" \
    "stop it first, or run from another folder" >&2
  exit 1
fi

# The command that starts this run again as the user started it, without building: the settings
# it was given in the environment and its arguments, each shell-quoted. A secret given in the
# environment is named, never shown. Left out, the run would write a fresh one into .env; for
# ZUB_ENCRYPTION_KEY it stops instead, once the storage holds files made with the key.
restart="cd $(printf '%q' "$PWD") && VUMO_SKIP_BUILD=1"
withheld=()
while IFS= read -r name; do
  case $name in
    VUMO_SKIP_BUILD | VUMO_JOBS | VUMO_SETUP_*) ;;
    *SECRET* | *KEY* | *PASSWORD* | *TOKEN*) withheld+=("$name") ;;
    *) restart+=" $name=$(printf '%q' "${!name}")" ;;
  esac
done < <(compgen -e | grep -E '^(VUMO|ZUB)_' | LC_ALL=C sort)
restart+=" bash $(printf '%q' "$0")"
for argument in "$@"; do restart+=" $(printf '%q' "$argument")"; done
restart_line() {  # what stopped
  echo "run: $1; this starts both again with the same state:" >&2
  echo "  $restart" >&2
  [ ${#withheld[@]} -eq 0 ] || echo "  (with ${withheld[*]} set as for this run)" >&2
}

# The console reads its settings from the environment and from ./.env, in the directory it starts
# in. The run learns the ones it acts on from the console's own reader (vumo_console_settings),
# built first, so that it looks for the stores, creates the storage and hands out the keys where
# the console will use them, whatever quoting, comments or paths .env holds.
env_file=.env
settings_program="$build_dir/backend/cmd/settings/vumo_console_settings"
# Its fields end with NUL bytes, so that any path reads back whole; its status and error follow
# as two more fields. A .env it refuses (status 3), or a setting the console would refuse (status 4,
# with a line naming it, what is wrong and how to set it: a ZUB_ENCRYPTION_KEY that is no key, a
# database or store path that names a folder; with --lock-files, a lock file of the database or a
# store that the console would stop on, with the console's own line), stops the run before it
# writes anything.
# Any other status is the program's own failure, a sanitizer's report among them (status 1 or
# 66): never taken for a verdict on .env.
#   ask_settings COUNT [FLAG]: its COUNT fields into `fields`, or the run stopped.
ask_settings() {
  local count=$1
  shift
  fields=()
  mapfile -d '' -t fields < <(
    status=0
    { error=$("$settings_program" "$@" 2>&1 >&3 3>&-) || status=$?; } 3>&1
    printf '%s\0%s\0' "$status" "$error"
  )
  local status=${fields[-2]} error=${fields[-1]}
  if [ "$status" = 3 ]; then
    echo "run: $(pwd)/$env_file cannot be read: $error" >&2
    exit 1
  elif [ "$status" = 4 ]; then
    echo "run: $error" >&2
    exit 1
  elif [ "$status" != 0 ] || [ ${#fields[@]} -ne $((count + 2)) ]; then
    echo "run: $settings_program failed (status $status)${error:+: $error}" >&2
    exit 1
  fi
  fields=("${fields[@]:0:count}")
}
read_settings() {
  ask_settings 7
  # For each secret, empty when the console has none.
  database=${fields[0]} store=${fields[1]} storage=${fields[2]} given_port=${fields[3]}
  has_encryption_key=${fields[4]} has_jwt_secret=${fields[5]} has_operator_key=${fields[6]}
}

if [ "${VUMO_SKIP_BUILD:-}" = 1 ]; then
  if [ ! -x "$settings_program" ]; then
    echo "run: $settings_program is missing; run once without VUMO_SKIP_BUILD=1 to build it" >&2
    exit 1
  fi
else
  # VUMO_JOBS: build parallelism; by default the CPUs this process may run on.
  jobs=${VUMO_JOBS:-$(nproc)}
  if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
    echo "run: VUMO_JOBS must be a positive whole number, not \"$jobs\"" >&2
    exit 2
  fi
  VUMO_SETUP_CLIPBOARD=1 bash "$root/scripts/setup.sh" "$build_dir"
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build_dir" -j "$jobs" --target vumo_console_settings
fi
read_settings

# A storage is one run's too: console.log, the local network's log and its state are there, and a
# second run on it from another folder (one ZUB_STORAGE_PATH) would empty the first's logs under
# its live console and local network and start a second local network on its state. So a run
# holds a lock file in the storage for its life, as it holds its folder: taken here when the
# storage is there (a run that holds it has made it), otherwise as soon as it is made below, and
# before anything in it either way. A name of its own: with the storage the run's folder, one name
# would be one file, which the run would find held by itself.
storage_lock=.vumo-run-storage.lock
storage_lock_fd=
lock_storage() {
  local shown
  shown=$(cd -- "$storage" 2> /dev/null && pwd) || shown=$storage
  if ! take_lock storage_lock_fd "$storage" "$shown" "$storage_lock" "the run needs its storage readable and writable"; then
    echo "run: another run${holder:+ (process $holder)} is using the storage $shown: it owns console.log," \
      "devnet/devnet.log and the local network's state there; stop it first, or set ZUB_STORAGE_PATH to another folder" >&2
    exit 1
  fi
}
[ ! -d "$storage" ] || lock_storage

# The console takes its database's lock file at start-up, and its network accounts their stores':
# one it cannot use, or one another process holds (a console started by hand on this storage),
# ends its start-up with a line of its own. Looked at here as the console will take them, through
# the console's own code, so that the run stops with that line before it builds the rest; and
# again once the build is done (below). Only looked at, never made, written or held. After the
# storage's lock: a storage of another run's, whose console holds the database, is told as that.
ask_settings 0 --lock-files

rpc_port=${VUMO_DEVNET_RPC_PORT:-8080}
object_port=${VUMO_DEVNET_OBJECT_PORT:-8090}
relay_port=${VUMO_DEVNET_RELAY_PORT:-9000}
admin_port=${VUMO_DEVNET_ADMIN_PORT:-9443}
# The console's own default, 8080, is the local network's rpc port: with none given it takes 8000.
port=${given_port:-8000}
# The ports checked against each other before anything is made or written: two of them alike
# would end the run only once the local network or the console failed to listen, with the
# secrets written and the storage made.
port_settings=(VUMO_DEVNET_RPC_PORT VUMO_DEVNET_OBJECT_PORT VUMO_DEVNET_RELAY_PORT VUMO_DEVNET_ADMIN_PORT ZUB_SERVER_PORT)
port_values=("$rpc_port" "$object_port" "$relay_port" "$admin_port" "$port")
for i in "${!port_values[@]}"; do
  if ! [[ "${port_values[i]}" =~ ^[1-9][0-9]{0,4}$ ]] || ((port_values[i] > 65535)); then
    echo "run: ${port_settings[i]} must be a port number from 1 to 65535, not \"${port_values[i]}\"" >&2
    exit 1
  fi
  for ((j = 0; j < i; j++)); do
    if ((port_values[i] == port_values[j])); then
      echo "run: ${port_settings[i]} and ${port_settings[j]} are both ${port_values[i]}; set one of them to another port" >&2
      exit 1
    fi
  done
done

# ZUB_ENCRYPTION_KEY keys the console's database and both network stores. A fresh one written
# beside them would start the console over files it cannot read, and stay in .env for every later
# run; so with no key given and any of them there, the run stops before it builds the rest,
# starts or writes anything.
if [ -z "$has_encryption_key" ]; then
  keyed=()
  for file in "$database" "$database-wal" "$database-shm" "$store" "$store-sandbox"; do
    [ ! -e "$file" ] || keyed+=("$file")
  done
  if [ ${#keyed[@]} -gt 0 ]; then
    files=${keyed[0]}
    for ((i = 1; i < ${#keyed[@]}; i++)); do
      if ((i < ${#keyed[@]} - 1)); then files+=", "; else files+=" and "; fi
      files+=${keyed[i]}
    done
    if [ ${#keyed[@]} -eq 1 ]; then were=was; else were=were; fi
    echo "run: ZUB_ENCRYPTION_KEY is not set, but $files $were made with one and cannot be read without it;" \
      "set ZUB_ENCRYPTION_KEY to that key (in the environment or in .env), or move them aside to start afresh" >&2
    exit 1
  fi
fi

if [ "${VUMO_SKIP_BUILD:-}" = 1 ]; then
  # Nothing to build, but the log-in route's clipboard reader is still wanted. The screenshot route
  # needs none, so a run goes on without it.
  bash "$root/scripts/setup.sh" --clipboard || echo "run: xclip could not be installed; the clipboard route below needs it" >&2
else
  cmake --build "$build_dir" -j "$jobs" --target vumo_console vumo_devnet vumo_mobile_app_double vumo_sdk_double
fi

# Each port with the setting that moves it, so that a port in use ends the run with a line
# saying which and how to choose another, before anything is written or started.
port_names=("$rpc_port:VUMO_DEVNET_RPC_PORT" "$object_port:VUMO_DEVNET_OBJECT_PORT" "$relay_port:VUMO_DEVNET_RELAY_PORT"
            "$admin_port:VUMO_DEVNET_ADMIN_PORT" "$port:ZUB_SERVER_PORT")
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port_taken() { echo "run: port $1 on 127.0.0.1 is already in use; set $2 to another port" >&2; }
for entry in "${port_names[@]}"; do
  if listening "${entry%%:*}"; then port_taken "${entry%%:*}" "${entry#*:}"; exit 1; fi
done

# The console's lock files once more: a console started by hand on this storage since they were
# looked at (during the build) holds its database, and a run that went on would empty that
# console's log and start a local network for a console of its own that stops on its first step.
# Here, after the build and before anything is made, written, emptied or started.
ask_settings 0 --lock-files

# The console creates neither the storage directory nor the folders of its database and network
# stores. Owner-only, like .env: they hold the database, the network stores and the local
# network's keys. Made before any secret is written: a folder that cannot be made now (a link to
# a volume not mounted) must not leave a fresh key in .env for the day it comes back with the
# stores made with another.
folder_of() {  # variable to set, path: the folder the path's file is in, as the console opens it
  local path=$2
  case $path in
    */*) path=${path%/*}; printf -v "$1" '%s' "${path:-/}" ;;
    *) printf -v "$1" '%s' . ;;
  esac
}
devnet_dir="$storage/devnet"
folder_of database_dir "$database"
folder_of store_dir "$store"
# Each folder with the setting that places it and what it holds, for the line that stops the run.
folders=("$storage" "$devnet_dir" "$database_dir" "$store_dir")
settings=(ZUB_STORAGE_PATH ZUB_STORAGE_PATH ZUB_DB_PATH ZUB_VUMO_STORAGE_PATH)
holds=("the console's storage" "the console's storage" "the console's database" "the console's network stores")
for i in "${!folders[@]}"; do
  directory=${folders[i]}
  if made=$(umask 077 && mkdir -p -- "$directory" 2>&1); then
    [ "$i" != 0 ] || [ -n "$storage_lock_fd" ] || lock_storage
    continue
  fi
  reason=${made##*: }
  # A link to a volume not mounted, the folder itself or one it is in, says more than mkdir.
  link=$directory
  while :; do
    if [ -L "$link" ] && [ ! -e "$link" ]; then
      reason="${link} is a symbolic link to $(readlink -- "$link"), which does not exist"
      [ "$link" != "$directory" ] || reason="it is a symbolic link to $(readlink -- "$link"), which does not exist"
      break
    fi
    case $link in
      */*) link=${link%/*} && [ -n "$link" ] || break ;;
      *) break ;;
    esac
  done
  echo "run: $directory cannot be created ($reason); it holds ${holds[i]} (${settings[i]})" >&2
  exit 1
done

# The console has no built-in JWT secret, e-mail encryption key or operator key. On first run, fresh random
# ones go into ./.env (never printed), so later runs keep their sessions and stored e-mails.
add_secret() {  # name, openssl rand byte count, whether the console has one
  [ -z "$3" ] || return 0
  (
    umask 077
    # A last line without its line break would run on into the one added.
    if [ -s "$env_file" ] && [ -n "$(tail -c 1 "$env_file")" ]; then echo >> "$env_file"; fi
    printf '%s=%s\n' "$1" "$(openssl rand -base64 "$2")" >> "$env_file"
  )
  echo "run: generated $1 in $(pwd)/$env_file" >&2
}
add_secret ZUB_JWT_SECRET 48 "$has_jwt_secret"
add_secret ZUB_ENCRYPTION_KEY 32 "$has_encryption_key"
# The key the console signs its operator calls with; the local network's stand-in for the
# operator checks them with the same key.
add_secret ZUB_VUMO_API_AUTH_KEY 32 "$has_operator_key"

# The development credential issuer keeps its key across runs, so that the console keeps
# trusting the credentials it issued earlier.
[ -s "$devnet_dir/issuer.seed" ] || (umask 077 && openssl rand -hex 32 > "$devnet_dir/issuer.seed")
# A certificate authority of this machine's own for the operator stand-in, made once.
if [ ! -s "$devnet_dir/admin-ca.pem" ] || [ ! -s "$devnet_dir/admin.pem" ]; then
  (
    umask 077
    cd "$devnet_dir"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 -subj "/CN=Vumo development CA" \
      -keyout admin-ca.key -out admin-ca.pem 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
      -keyout admin.key -out admin.csr 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > admin.ext
    openssl x509 -req -in admin.csr -CA admin-ca.pem -CAkey admin-ca.key -CAcreateserial -days 3650 \
      -extfile admin.ext -out admin.pem 2>/dev/null
    rm -f admin.csr admin.ext
  )
fi
# Read back as the console reads it, .env now holding every secret, so that the operator
# stand-in checks the console's calls with the very key they are signed with.
if ! (umask 077 && "$settings_program" --operator-key > "$devnet_dir/admin-auth.key"); then
  echo "run: ZUB_VUMO_API_AUTH_KEY could not be handed to the local network" >&2
  exit 1
fi

# The ports a process that could not start names in its log: taken meanwhile by another program.
explain_ports() {  # log file
  for entry in "${port_names[@]}"; do
    if grep -q "127.0.0.1:${entry%%:*}\b" "$1" 2>/dev/null; then port_taken "${entry%%:*}" "${entry#*:}"; fi
  done
}

# The console and the local network run in sessions of their own, so that the terminal's Ctrl-C
# reaches this script alone and it stops them. Were they to get it too, one could end on it
# first, with status 0, and the wait below would report that in place of the interrupt.
pids=()
stop() {
  trap - INT TERM EXIT
  [ ${#pids[@]} -eq 0 ] || kill "${pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap stop EXIT
trap 'stop; exit 130' INT
trap 'stop; exit 143' TERM

# The local network keeps its documents, objects and messages in $devnet_dir/state.db, so that
# a later run continues this one; a fresh storage directory starts both afresh.
devnet_log="$devnet_dir/devnet.log"
# Emptied here, not only by the redirection below, which happens in the child at some point after
# the fork: the wait for "listening on" must not read the previous run's log.
: > "$devnet_log"
setsid "$build_dir/tools/devnet/vumo_devnet" --rpc-port "$rpc_port" --object-port "$object_port" --relay-port "$relay_port" \
  --issuer-seed-file "$devnet_dir/issuer.seed" --admin-port "$admin_port" \
  --admin-tls-cert "$devnet_dir/admin.pem" --admin-tls-key "$devnet_dir/admin.key" \
  --admin-auth-key-file "$devnet_dir/admin-auth.key" --state-dir "$devnet_dir" > "$devnet_log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do
  grep -q "listening on" "$devnet_log" 2>/dev/null && break
  if ! kill -0 "${pids[0]}" 2>/dev/null; then
    cat "$devnet_log" >&2
    explain_ports "$devnet_log"
    echo "run: the local network did not start (its log: $devnet_log)" >&2
    exit 1
  fi
  sleep 0.1
done
issuer=$(sed -nE 's/.* issuer=([0-9a-f]{66}).*/\1/p' "$devnet_log" | head -1)
[ -n "$issuer" ] || { echo "run: the local network did not start (its log: $devnet_log)" >&2; exit 1; }

# The console's log lines go to a file, so that the terminal keeps the steps below in view.
console_log="$storage/console.log"
rpc=http://127.0.0.1:$rpc_port/ object=http://127.0.0.1:$object_port/ relay=ws://127.0.0.1:$relay_port/
ZUB_SERVER_PORT=$port ZUB_VUMO_ENVIRONMENT=development ZUB_VUMO_DEVELOPMENT_ISSUER=$issuer \
  ZUB_VUMO_RPC_URL=$rpc ZUB_VUMO_OBJECT_STORE_URL=$object ZUB_VUMO_RELAY_URL=$relay \
  ZUB_VUMO_API_HOST=127.0.0.1:$admin_port ZUB_VUMO_API_CA_FILE="$devnet_dir/admin-ca.pem" \
  setsid "$build_dir/backend/cmd/api/vumo_console" "$@" > "$console_log" 2>&1 &
pids+=($!)
# The address is shown once the console answers on it, not before.
echo "run: starting the console (its log: $console_log)" >&2
until listening "$port"; do
  if ! kill -0 "${pids[1]}" 2>/dev/null; then
    grep -E 'level=(ERROR|FATAL)' "$console_log" >&2 || tail -n 20 "$console_log" >&2
    if grep -qi "address already in use" "$console_log"; then port_taken "$port" ZUB_SERVER_PORT; fi
    echo "run: the console did not start (its log: $console_log)" >&2
    exit 1
  fi
  sleep 0.2
done

doubles="$build_dir/tools/doubles"
network="--rpc $rpc --object $object --relay $relay"
app="$doubles/vumo_mobile_app_double $network --issuer ${object}development/credentials --store \"\$(mktemp -d)\" --email admin@example.org"
cat <<EOF

  Console:  http://127.0.0.1:$port/

  Log in: open the console and press "Sign In". While the dialog shows the QR code (each code
  expires in 120s, as the dialog counts down; it shows a new one 15s before), save a screenshot
  of the dialog as a PNG file, then run
    $app --login-file <screenshot.png>
  Or right-click the QR code, copy the image address and pipe it in from the clipboard:
    xclip -selection clipboard -o | $app --login-file -
  (wl-paste in place of xclip on Wayland). The app keeps approving the console's signing
  requests until Ctrl-C.

  Pair an SDK: run
    $doubles/vumo_sdk_double $network --store "\$(mktemp -d)"
  and enter the pairing code it prints in the application's "Link SDK" dialog.

  Log lines: $console_log (the console) and $devnet_log (the local network).
  Ctrl-C stops the console and the local network.

EOF
status=0
stopped=
wait -n -p stopped "${pids[@]}" || status=$?
# The storage and .env stay, so the same command from here picks up where this run ended.
if [ "$stopped" = "${pids[0]}" ]; then
  restart_line "the local network stopped (status $status; its log: $devnet_log), and the console with it"
else
  restart_line "the console stopped (status $status; its log: $console_log), and the local network with it"
fi
exit "$status"
