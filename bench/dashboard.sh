#!/usr/bin/env bash
# Dashboard endpoints of the real server over HTTP vs the same statements run directly, on a
# generated month of telemetry; private MariaDB and Redis on loopback, all stopped on exit.
#
#   bench/dashboard.sh [ROUNDS] [EVENTS]   (default 5 rounds, 1000000 events over 30 days;
#                                          DEVICES=50000, BUILD_DIR=build)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/services.sh
source scripts/lib/services.sh
ROUNDS=${1:-5}
EVENTS=${2:-1000000}
DEVICES=${DEVICES:-50000}
BUILD_DIR=${BUILD_DIR:-build}
WORK=$(mktemp -d /tmp/dashboard-bench.XXXXXX)
SRV_PID=
cleanup() {
  local status=$?
  if [[ $status -ne 0 && -f $WORK/server.log ]]; then echo "server log (tail):" >&2; tail -20 "$WORK/server.log" >&2; fi
  if [[ -n $SRV_PID ]]; then kill "$SRV_PID" 2>/dev/null || true; wait "$SRV_PID" 2>/dev/null || true; fi
  mysql_stop "$WORK/mysql"
  redis_stop "$WORK/redis"
  rm -rf "$WORK"
}
trap cleanup EXIT
wait_for() { for _ in $(seq 1 100); do if "$@" >/dev/null 2>&1; then return 0; fi; sleep 0.2; done; echo "timed out: $*" >&2; return 1; }
stamp() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(stamp)" 'BEGIN {printf "%.1f s", b - a}'; }

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j2 --target server bench_dashboard >/dev/null
BENCH="$BUILD_DIR/bench/bench_dashboard"

# A buffer pool that holds the whole data set (about 1.5 GB at 5M events), as a dashboard
# database of this size would be given; one fsync per second during the load. Temporary tables
# (the grouped JSON reports spill to disk) in the instance's own directory: files under the shared
# /tmp may be swept away by others mid-statement.
MY_PORT=$(svc_free_port)
mkdir -p "$WORK/mysql/tmp"
mysql_write_conf "$WORK/mysql" "$MY_PORT" innodb_buffer_pool_size=4G innodb_log_file_size=1G \
  innodb_flush_log_at_trx_commit=2 local_infile=1 "tmpdir=$WORK/mysql/tmp"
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

# The server's own migration creates the tables; the load then fills them in id order.
"$BENCH" migrate 127.0.0.1 "$MY_PORT" bench "$DB_PASS" bench_game
T0=$(stamp)
"$BENCH" generate "$WORK" "$EVENTS" "$DEVICES"
echo "generated in $(since "$T0")"
T0=$(stamp)
load() {  # TABLE COLUMNS
  mariadb --defaults-file="$WORK/mysql/my.cnf" --local-infile=1 bench_game -e "
SET unique_checks = 0;
LOAD DATA LOCAL INFILE '$WORK/$1.tsv' INTO TABLE $1 CHARACTER SET utf8mb4 FIELDS TERMINATED BY '\t' ($2);"
  rm -f "$WORK/$1.tsv"
}
load devices "device_id, first_seen, last_seen, app_version, platform"
load daily_active "device_id, date"
load daily_stats "date, new_devices, events, dau"
load events "device_id, session_id, app_version, platform, name, props, client_ts, received_at"
mysql_sql "$WORK/mysql" "ANALYZE TABLE bench_game.events, bench_game.devices, bench_game.daily_active" >/dev/null
echo "loaded in $(since "$T0"): $(mysql_sql "$WORK/mysql" "SELECT CONCAT(table_name, ' ~', table_rows, ' rows (estimate) ~', ROUND((data_length + index_length) / 1048576), ' MB') FROM information_schema.tables WHERE table_schema = 'bench_game' AND table_name IN ('events', 'devices', 'daily_active', 'daily_stats')" | paste -sd ';' -)"

HTTP_PORT=$(svc_free_port)
ADMIN_PHONE=13900000000
ADMIN_PASS="Bench$(svc_random_secret 12)7"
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
init_admin: {name: bench, phone: "$ADMIN_PHONE", password: "$ADMIN_PASS"}
ingest:
  app_key: "$(svc_random_secret 32)"
  upload_dir: $WORK/uploads
YAML
"$BUILD_DIR/bin/server" -config "$WORK/config.yaml" >"$WORK/server.log" 2>&1 &
SRV_PID=$!
wait_for curl -sf "http://127.0.0.1:$HTTP_PORT/health"

echo "machine: $(nproc) cores shared with other work; every figure is skewed by it"
"$BENCH" run 127.0.0.1 "$MY_PORT" bench "$DB_PASS" bench_game "127.0.0.1:$RD_PORT" "$HTTP_PORT" \
  "$ADMIN_PHONE" "$ADMIN_PASS" "$ROUNDS"
