#!/usr/bin/env bash
# Installs a directory's npm packages from its committed lock, unless the installed tree is
# already that lock's. Build directories made side by side share the one node_modules of the
# source tree: the lock file keeps two installs from emptying it under each other, and the
# check under it keeps the second build from reinstalling what the first has just installed
# (npm ci deletes node_modules first, under whatever the first is building with it).
#   npm_ci.sh DIRECTORY NPM
set -euo pipefail
directory=$1
npm=$2
# npm rewrites node_modules/.package-lock.json on every install: it stands for the installed tree.
marker="$directory/node_modules/.package-lock.json"
exec 9> "$directory/.npm-ci.lock"
flock 9
if [ -f "$marker" ] && [ "$marker" -nt "$directory/package-lock.json" ] && [ "$marker" -nt "$directory/package.json" ]; then
  exit 0
fi
(cd "$directory" && "$npm" ci --no-audit --no-fund)
touch "$marker"
