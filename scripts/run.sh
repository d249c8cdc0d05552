#!/usr/bin/env bash
# Builds the console and starts it on its embedded defaults.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${VUMO_BUILD_DIR:-"$root/build"}
bash "$root/scripts/setup.sh" "$build_dir"
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" -j "$(nproc)" --target vumo_console
exec "$build_dir/backend/vumo_console" "$@"
