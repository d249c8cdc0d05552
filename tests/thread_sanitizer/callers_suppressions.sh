#!/usr/bin/env bash
# A caller's own suppressions file takes the place of the project's: run under the test
# environment's TSAN_OPTIONS (the caller's, with the project's options composed in), the gRPC
# handler's race, which the project's file leaves reported, is hidden by the caller's file.
#   callers_suppressions.sh GRPC_HANDLER_RACE
set -euo pipefail
directory=$(mktemp -d)
trap 'rm -rf "$directory"' EXIT
TSAN_OPTIONS="${TSAN_OPTIONS:-} log_path=$directory/report exitcode=0" "$1"
if cat "$directory"/report.* 2>/dev/null | grep -q "in vumo::sanitizer_demonstration::write_unguarded_value"; then
  echo "reported though the caller's suppressions hide it: the caller's file did not take effect" >&2
  exit 1
fi
