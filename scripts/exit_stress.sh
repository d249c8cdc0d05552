#!/usr/bin/env bash
# Runs every test of how a process that uses the library ends, many rounds each, side by side,
# and sums up each test's rounds: how many ended with their status in time, and how long the
# exits took. Run after `scripts/test.sh` (or a build) has built the tests.
# usage: exit_stress.sh [rounds, 50 by default]   (VUMO_BUILD_DIR: the build, build/ by default)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${VUMO_BUILD_DIR:-"$root/build"}
rounds=${1:-50}
if ! [[ "$rounds" =~ ^[1-9][0-9]*$ ]]; then
  echo "exit_stress: rounds must be a positive whole number, not \"$rounds\"" >&2
  exit 2
fi
binary="$build_dir/sdk/interface/tests/account_still_tests"
if [ ! -x "$binary" ]; then
  echo "exit_stress: $binary is not built" >&2
  exit 2
fi
logs=$(mktemp -d "${TMPDIR:-/tmp}/vumo_exit_stress.XXXXXX")
filter='Ways/*:OneAccountLogging.*:Threads/OnLogInTheWay.*:ExitBounded.*'
filter+=':Calls/ApplicationThreadsWhileExiting.*:Calls/LateCallOnTheExitingThread.*'
mapfile -t tests < <("$binary" --gtest_list_tests --gtest_filter="$filter" |
  awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }')
# Each test's status goes to a file of its own: with this many tests at once, the shell may
# have forgotten a finished one's status by the time it is asked for it.
for test in "${tests[@]}"; do
  log="$logs/$(echo "$test" | tr '/' '_').log"
  (
    status=0
    VUMO_EXIT_ROUNDS=$rounds "$binary" --gtest_filter="$test" > "$log" 2>&1 || status=$?
    echo "$status" > "$log.status"
  ) &
done
wait
failed=0
for i in "${!tests[@]}"; do
  log="$logs/$(echo "${tests[$i]}" | tr '/' '_').log"
  status=$(cat "$log.status" 2>/dev/null || echo 1)
  summary=$(awk '/^exit: status/ { n++; ms = $4 + 0; sum += ms; if (ms > max) max = ms; if (min == "" || ms < min) min = ms }
                 END { if (n) printf "%d exits, %d to %d ms, mean %d ms", n, min, max, sum / n; else printf "no exit timed" }' "$log")
  if [ "$status" -eq 0 ]; then
    echo "passed: ${tests[$i]} ($rounds rounds; $summary)"
  else
    echo "FAILED: ${tests[$i]} ($summary; log: $log)"
    failed=1
  fi
done
[ "$failed" -eq 0 ] && rm -rf "$logs"
exit "$failed"
