#!/usr/bin/env bash
# Installs the library into a fresh prefix, builds a C program against that tree with
# nothing but `pkg-config --cflags --libs vumo`, and runs it. With a devnet given, the
# program runs against one started here on ephemeral loopback ports, its endpoints as
# arguments.
# usage: installed_consumer.sh <build dir> <work dir> <C source> [devnet executable]
set -euo pipefail
build_dir=$1 work=$2 source=$3 devnet=${4:-}

rm -rf "$work"
mkdir -p "$work"
cmake --install "$build_dir" --prefix "$work/prefix" --component vumo >/dev/null

pc=$(dirname "$(find "$work/prefix" -name vumo.pc -print -quit)")
export PKG_CONFIG_PATH=$pc
# shellcheck disable=SC2046
cc -std=c11 -pedantic-errors -Wall -Wextra -Werror -o "$work/program" "$source" $(pkg-config --cflags --libs vumo)

libdir=$(pkg-config --variable=libdir vumo)
soname=$(readelf -d "$libdir/libvumo.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[[ -e "$libdir/$soname" ]] || { echo "installed tree lacks the soname link $soname" >&2; exit 1; }

if [[ -z "$devnet" ]]; then
  LD_LIBRARY_PATH=$libdir "$work/program"
  exit
fi

LD_LIBRARY_PATH=$libdir exec bash "$(dirname "$0")/with_devnet.sh" "$devnet" "$work/run" "$work/program"
