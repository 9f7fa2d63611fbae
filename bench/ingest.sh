#!/usr/bin/env bash
# Ingest throughput bench: event batches through the server vs the same rows inserted directly,
# heartbeats, and the server's peak memory; private MariaDB and Redis on loopback, all stopped on exit.
#
#   bench/ingest.sh [SECONDS] [ROUNDS]   (default 20 s per run, 3 rounds of (a) then (b);
#                                         BUILD_DIR defaults to build, WORKERS to 16)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/services.sh
source scripts/lib/services.sh
SECONDS_PER_RUN=${1:-20}
ROUNDS=${2:-3}
BUILD_DIR=${BUILD_DIR:-build}
WORK=$(mktemp -d /tmp/ingest-bench.XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  mysql_stop "$WORK/mysql"
  redis_stop "$WORK/redis"
  rm -rf "$WORK"
}
trap cleanup EXIT

wait_for() { for _ in $(seq 1 100); do if "$@" >/dev/null 2>&1; then return 0; fi; sleep 0.2; done; echo "timed out: $*" >&2; return 1; }
cpu_s() { awk '{printf "%.2f", ($14 + $15) / 100}' "/proc/$1/stat"; }
hwm_kb() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }
reset_hwm() { echo 5 > "/proc/$1/clear_refs"; }

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j2 --target bench_ingest_server bench_ingest_load >/dev/null
LOAD="$BUILD_DIR/bench/bench_ingest_load"

# MariaDB: one fsync per commit as shipped; a buffer pool that holds what the runs insert, so that
# page flushing does not decide the tail latencies. Data on the temp dir.
MY_PORT=$(svc_free_port)
mysql_write_conf "$WORK/mysql" "$MY_PORT" innodb_buffer_pool_size=3G innodb_log_file_size=1G \
  max_connections=400
mysql_install "$WORK/mysql"
mysql_start "$WORK/mysql"
MY_PID=$(cat "$WORK/mysql/mysqld.pid")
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
  log_level: error
  timezone: Asia/Shanghai
  trusted_proxies: ["127.0.0.1"]
admin_db: {host: 127.0.0.1, port: $MY_PORT, database: bench_admin, username: bench, password: "$DB_PASS", max_open_conns: 20, max_idle_conns: 20}
game_db: {host: 127.0.0.1, port: $MY_PORT, database: bench_game, username: bench, password: "$DB_PASS", max_open_conns: 32, max_idle_conns: 32}
redis: {addr: "127.0.0.1:$RD_PORT", pool_size: 64}
jwt: {secret: "$(svc_random_secret 48)", expire_hours: 24}
init_admin: {name: bench, phone: "13900000000", password: "$(svc_random_secret 24)"}
ingest:
  app_key: "$APP_KEY"
  upload_dir: $WORK/uploads
  events_per_min: 1000000000
  heartbeat_per_min: 1000000000
  feedback_per_10min: 5
YAML
"$BUILD_DIR/bench/bench_ingest_server" "$WORK/config.yaml" "${WORKERS:-16}" >"$WORK/server.log" 2>&1 &
PIDS+=($!)
SRV_PID=$!
wait_for curl -sf "http://127.0.0.1:$HTTP_PORT/health"

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores (other work on the machine skews every figure)"
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }
delta() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", b - a}'; }
# (a) and (b) alternate, so that load from outside the bench falls on both alike.
A_SUM=0; B_SUM=0; A_RPS_SUM=0
reset_hwm "$SRV_PID"
for round in $(seq 1 "$ROUNDS"); do
  echo "== round $round (a): 100-event batches over HTTP, 16 clients, ${SECONDS_PER_RUN}s"
  S0=$(cpu_s "$SRV_PID"); M0=$(cpu_s "$MY_PID")
  A=$("$LOAD" http-events 127.0.0.1 "$HTTP_PORT" "$APP_KEY" 16 "$SECONDS_PER_RUN" | grep '^mode=')
  echo "$A"
  echo "cpu seconds: server $(delta "$S0" "$(cpu_s "$SRV_PID")"), mariadbd $(delta "$M0" "$(cpu_s "$MY_PID")")"
  echo "== round $round (b): the same rows inserted directly, 100-row statements, 16 connections, ${SECONDS_PER_RUN}s"
  M0=$(cpu_s "$MY_PID")
  B=$("$LOAD" direct 127.0.0.1 "$MY_PORT" bench "$DB_PASS" bench_game 16 "$SECONDS_PER_RUN" | grep '^mode=')
  echo "$B"
  echo "cpu seconds: mariadbd $(delta "$M0" "$(cpu_s "$MY_PID")")"
  A_SUM=$(awk -v s="$A_SUM" -v x="$(echo "$A" | field events_per_s)" 'BEGIN {print s + x}')
  B_SUM=$(awk -v s="$B_SUM" -v x="$(echo "$B" | field events_per_s)" 'BEGIN {print s + x}')
  A_RPS_SUM=$(awk -v s="$A_RPS_SUM" -v x="$(echo "$A" | field req_per_s)" 'BEGIN {print s + x}')
done
echo "server VmHWM over the (a) runs: $(hwm_kb "$SRV_PID") kB"

A_EPS=$(awk -v s="$A_SUM" -v n="$ROUNDS" 'BEGIN {printf "%.0f", s / n}')
B_EPS=$(awk -v s="$B_SUM" -v n="$ROUNDS" 'BEGIN {printf "%.0f", s / n}')
HALF=$(awk -v s="$A_RPS_SUM" -v n="$ROUNDS" 'BEGIN {printf "%.0f", s / n / 2}')
echo "== (a) at half of its peak: $HALF batches/s, 16 clients, ${SECONDS_PER_RUN}s"
H=$("$LOAD" http-events 127.0.0.1 "$HTTP_PORT" "$APP_KEY" 16 "$SECONDS_PER_RUN" "$HALF" | grep '^mode=')
echo "$H"

echo "== heartbeats, 64 clients, ${SECONDS_PER_RUN}s"
reset_hwm "$SRV_PID"
HB=$("$LOAD" http-heartbeat 127.0.0.1 "$HTTP_PORT" "$APP_KEY" 64 "$SECONDS_PER_RUN" | grep '^mode=')
echo "$HB"
echo "server VmHWM after heartbeats: $(hwm_kb "$SRV_PID") kB"

echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== summary"
awk -v a="$A_EPS" -v b="$B_EPS" -v p99="$(echo "$H" | field p99_ms)" 'BEGIN {
  printf "events/s (mean of the rounds): http %s, direct %s, ratio %.2f (goal >= 0.80)\n", a, b, a / b;
  printf "p99 at half peak: %s ms (goal < 50)\n", p99 }'
