#!/usr/bin/env bash
# Builds the console and starts it on its embedded defaults in the current directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${VUMO_BUILD_DIR:-"$root/build"}
bash "$root/scripts/setup.sh" "$build_dir"
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" -j "$(nproc)" --target vumo_console

# The console has no built-in JWT secret, e-mail encryption key or operator key. On first run, fresh random
# ones go into ./.env (never printed), so later runs keep their sessions and stored e-mails.
env_file=.env
dotenv_has() { [ -f "$env_file" ] && grep -Eiq "^[[:space:]]*(export[[:space:]]+)?$1[[:space:]]*=[[:space:]]*[^[:space:]#]" "$env_file"; }
add_secret() {  # name, openssl rand byte count
  if [ -z "${!1:-}" ] && ! dotenv_has "$1"; then
    (umask 077 && printf '%s=%s\n' "$1" "$(openssl rand -base64 "$2")" >> "$env_file")
    echo "run: generated $1 in $(pwd)/$env_file" >&2
  fi
}
add_secret ZUB_JWT_SECRET 48
add_secret ZUB_ENCRYPTION_KEY 32
# The operator issues the real admin-service key; a random one lets the console start locally,
# where configuration uploads then fail cleanly at the operator instead of at start-up.
add_secret ZUB_VUMO_API_AUTH_KEY 32

# The database's directory is not created by the console itself.
storage=${ZUB_STORAGE_PATH:-}
if [ -z "$storage" ] && [ -f "$env_file" ]; then
  storage=$(sed -nE 's/^[[:space:]]*(export[[:space:]]+)?ZUB_STORAGE_PATH[[:space:]]*=[[:space:]]*"?([^"#]*)"?.*/\2/Ip' "$env_file" | tail -1 | sed 's/[[:space:]]*$//')
fi
# Owner-only, like .env: the directory holds the database and the network store.
(umask 077 && mkdir -p "${storage:-./storage}")

exec "$build_dir/backend/cmd/api/vumo_console" "$@"
