#!/usr/bin/env bash
# Builds the console and starts it in the current directory. Unless told otherwise it runs in
# "development" against the local network (the devnet on its fixed loopback ports, started here
# and stopped with the console), serving on port 8081 since the devnet's rpc takes 8080.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${VUMO_BUILD_DIR:-"$root/build"}
bash "$root/scripts/setup.sh" "$build_dir"
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" -j "$(nproc)" --target vumo_console vumo_devnet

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

# A setting as the console sees it: the environment first, then .env.
setting() {
  local value=${!1:-}
  if [ -z "$value" ] && [ -f "$env_file" ]; then
    value=$(sed -nE "s/^[[:space:]]*(export[[:space:]]+)?$1[[:space:]]*=[[:space:]]*\"?([^\"#]*)\"?.*/\2/Ip" "$env_file" | tail -1 | sed 's/[[:space:]]*$//')
  fi
  printf '%s' "$value"
}

# The database's directory is not created by the console itself.
storage=$(setting ZUB_STORAGE_PATH)
# Owner-only, like .env: the directory holds the database and the network store.
(umask 077 && mkdir -p "${storage:-./storage}")

environment=$(setting ZUB_VUMO_ENVIRONMENT)
if [ -z "$environment" ]; then
  environment=development
  export ZUB_VUMO_ENVIRONMENT=development
fi
devnet=
case "$environment" in
  test|develop|development)
    # Local network URLs of one's own mean a network of one's own: no devnet then.
    if [ -z "$(setting ZUB_VUMO_RPC_URL)$(setting ZUB_VUMO_OBJECT_STORE_URL)$(setting ZUB_VUMO_RELAY_URL)" ]; then
      [ -n "$(setting ZUB_SERVER_PORT)" ] || export ZUB_SERVER_PORT=8081
      "$build_dir/tools/devnet/vumo_devnet" &
      devnet=$!
    fi
    ;;
esac

if [ -z "$devnet" ]; then
  exec "$build_dir/backend/cmd/api/vumo_console" "$@"
fi
# The console in the background, so that a signal to this script stops both.
"$build_dir/backend/cmd/api/vumo_console" "$@" &
console=$!
trap 'kill "$console" "$devnet" 2>/dev/null || true; wait 2>/dev/null || true' EXIT
trap 'exit 143' INT TERM
wait "$console"
