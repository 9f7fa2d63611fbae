#!/usr/bin/env bash
# What error replies cost the real server: its memory before and after 1,000 failing event posts
# spread over every worker, and the latency of a failing post against a stored one. Private
# MariaDB and Redis on loopback, all stopped on exit.
#
#   bench/error_replies.sh [REQUESTS=1000] [CLIENTS=32]     (BUILD_DIR defaults to build)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/services.sh
source scripts/lib/services.sh
REQUESTS=${1:-1000}
CLIENTS=${2:-32}
BUILD_DIR=${BUILD_DIR:-build}
WORK=$(mktemp -d /tmp/error-bench.XXXXXX)
SRV_PID=
cleanup() {
  if [[ -n $SRV_PID ]]; then kill "$SRV_PID" 2>/dev/null || true; wait "$SRV_PID" 2>/dev/null || true; fi
  mysql_stop "$WORK/mysql"
  redis_stop "$WORK/redis"
  rm -rf "$WORK"
}
trap cleanup EXIT

wait_for() { for _ in $(seq 1 100); do if "$@" >/dev/null 2>&1; then return 0; fi; sleep 0.2; done; echo "timed out: $*" >&2; return 1; }
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$SRV_PID/status"; }
threads() { awk '/Threads/ {print $2}' "/proc/$SRV_PID/status"; }

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j2 --target server bench_error_replies >/dev/null
LOAD="$BUILD_DIR/bench/bench_error_replies"

MY_PORT=$(svc_free_port)
mysql_write_conf "$WORK/mysql" "$MY_PORT" innodb_flush_log_at_trx_commit=2
mysql_install "$WORK/mysql"
mysql_start "$WORK/mysql"
DB_PASS=$(svc_random_secret 24)
mysql_sql "$WORK/mysql" "
CREATE DATABASE bench_admin CHARACTER SET utf8mb4;
CREATE DATABASE bench_game CHARACTER SET utf8mb4;
CREATE USER 'bench'@'127.0.0.1' IDENTIFIED BY '$DB_PASS';
GRANT ALL ON bench_admin.* TO 'bench'@'127.0.0.1';
GRANT ALL ON bench_game.* TO 'bench'@'127.0.0.1';"
RD_PORT=$(svc_free_port)
redis_write_conf "$WORK/redis" "$RD_PORT" "" 'save ""' "appendonly no"
redis_start "$WORK/redis"

HTTP_PORT=$(svc_free_port)
APP_KEY=$(svc_random_secret 32)
cat >"$WORK/config.yaml" <<YAML
server:
  port: $HTTP_PORT
  log_level: info
  timezone: Asia/Shanghai
  trusted_proxies: ["127.0.0.1"]
admin_db: {host: 127.0.0.1, port: $MY_PORT, database: bench_admin, username: bench, password: "$DB_PASS"}
game_db: {host: 127.0.0.1, port: $MY_PORT, database: bench_game, username: bench, password: "$DB_PASS"}
redis: {addr: "127.0.0.1:$RD_PORT"}
jwt: {secret: "$(svc_random_secret 48)", expire_hours: 24}
ingest:
  app_key: "$APP_KEY"
  upload_dir: $WORK/uploads
  events_per_min: 1000000000
YAML
"$BUILD_DIR/bin/server" -config "$WORK/config.yaml" >"$WORK/server.log" 2>&1 &
SRV_PID=$!
wait_for curl -sf "http://127.0.0.1:$HTTP_PORT/health"

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "server RSS when it first answers: $(rss_kb) kB"
sleep 3
R0=$(rss_kb)
echo "server RSS 3 s later: $R0 kB ($(threads) threads)"
FIRST=$("$LOAD" 127.0.0.1 "$HTTP_PORT" "$APP_KEY" fail 1 1)
echo "first failing post: $FIRST"
echo "server RSS after it: $(rss_kb) kB"

echo "== one client, back to back: stored posts, then failing posts (latency)"
OK=$("$LOAD" 127.0.0.1 "$HTTP_PORT" "$APP_KEY" ok 1 300)
echo "$OK"
FAIL=$("$LOAD" 127.0.0.1 "$HTTP_PORT" "$APP_KEY" fail 1 300)
echo "$FAIL"

echo "== $REQUESTS failing posts from $CLIENTS clients, twice (memory)"
R1=$(rss_kb)
"$LOAD" 127.0.0.1 "$HTTP_PORT" "$APP_KEY" fail "$CLIENTS" "$REQUESTS"
R2=$(rss_kb)
echo "server RSS: $R1 -> $R2 kB"
"$LOAD" 127.0.0.1 "$HTTP_PORT" "$APP_KEY" fail "$CLIENTS" "$REQUESTS"
R3=$(rss_kb)
echo "server RSS: $R2 -> $R3 kB"
echo "error entries logged: $(grep -c $'\tERROR\t' "$WORK/server.log")"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }
echo "== summary"
awk -v r0="$R0" -v r2="$R2" -v r3="$R3" -v ok="$(echo "$OK" | field p50_ms)" \
    -v fail="$(echo "$FAIL" | field p50_ms)" -v n="$REQUESTS" 'BEGIN {
  printf "growth over the first %d failing posts after start-up: %.1f MB, over the next %d: %.1f MB (goal < 10)\n", n, (r2 - r0) / 1024, n, (r3 - r2) / 1024;
  printf "median latency: stored %.2f ms, failing %.2f ms, difference %.2f ms (goal: a few ms)\n", ok, fail, fail - ok }'
