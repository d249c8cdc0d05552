#!/usr/bin/env bash
# The console's database-bound requests against a plain Go net/http + SQLite server doing the
# same work on a copy of the same database, both at synchronous=FULL: requests/s and p50/p99
# for GET /v1/users (200 users), GET /v1/org and POST+DELETE /v1/users at 1, 32 and 256
# connections, runs interleaved, medians of RUNS (default 3). Servers run on the first half of
# the cores, wrk on the second half.
#   backend/bench/console_vs_go.sh [build dir]
# DURATION: seconds per run (default 5).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=$(realpath -m "${1:-$root/build}")
runs=${RUNS:-3}
duration=${DURATION:-5}

missing=()
for p in golang-go golang-github-mattn-go-sqlite3-dev wrk sqlite3 python3; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  # As the set-up installs: directly as root, through sudo otherwise.
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
cmake --build "$build_dir" --target vumo_console vumo_devnet >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  [ ${#pids[@]} -eq 0 ] || kill -9 "${pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
  # The servers' error lines, for a run that reports refusals.
  cat "$work/console/log" > "${TMPDIR:-/tmp}/console_vs_go.console.log" 2>/dev/null || true
  cat "$work/go/log" > "${TMPDIR:-/tmp}/console_vs_go.go.log" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# GOPATH mode with Debian's packaged driver: nothing is fetched.
(cd "$root/backend/bench/plain_go_server" &&
  GO111MODULE=off GOPATH=/usr/share/gocode GOCACHE="$work/gocache" go build -tags libsqlite3 -o "$work/plain_go_server" .)

cores=$(nproc)
half=$(( cores > 1 ? cores / 2 : 1 ))
server_cpus="0-$(( half - 1 ))"
load_cpus="$half-$(( cores - 1 ))"
[ "$cores" -gt 1 ] || load_cpus=0

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 600); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "bench: nothing listens on $1" >&2
  tail -n 20 "$work"/*/log >&2
  return 1
}

rpc=$(free_port); objects=$(free_port); relay=$(free_port); console_port=$(free_port); go_port=$(free_port)
mkdir -p "$work/devnet" "$work/console/storage" "$work/go"
"$build_dir/tools/devnet/vumo_devnet" --rpc-port "$rpc" --object-port "$objects" --relay-port "$relay" >"$work/devnet/log" 2>&1 &
pids+=($!)
wait_port "$relay"

secret=$(openssl rand -hex 24)
key=$(openssl rand -base64 32)
start_console() {
  (cd "$work/console" && ZUB_JWT_SECRET=$secret ZUB_ENCRYPTION_KEY=$key ZUB_VUMO_API_AUTH_KEY=bench \
    ZUB_SERVER_PORT=$console_port ZUB_VUMO_ENVIRONMENT=development LOG_LEVEL=warn \
    ZUB_VUMO_RPC_URL="http://127.0.0.1:$rpc/" ZUB_VUMO_OBJECT_STORE_URL="http://127.0.0.1:$objects/" \
    ZUB_VUMO_RELAY_URL="ws://127.0.0.1:$relay/" \
    exec taskset -c "$server_cpus" "$build_dir/backend/cmd/api/vumo_console" >"$work/console/log" 2>&1) &
  console_pid=$!
  pids+=("$console_pid")
  wait_port "$console_port"
}
token=$(python3 - "$secret" <<'PY'
import base64, hashlib, hmac, json, sys, time
b = lambda data: base64.urlsafe_b64encode(data).rstrip(b"=").decode()
now = int(time.time())
claims = {"aud": "a" * 66, "exp": now + 86400, "iat": now, "res": "b" * 66}
signing = b(b'{"alg":"HS256","typ":"JWT"}') + "." + b(json.dumps(claims, separators=(",", ":")).encode())
print(signing + "." + b(hmac.new(sys.argv[1].encode(), signing.encode(), hashlib.sha256).digest()))
PY
)

# The data: one organisation with two applications, 200 administrators added through the API.
start_console
db="$work/console/storage/app.db"
sqlite3 "$db" "INSERT INTO organisations (id, name, environment, status, created_at, updated_at) VALUES
  ('0f8fad5b-d9cb-469f-a165-70867728950e', 'Acme', 'sandbox', 'created', '2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00');
  INSERT INTO apps (id, name, organisation_id, status, environment, created_at, updated_at) VALUES
  ('1b4e28ba-2fa1-41d2-883f-0016d3cca427', 'mobile', '0f8fad5b-d9cb-469f-a165-70867728950e', 'created', 'sandbox', '2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00'),
  ('2c5f39cb-3fb2-42e3-994f-1127e4ddb538', 'web', '0f8fad5b-d9cb-469f-a165-70867728950e', 'created', 'production', '2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00');"
for i in $(seq 200); do
  curl -sf -o /dev/null -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -d "{\"email\":\"admin-$i@example.org\"}" "http://127.0.0.1:$console_port/v1/users"
done
sqlite3 "$db" ".backup '$work/go/app.db'"
# The plain server keeps SQLite's default rollback journal, as such a server would.
sqlite3 "$work/go/app.db" "PRAGMA journal_mode=DELETE" >/dev/null
(exec taskset -c "$server_cpus" "$work/plain_go_server" -listen "127.0.0.1:$go_port" -db "$work/go/app.db" \
  -key "$key" -secret "$secret" -synchronous FULL >"$work/go/log" 2>&1) &
pids+=($!)
wait_port "$go_port"

# One wrk run; prints "requests/s p50_ms p99_ms".
measure() {  # port mode path connections
  local threads=$(( $4 < 2 ? 1 : 2 ))
  WRK_TOKEN=$token WRK_MODE=$2 WRK_PATH=$3 taskset -c "$load_cpus" wrk -t"$threads" -c"$4" -d"${duration}s" \
    --latency -s "$root/backend/bench/console_vs_go.lua" "http://127.0.0.1:$1" 2>&1 | python3 -c '
import re, sys
text = sys.stdin.read()
def ms(value):
    number, unit = re.match(r"([\d.]+)(us|ms|s)", value).groups()
    return float(number) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
p50 = ms(re.search(r"^\s+50%\s+(\S+)", text, re.M).group(1))
p99 = ms(re.search(r"^\s+99%\s+(\S+)", text, re.M).group(1))
errors = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
for line in re.findall(r"^status \d+: \d+$", text, re.M):
    print(f"  port {sys.argv[1]}: {line}", file=sys.stderr)
print(f"{rps:.0f} {p50:.3f} {p99:.3f} {errors.group(1) if errors else 0}")' "$1"
}

printf '%-22s %5s | %10s %9s %9s | %10s %9s %9s | %6s\n' request conns "console/s" "p50 ms" "p99 ms" "go/s" "p50 ms" "p99 ms" ratio
for row in "read /v1/users GET-/v1/users" "read /v1/org GET-/v1/org" "write /v1/users POST+DELETE-/v1/users"; do
  set -- $row
  for connections in 1 32 256; do
    console_results=(); go_results=()
    for _ in $(seq "$runs"); do
      console_results+=("$(measure "$console_port" "$1" "$2" "$connections")")
      go_results+=("$(measure "$go_port" "$1" "$2" "$connections")")
    done
    python3 - "$3" "$connections" "${console_results[@]}" "${go_results[@]}" <<'PY'
import statistics, sys
name, connections, values = sys.argv[1], sys.argv[2], sys.argv[3:]
half = len(values) // 2
def medians(runs):
    rows = [list(map(float, run.split())) for run in runs]
    return [statistics.median(column) for column in zip(*rows)]
c, g = medians(values[:half]), medians(values[half:])
errors = f"  non-2xx: console {c[3]:.0f}, go {g[3]:.0f}" if c[3] or g[3] else ""
print(f"{name.replace('-', ' '):<22} {connections:>5} | {c[0]:>10.0f} {c[1]:>9.3f} {c[2]:>9.3f} | {g[0]:>10.0f} {g[1]:>9.3f} {g[2]:>9.3f} | {c[0]/g[0]:>5.2f}x{errors}")
PY
  done
done
