#!/usr/bin/env bash
# Starts a devnet on ephemeral loopback ports and runs a program against it, passing the
# endpoints and a fresh work directory as its last four arguments; the devnet is stopped
# when the program ends. The devnet's standard error and its sanitizer reports (log_path, as
# the C++ tests give their children) go to files of its own, copied to standard error once it
# has stopped: left running by a script that was killed, it would otherwise hold the test
# runner's pipe open. The run fails when the devnet did not exit with status 0 on SIGTERM
# (ThreadSanitizer's reports show as status 66 at the end) or a sanitizer reported in it.
# usage: with_devnet.sh <devnet executable> <work dir> <program> [arguments...]
set -euo pipefail
devnet=$1 work=$2
shift 2

rm -rf "$work"
mkdir -p "$work"
sanitizer_report='ERROR: (Address|Leak|Thread|UndefinedBehavior)Sanitizer|(WARNING|FATAL): ThreadSanitizer|runtime error:|Sanitizer:? CHECK failed|LeakSanitizer has encountered a fatal error|starting new threads after multi-threaded fork|Shadow memory range interleaves'
logs=$(mktemp -d "${TMPDIR:-/tmp}/vumo_devnet_logs.XXXXXX")
devnet_pid=

finish() {
  local status=$? devnet_status=0 clean=1 file
  trap - EXIT
  if [ -n "$devnet_pid" ]; then
    kill -TERM "$devnet_pid" 2>/dev/null || true
    wait "$devnet_pid" 2>/dev/null || devnet_status=$?
    if [ "$devnet_status" -ne 0 ]; then
      echo "the devnet ended with status $devnet_status on SIGTERM" >&2
      clean=0
    fi
  fi
  for file in "$logs"/*; do
    [ -s "$file" ] || continue
    echo "---- the devnet's ${file##*/}:" >&2
    cat "$file" >&2
    # A clean process may write here too: LeakSanitizer and ThreadSanitizer list the
    # suppressions it matched. A sanitizer that failed in itself (a CHECK of its runtime,
    # ThreadSanitizer's fatal errors, a leak check that could not run, a thread started after a
    # multi-threaded fork, a shadow memory range that collides with a mapping) reports too.
    if grep -qE "$sanitizer_report" "$file"; then
      echo "the devnet's sanitizer report is above" >&2
      clean=0
    fi
  done
  rm -rf "$logs"
  if [ "$clean" -eq 0 ] && { [ "$status" -eq 0 ] || [ "$status" -eq 77 ]; }; then status=1; fi
  exit "$status"
}
trap finish EXIT

coproc DEVNET {
  # The test's own options (suppressions and the like) first; the log path last, so that it wins.
  for variable in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS TSAN_OPTIONS; do
    export "$variable=${!variable:+${!variable} }log_path=$logs/sanitizer"
  done
  exec "$devnet" --rpc-port 0 --object-port 0 --relay-port 0 2>"$logs/stderr"
}
devnet_pid=$DEVNET_PID
read -r first <&"${DEVNET[0]}" || first=
[[ $first =~ rpc=([0-9]+)\ object=([0-9]+)\ relay=([0-9]+) ]] || { echo "devnet said: $first" >&2; exit 1; }
"$@" "http://127.0.0.1:${BASH_REMATCH[1]}/" "http://127.0.0.1:${BASH_REMATCH[2]}/" \
  "ws://127.0.0.1:${BASH_REMATCH[3]}/" "$work"
