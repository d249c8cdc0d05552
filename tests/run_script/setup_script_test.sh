#!/usr/bin/env bash
# The set-up command's choice of Node.js, on a PATH of its own: the package manager (apt-get,
# dpkg-query, sudo) is a stand-in whose "install" of nodejs and npm puts node and npm stand-ins
# on that PATH. Without a suitable node and npm, set-up asks for Debian's nodejs and npm with the
# other packages and goes on with them, also where a nodejs package is installed (apt replaces
# it only when given both); with one, it asks for neither. As root it needs no sudo. SQLCipher is
# already in place, so nothing is fetched.
#   setup_script_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

source "$(dirname "${BASH_SOURCE[0]}")/check.sh"

# A node stand-in that says it is the given version, and an npm stand-in.
node_stand_in() {  # directory, version
  mkdir -p "$1"
  printf '#!/bin/bash\n[ "$1" = --version ] && echo v%s\n' "$2" > "$1/node"
  printf '#!/bin/bash\nexit 0\n' > "$1/npm"
  chmod +x "$1/node" "$1/npm"
}

# One case: node (a version, or "none") and whether npm comes with it, found on the PATH before
# set-up runs.
# A case may have a nodejs package installed already (one from outside Debian brings its own
# npm), and may run as a user other than root, through sudo. It may run as root on a machine with
# no sudo at all, as in Debian's container images: apt-get is then run directly. Whoever runs
# this test, `id -u` answers as the case's user would.
run_case() {  # name, node version or none, npm (yes/no), nodejs package (yes/no), user (root/user), sudo (yes/no)
  local dir="$work/$1"
  mkdir -p "$dir/tools" "$dir/apt" "$dir/found" "$dir/build/_deps/sqlcipher"
  [ "${4:-no}" = no ] || touch "$dir/apt/nodejs"
  : > "$dir/build/_deps/sqlcipher/sqlite3.c"
  # What set-up needs from the system, and nothing else: no node, no npm.
  local tool uid
  for tool in bash dirname env grep id sed tr mktemp rm mkdir cat touch chmod; do
    ln -s "$(command -v "$tool")" "$dir/tools/$tool"
  done
  # Every package is installed but nodejs and npm, as on a fresh machine.
  cat > "$dir/tools/dpkg-query" <<EOF
#!/bin/bash
package=\${!#}
case \$package in
  nodejs | npm) [ -e "$dir/apt/\$package" ] || exit 1 ;;
esac
printf 'install ok installed'
EOF
  # apt-get records what it is asked; installing nodejs brings node, npm brings npm, at the
  # front of the PATH, where Debian's /usr/bin stands before /usr/local/bin is not the point.
  cat > "$dir/tools/apt-get" <<EOF
#!/bin/bash
echo "\$*" >> "$dir/apt-get.args"
[ "\$1" = install ] && echo "DEBIAN_FRONTEND=\${DEBIAN_FRONTEND:-}" >> "$dir/apt-get.env"
[ "\$1" = install ] || exit 0
for package in "\$@"; do
  case \$package in
    nodejs) touch "$dir/apt/nodejs"; printf '#!/bin/bash\necho v18.20.4\n' > "$dir/tools/node"; chmod +x "$dir/tools/node" ;;
    npm) touch "$dir/apt/npm"; printf '#!/bin/bash\nexit 0\n' > "$dir/tools/npm"; chmod +x "$dir/tools/npm" ;;
  esac
done
EOF
  # sudo resets the environment, as its default policy does.
  if [ "${6:-yes}" = yes ]; then
    printf '#!/bin/bash\nexec %s -i PATH="$PATH" "$@"\n' "$(command -v env)" > "$dir/tools/sudo"
    chmod +x "$dir/tools/sudo"
  fi
  rm "$dir/tools/id"
  if [ "${5:-root}" = user ]; then uid=1000; else uid=0; fi
  printf '#!/bin/bash\necho %s\n' "$uid" > "$dir/tools/id"
  chmod +x "$dir/tools/id" "$dir/tools/dpkg-query" "$dir/tools/apt-get"
  if [ "$2" != none ]; then
    node_stand_in "$dir/found" "$2"
    [ "$3" = yes ] || rm "$dir/found/npm"
  fi
  local status=0
  PATH="$dir/tools:$dir/found" "$dir/tools/bash" "$source_dir/scripts/setup.sh" "$dir/build" > "$dir/out" 2>&1 || status=$?
  echo "$status" > "$dir/status"
}

installed() {  # case name; the packages apt-get was asked to install
  sed -n 's/^install .*--no-install-recommends //p' "$work/$1/apt-get.args" 2>/dev/null | tr ' ' '\n'
}
asked_for() { installed "$1" | grep -qx "$2"; }
went_on() { [ "$(cat "$work/$1/status")" = 0 ] && grep -q "setup: done" "$work/$1/out"; }
# Every install apt-get was asked for ran without questions.
non_interactive() { [ -s "$work/$1/apt-get.env" ] && ! grep -vqx "DEBIAN_FRONTEND=noninteractive" "$work/$1/apt-get.env"; }

# name, node found, npm found, nodejs package installed, user, sudo on the PATH, asks for Debian's
# nodejs and npm
cases=(
  "fresh none no no root yes yes"
  "old-node 16.20.2 yes no root yes yes"
  "node-without-npm 20.20.2 no no root yes yes"
  "installed-old-nodejs 16.20.2 yes yes root yes yes"
  "as-a-user none no no user yes yes"
  "root-without-sudo none no no root no yes"
  "node-18 18.20.4 yes no root yes no"
  "node-22 22.12.0 yes no root yes no"
)
for entry in "${cases[@]}"; do
  read -r name node npm package user sudo asks <<< "$entry"
  before=$failures
  run_case "$name" "$node" "$npm" "$package" "$user" "$sudo"
  check "$name: set-up goes on to the end" went_on "$name"
  if [ "$asks" = yes ]; then
    check "$name: set-up asks for nodejs" asked_for "$name" nodejs
    check "$name: set-up asks for npm" asked_for "$name" npm
    check "$name: apt-get is not interactive" non_interactive "$name"
  else
    check "$name: set-up installs nothing" test ! -e "$work/$name/apt-get.args"
  fi
  [ "$failures" -eq "$before" ] || cat "$work/$name/out" >&2
done

# A Node.js that stays unsuitable after the install (an older one earlier on the PATH) stops
# set-up with a line that says what it needs and what it found.
dir="$work/shadowed"
run_case shadowed none no
# Set up again, the old node now in front of Debian's.
node_stand_in "$dir/early" 16.20.2
status=0
PATH="$dir/early:$dir/tools" "$dir/tools/bash" "$source_dir/scripts/setup.sh" "$dir/build" > "$dir/out" 2>&1 || status=$?
check "shadowed: set-up stops" test "$status" -ne 0
check "shadowed: it says what it needs and found" grep -q "Node.js 18 or later with npm is required (found: v16.20.2" "$dir/out"

[ "$failures" -eq 0 ] || exit 1
echo "setup script: all checks passed"
