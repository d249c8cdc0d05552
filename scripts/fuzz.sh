#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-19 (coverage-guided, AddressSanitizer and
# UndefinedBehaviorSanitizer) in a build directory of their own and runs each for a short,
# bounded time, starting from its seed corpus. Exits non-zero when any target fails, after
# printing each failing input in base64 (replay it with the target binary, and add it to the
# target's regression test). A target also fails on a sanitizer report in its log when it
# exited 0: a process it starts (the local network of fuzz_console_events) writes its reports
# there, and ends without the target's status telling of them.
#   scripts/fuzz.sh [main build dir] [fuzz build dir]
# The main build directory lends its SQLCipher amalgamation (fetched by setup.sh if absent) and,
# when it has built it, the web front end that the console embeds.
# FUZZ_SECONDS: time per target (default 10). FUZZ_JOBS: build parallelism (default: cores).
# FUZZ_CC / FUZZ_CXX: the compiler (default clang-19 / clang++-19).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
main_build=$(realpath -m "${1:-$root/build}")
fuzz_build=$(realpath -m "${2:-$root/build-fuzz}")
seconds=${FUZZ_SECONDS:-10}
jobs=${FUZZ_JOBS:-$(nproc)}
cc=${FUZZ_CC:-clang-19}
cxx=${FUZZ_CXX:-clang++-19}

if [ ! -f "$main_build/_deps/sqlcipher/sqlite3.c" ]; then
  bash "$root/scripts/setup.sh" "$main_build"
fi

web_root=()
if [ -f "$main_build/frontend/build/index.html" ]; then
  web_root=(-DCONSOLE_WEB_ROOT="$main_build/frontend/build")
fi

echo "fuzz: configuring and building in $fuzz_build"
mkdir -p "$fuzz_build"
CC=$cc CXX=$cxx cmake -S "$root" -B "$fuzz_build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVUMO_BUILD_FUZZERS=ON -DVUMO_BUILD_TESTS=OFF -DVUMO_BUILD_BENCHMARKS=OFF \
  -DVUMO_SQLCIPHER_DIR="$main_build/_deps/sqlcipher" "${web_root[@]}" >"$fuzz_build/configure.log" 2>&1 ||
  { cat "$fuzz_build/configure.log" >&2; exit 1; }
cmake --build "$fuzz_build" --target vumo_fuzzers -j"$jobs"

# Readable stack traces where a symbolizer is installed; the input matters more.
for symbolizer in llvm-symbolizer-19 llvm-symbolizer; do
  if command -v "$symbolizer" >/dev/null; then
    export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v "$symbolizer")}
    break
  fi
done
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
# The leak checks skip only the third-party blocks listed there.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/cmake/lsan.supp}

# What starts a sanitizer report: that of a fault, or of a sanitizer that failed in itself (a
# CHECK of its runtime, ThreadSanitizer's fatal errors, a leak check that could not run, a thread
# started after a multi-threaded fork, a shadow memory range that collides with a mapping).
sanitizer_report='ERROR: (Address|Leak|Thread|UndefinedBehavior)Sanitizer|(WARNING|FATAL): ThreadSanitizer|runtime error:|Sanitizer:? CHECK failed|LeakSanitizer has encountered a fatal error|starting new threads after multi-threaded fork|Shadow memory range interleaves'

status=0
failed=()
# One line per target, written by CMake (cmake/VumoFuzz.cmake): executable, tab, seed directory.
while IFS=$'\t' read -r target seeds; do
  [ -n "$target" ] || continue
  name=$(basename "$target")
  corpus="$fuzz_build/corpus/$name"
  artifacts="$fuzz_build/artifacts/$name"
  log="$fuzz_build/$name.log"
  rm -rf "$artifacts"
  mkdir -p "$corpus" "$artifacts"
  seed_dirs=()
  if [ -n "$seeds" ] && [ -d "$seeds" ]; then seed_dirs=("$seeds"); fi
  echo "fuzz: $name for ${seconds}s"
  target_status=0
  "$target" -max_total_time="$seconds" -use_value_profile=1 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "${seed_dirs[@]}" </dev/null >"$log" 2>&1 ||
    target_status=$?
  if [ "$target_status" -eq 0 ] && ! grep -qE "$sanitizer_report" "$log"; then
    grep -E '^stat::(number_of_executed_units|new_units_added)' "$log" | sed 's/^/  /' || true
    continue
  fi
  status=1
  failed+=("$name")
  if [ "$target_status" -eq 0 ]; then
    echo "fuzz: $name FAILED: it exited 0 with a sanitizer report in its log: $log" >&2
  else
    echo "fuzz: $name FAILED (exit status $target_status); log: $log" >&2
  fi
  if grep -qE "$sanitizer_report|^==[0-9]+==ERROR|^broken rule" "$log"; then
    grep -E -A 30 "$sanitizer_report|^==[0-9]+==ERROR|^broken rule" "$log" | head -n 50 >&2
  else
    tail -n 40 "$log" >&2
  fi
  shopt -s nullglob
  for input in "$artifacts"/*; do
    echo "fuzz: $name failing input $(basename "$input") (base64): $(base64 -w0 "$input")" >&2
  done
  shopt -u nullglob
done <"$fuzz_build/fuzz_targets.txt"

if [ $status -ne 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
else
  echo "fuzz: every target ran ${seconds}s without a failure"
fi
exit $status
