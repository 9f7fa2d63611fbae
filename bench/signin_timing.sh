#!/usr/bin/env bash
# Sign-in refusal times of the real server: a wrong password for an existing phone, an unknown
# phone and an account without a password, interleaved, medians compared. Private MariaDB and
# Redis on loopback, all stopped on exit.
#
#   bench/signin_timing.sh [ROUNDS=40]     (BUILD_DIR defaults to build)
set -euo pipefail
cd "$(dirname "$0")/.."
ROUNDS=${1:-40}
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j2 --target server >/dev/null
# shellcheck source=bench/real_server.sh
source bench/real_server.sh
# Every refusal must reach the password comparison: the throttle's limits are out of reach.
real_server_start "init_admin: {name: root, phone: \"13900000000\", password: \"Bench$(svc_random_secret 12)7\"}
login: {max_failures_per_phone: 1000000, max_failures_per_ip: 1000000}"
mysql_sql "$MY_DIR" "INSERT INTO bench_admin.admins (name, phone, password, role, status, created_at, updated_at)
  VALUES ('nopw', '13900000001', '', 2, 1, 0, 0)"

login() {  # PHONE -> "status seconds"
  curl -s -o /dev/null -w '%{http_code} %{time_total}\n' -H 'Content-Type: application/json' \
    -d "{\"phone\":\"$1\",\"password\":\"Wrong1pass\"}" "http://127.0.0.1:$HTTP_PORT/admin/api/auth/login"
}
declare -A PHONE=([wrong_password]=13900000000 [unknown_phone]=13911111111 [no_password]=13900000001)
for path in "${!PHONE[@]}"; do login "${PHONE[$path]}" >/dev/null; done  # first requests warm the pools
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
for _ in $(seq 1 "$ROUNDS"); do
  for path in wrong_password unknown_phone no_password; do login "${PHONE[$path]}" >>"$WORK/$path"; done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
for path in wrong_password unknown_phone no_password; do
  awk '{print $2 * 1000}' "$WORK/$path" | sort -n | awk -v path="$path" -v status="$(cut -d' ' -f1 "$WORK/$path" | sort -u | tr '\n' ' ')" \
    '{v[NR] = $1} END {printf "%-15s status %s median %.1f ms  p10 %.1f  p90 %.1f  (n=%d)\n", path, status, v[int((NR + 1) / 2)], v[int(NR * 0.1) + 1], v[int(NR * 0.9)], NR}'
done
