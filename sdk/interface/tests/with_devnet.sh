#!/usr/bin/env bash
# Starts a devnet on ephemeral loopback ports and runs a program against it, passing the
# endpoints and a fresh work directory as its last four arguments; the devnet is stopped
# when the program ends.
# usage: with_devnet.sh <devnet executable> <work dir> <program> [arguments...]
set -euo pipefail
devnet=$1 work=$2
shift 2

rm -rf "$work"
mkdir -p "$work"
coproc DEVNET { exec "$devnet" --rpc-port 0 --object-port 0 --relay-port 0; }
trap 'kill "$DEVNET_PID" 2>/dev/null || true; wait "$DEVNET_PID" 2>/dev/null || true' EXIT
read -r first <&"${DEVNET[0]}"
[[ $first =~ rpc=([0-9]+)\ object=([0-9]+)\ relay=([0-9]+) ]] || { echo "devnet said: $first" >&2; exit 1; }
"$@" "http://127.0.0.1:${BASH_REMATCH[1]}/" "http://127.0.0.1:${BASH_REMATCH[2]}/" \
  "ws://127.0.0.1:${BASH_REMATCH[3]}/" "$work"
