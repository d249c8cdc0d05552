#!/usr/bin/env bash
# Builds everything and runs every test (unit, integration, e2e) with CTest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${VUMO_BUILD_DIR:-"$root/build"}
VUMO_SETUP_BROWSER=1 bash "$root/scripts/setup.sh" "$build_dir"
jobs=$(nproc)
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" -j "$jobs"
cd "$build_dir"
ctest --output-on-failure -j "$jobs" --timeout 600
# Coverage-guided fuzzing of the network-facing decoders, bounded in time.
bash "$root/scripts/fuzz.sh" "$build_dir"
