#!/usr/bin/env bash
# Builds the libFuzzer targets in a build directory of their own and runs each for a short,
# bounded time. Fails when a target finds a crash; the input is kept under artifacts/.
#   scripts/fuzz.sh [main build dir] [fuzz build dir]
# FUZZ_SECONDS sets the time per target (default 15). FUZZ_CC/FUZZ_CXX choose the compiler:
# the core needs std::expected, which clang-14 cannot compile with libstdc++ 12, so the
# default is g++ linked against clang-14's libFuzzer runtime (see sdk/core/fuzz/CMakeLists.txt).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
main_build=$(realpath -m "${1:-$root/build}")
fuzz_build=$(realpath -m "${2:-$root/build-fuzz}")
seconds=${FUZZ_SECONDS:-15}
cc=${FUZZ_CC:-gcc}
cxx=${FUZZ_CXX:-g++}

if [ ! -f "$main_build/_deps/sqlcipher/sqlite3.c" ]; then
  bash "$root/scripts/setup.sh" "$main_build"
fi

CC=$cc CXX=$cxx cmake -S "$root" -B "$fuzz_build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVUMO_BUILD_FUZZERS=ON -DVUMO_BUILD_TESTS=OFF -DVUMO_BUILD_BENCHMARKS=OFF \
  -DVUMO_SQLCIPHER_DIR="$main_build/_deps/sqlcipher" >/dev/null
cmake --build "$fuzz_build" --target vumo_fuzzers -j"${FUZZ_JOBS:-2}"

# Seeds: operations built by flatc from the test fixtures, so the search starts past the
# verifier.
schema="$root/sdk/core/src/hashgraph/operation.fbs"
seeds="$fuzz_build/seeds/hashgraph"
mkdir -p "$seeds"
for json in "$root"/sdk/core/tests/hashgraph/*.json; do
  flatc -b -o "$seeds" "$schema" "$json"
done

status=0
mapfile -t targets < <(find "$fuzz_build/sdk/core/fuzz" -type f -executable -name 'fuzz_*' | sort)
for target in "${targets[@]}"; do
  name=$(basename "$target")
  corpus="$fuzz_build/corpus/$name"
  artifacts="$fuzz_build/artifacts/$name/"
  mkdir -p "$corpus" "$artifacts"
  seed_dir=()
  case "$target" in
    */hashgraph/*) seed_dir=("$seeds") ;;
  esac
  echo "fuzz: $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -use_value_profile=1 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$artifacts" "$corpus" "${seed_dir[@]}" >"$fuzz_build/$name.log" 2>&1; then
    echo "fuzz: $name FAILED; see $fuzz_build/$name.log and $artifacts" >&2
    tail -n 40 "$fuzz_build/$name.log" >&2
    status=1
  else
    grep -E '^(stat::number_of_executed_units|Done)' "$fuzz_build/$name.log" || true
  fi
done
exit $status
