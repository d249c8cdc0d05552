#!/usr/bin/env bash
# Builds everything and runs every test (unit, integration, e2e) with CTest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${VUMO_BUILD_DIR:-"$root/build"}
# VUMO_JOBS: build and test parallelism; by default the CPUs this process may run on (nproc
# honours the affinity mask and CPU set, not the machine's count).
jobs=${VUMO_JOBS:-$(nproc)}
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "test: VUMO_JOBS must be a positive whole number, not \"$jobs\"" >&2
  exit 2
fi
VUMO_SETUP_BROWSER=1 bash "$root/scripts/setup.sh" "$build_dir"
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" -j "$jobs"
cd "$build_dir"
ctest --output-on-failure -j "$jobs" --timeout 600
# Coverage-guided fuzzing of the network-facing decoders, bounded in time.
FUZZ_JOBS=${FUZZ_JOBS:-$jobs} bash "$root/scripts/fuzz.sh" "$build_dir"
