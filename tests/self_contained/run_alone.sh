#!/usr/bin/env bash
# Proves the repository needs nothing beside it: no tracked build, test or script file reaches
# into a sibling folder, and the tests that read data files pass with every folder beside the
# checkout hidden (an empty tmpfs mounted over each in a private mount namespace).
#   run_alone.sh SOURCE_DIR TEST_BINARY...
set -euo pipefail
source_dir=$(cd "$1" && pwd)
shift

# Prose may mention the sibling folder; nothing that is built, run or read by a test may.
if git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1; then
  outside=$(git -C "$source_dir" ls-files -z |
    grep -zv -E '(\.md|^tests/self_contained/run_alone\.sh)$' |
    (cd "$source_dir" && xargs -0 grep -l -E '(\.\./)+shared([/"]|$)' -- 2>/dev/null) || true)
  if [ -n "$outside" ]; then
    echo "files that reach outside the repository:" >&2
    echo "$outside" >&2
    exit 1
  fi
fi

# Every folder beside the checkout is hidden, not one by name: data the tests need may come
# from no neighbour at all. A folder that holds the test programs stays.
parent=$(dirname "$source_dir")
siblings=()
if [ "$parent" != "/" ]; then
  for entry in "$parent"/*/ "$parent"/.[!.]*/; do
    [ -d "$entry" ] || continue
    entry=$(cd "$entry" && pwd -P)
    [ "$entry" = "$(cd "$source_dir" && pwd -P)" ] && continue
    holds_binary=0
    for binary in "$@"; do
      case "$(readlink -f "$binary")" in "$entry"/*) holds_binary=1 ;; esac
    done
    [ "$holds_binary" -eq 0 ] && siblings+=("$entry")
  done
fi
run_tests() {
  for binary in "$@"; do
    "$binary" --gtest_brief=1 || { echo "failed with nothing beside the repository: $binary" >&2; return 1; }
  done
}
if [ "${#siblings[@]}" -eq 0 ]; then
  run_tests "$@"
  exit $?
fi
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null || ! unshare -m true 2>/dev/null; then
  echo "skipped: folders stand beside the repository and they cannot be hidden here"
  exit 77
fi
export -f run_tests
hidden=$(printf '%s\n' "${siblings[@]}")
exec unshare -m bash -c '
  while IFS= read -r folder; do
    mount -t tmpfs -o size=1m none "$folder" || exit 1
  done <<< "$1"
  shift
  run_tests "$@"' _ "$hidden" "$@"
