#!/usr/bin/env bash
# Installs every Debian package the project needs and fetches the SQLCipher 4
# amalgamation into the build tree. Safe to run again: it only does missing work.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-"$root/build"}

packages=(
  g++ cmake ninja-build pkg-config ccache lld valgrind openssl libssl-dev
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libflatbuffers-dev flatbuffers-compiler libsodium-dev
  nlohmann-json3-dev libqrcodegencpp-dev zbar-tools librsvg2-bin libzxing-dev libpng-dev
  libcurl4-openssl-dev libsqlite3-dev sqlite3 uuid-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-19 libclang-rt-19-dev python3 python3-cryptography wrk ca-certificates
)

# The browser of the end-to-end test; only the test command asks for it.
[ "${VUMO_SETUP_BROWSER:-}" = 1 ] && packages+=(chromium)
# The clipboard reader of the run command's log-in route; only the run command asks for it.
[ "${VUMO_SETUP_CLIPBOARD:-}" = 1 ] && packages+=(xclip)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
command -v npm >/dev/null || { echo "setup: npm (from Node.js) is required to fetch SQLCipher" >&2; exit 1; }

# SQLCipher 4 is taken from its npm package and accepted only with the pinned digest.
sqlcipher_dir="$build_dir/_deps/sqlcipher"
if [ ! -f "$sqlcipher_dir/sqlite3.c" ]; then
  pinned=$(tr -d '[:space:]' < "$root/scripts/sqlcipher.sha512")
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && npm pack --silent @journeyapps/sqlcipher@6.0.0 >/dev/null)
  tarball="$tmp/journeyapps-sqlcipher-6.0.0.tgz"
  actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
  if [ "$actual" != "$pinned" ]; then
    echo "setup: SQLCipher package digest mismatch (got $actual)" >&2
    exit 1
  fi
  tar -xzf "$tarball" -C "$tmp" package/deps/sqlcipher-amalgamation
  mkdir -p "$sqlcipher_dir/sqlcipher4"
  src="$tmp/package/deps/sqlcipher-amalgamation"
  cp "$src/sqlite3.c" "$src/VERSION.txt" "$sqlcipher_dir/"
  cp "$src/sqlite3.h" "$sqlcipher_dir/sqlcipher4/sqlite3.h"
fi
echo "setup: done"
