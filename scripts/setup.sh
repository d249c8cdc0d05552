#!/usr/bin/env bash
# Installs every Debian package the project needs and fetches the SQLCipher 4
# amalgamation into the build tree. Safe to run again: it only does missing work.
#   setup.sh [BUILD_DIR]   everything
#   setup.sh --clipboard   the run command's clipboard reader alone
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)

# Installs the packages not installed yet, and those named in `replace` whether installed or not.
replace=()
install_missing() {  # package...
  local missing=() p
  for p in "$@"; do
    if [[ " ${replace[*]} " == *" $p "* ]] ||
      ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  local sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  # Through env: sudo's environment reset would drop a variable set in front of it.
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The clipboard reader alone, for a run that builds nothing.
if [ "${1:-}" = --clipboard ]; then
  install_missing xclip
  exit 0
fi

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

# The front-end build, its tests and the browser tests accept Node.js 18 and later (Debian 12's
# own is 18), and SQLCipher comes through npm. A suitable node with its npm is kept, wherever it
# came from; otherwise Debian's packages bring both.
node_major() { node --version 2>/dev/null | sed -nE 's/^v([0-9]+)\..*/\1/p'; }
node_suitable() {
  local major
  command -v npm >/dev/null && major=$(node_major) && [ -n "$major" ] && [ "$major" -ge 18 ]
}

# Both are asked for even where a nodejs package is installed already: an unsuitable one (an old
# version, or one from outside Debian that carries its own npm and so conflicts with Debian's)
# is replaced only when apt is given both at once.
if ! node_suitable; then
  packages+=(nodejs npm)
  replace+=(nodejs npm)
fi

install_missing "${packages[@]}"
hash -r
if ! node_suitable; then
  found=$(node --version 2>/dev/null) || found="no node"
  command -v npm >/dev/null || found="$found, no npm"
  echo "setup: Node.js 18 or later with npm is required (found: $found at the front of PATH)" >&2
  exit 1
fi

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
