#!/usr/bin/env bash
# Dashboard endpoints of the real server over HTTP vs the statements that define them run directly,
# on generated days of telemetry rolled up by the server's own daily job; private MariaDB and Redis
# on loopback, all stopped on exit.
#
#   bench/dashboard.sh [ROUNDS] [EVENTS] [DAYS]   (default 5 requests per endpoint, 1000000 events
#                                                 over 30 days; DEVICES=50000 per 30 days,
#                                                 LINE_BUDGET=120 s per endpoint, BUILD_DIR=build;
#                                                 ZONE=Asia/Shanghai the business zone,
#                                                 HOLD=FILE keeps the services up while FILE exists,
#                                                 their addresses in FILE, for looking into plans;
#                                                 DATA=DIR keeps the loaded database in DIR and
#                                                 reuses it when it is there (EVENTS, DAYS and
#                                                 DEVICES are then those it was made with);
#                                                 MODE=triage times only the device timeline and
#                                                 the error detail, ROUNDS times over 20 devices
#                                                 and the 20 most frequent errors)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/services.sh
source scripts/lib/services.sh
ROUNDS=${1:-5}
EVENTS=${2:-1000000}
DAYS=${3:-30}
DEVICES=${DEVICES:-$((50000 * DAYS / 30))}
LINE_BUDGET=${LINE_BUDGET:-120}
BUILD_DIR=${BUILD_DIR:-build}
# The business zone: where "today" starts. With everything received today, pick one where the day is
# well on, as a busy evening would be.
export ZONE=${ZONE:-Asia/Shanghai}
MODE=${MODE:-run}
if [[ -n ${DATA:-} ]]; then mkdir -p "$DATA" && WORK=$(cd "$DATA" && pwd); else WORK=$(mktemp -d /tmp/dashboard-bench.XXXXXX); fi
SRV_PID=
cleanup() {
  local status=$?
  if [[ $status -ne 0 && -f $WORK/server.log ]]; then echo "server log (tail):" >&2; tail -20 "$WORK/server.log" >&2; fi
  if [[ -n $SRV_PID ]]; then kill "$SRV_PID" 2>/dev/null || true; wait "$SRV_PID" 2>/dev/null || true; fi
  mysql_stop "$WORK/mysql"
  redis_stop "$WORK/redis"
  if [[ -z ${DATA:-} ]]; then rm -rf "$WORK"; else rm -rf "$WORK/redis" "$WORK/uploads"; fi
}
trap cleanup EXIT
wait_for() { for _ in $(seq 1 100); do if "$@" >/dev/null 2>&1; then return 0; fi; sleep 0.2; done; echo "timed out: $*" >&2; return 1; }
stamp() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(stamp)" 'BEGIN {printf "%.1f s", b - a}'; }

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j2 --target server bench_dashboard >/dev/null
BENCH="$BUILD_DIR/bench/bench_dashboard"

# A buffer pool that holds the whole data set (about 1.5 GB at 5M events, 4.5 GB at 15M), as a dashboard
# database of this size would be given; one fsync per second during the load. Temporary tables
# (the grouped JSON reports spill to disk) in the instance's own directory: files under the shared
# /tmp may be swept away by others mid-statement.
MY_PORT=$(svc_free_port)
mkdir -p "$WORK/mysql/tmp"
mysql_write_conf "$WORK/mysql" "$MY_PORT" innodb_buffer_pool_size=${BUFFER_POOL:-6G} innodb_log_file_size=1G \
  innodb_flush_log_at_trx_commit=2 local_infile=1 "tmpdir=$WORK/mysql/tmp"
REUSE=
if [[ -n ${DATA:-} && -f $WORK/loaded ]]; then REUSE=1; fi
[[ -n $REUSE ]] || mysql_install "$WORK/mysql"
mysql_start "$WORK/mysql"
if [[ -n $REUSE ]]; then
  DB_PASS=$(cat "$WORK/db_pass")
  echo "reusing the database loaded in $WORK ($(cat "$WORK/loaded"))"
else
DB_PASS=$(svc_random_secret 24)
echo "$DB_PASS" >"$WORK/db_pass"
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
# The secondary indexes of events go before the load and come back from the migration's second
# run, which adds what is missing: one sorted build each instead of 15 million insertions.
for idx in $(mysql_sql "$WORK/mysql" "SELECT DISTINCT index_name FROM information_schema.statistics WHERE table_schema = 'bench_game' AND table_name = 'events' AND index_name <> 'PRIMARY'"); do
  mysql_sql "$WORK/mysql" "ALTER TABLE bench_game.events DROP INDEX \`$idx\`"
done
T0=$(stamp)
"$BENCH" generate "$WORK" "$EVENTS" "$DAYS" "$DEVICES"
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
load events "device_id, session_id, app_version, platform, name, props, client_ts, received_at"
echo "loaded in $(since "$T0")"
T0=$(stamp)
"$BENCH" migrate 127.0.0.1 "$MY_PORT" bench "$DB_PASS" bench_game
mysql_sql "$WORK/mysql" "ANALYZE TABLE bench_game.events, bench_game.devices, bench_game.daily_active" >/dev/null
echo "indexes of events built by the migration in $(since "$T0")"
echo "$EVENTS events over $DAYS days, $DEVICES devices, loaded $(date -u +%FT%TZ)" >"$WORK/loaded"
fi
sizes() {  # every game table: rows, data and index bytes, bytes per row
  mysql_sql "$WORK/mysql" "SELECT table_name, table_rows, data_length, index_length FROM information_schema.tables WHERE table_schema = 'bench_game' AND data_length > 16384 ORDER BY table_name" |
    while read -r name rows data index; do
      exact=$(mysql_sql "$WORK/mysql" "SELECT COUNT(*) FROM bench_game.\`$name\`")
      awk -v n="$name" -v r="$exact" -v d="$data" -v i="$index" 'BEGIN {printf "  %-28s %10d rows  data %7.1f MB  indexes %7.1f MB  %6.1f bytes/row\n", n, r, d / 1048576, i / 1048576, r ? (d + i) / r : 0}'
    done
}
echo "after the load (information_schema, exact row counts):"
sizes

HTTP_PORT=$(svc_free_port)
ADMIN_PHONE=13900000000
# A kept database keeps its first admin, and so the password it was made with.
if [[ -f $WORK/admin_pass ]]; then ADMIN_PASS=$(cat "$WORK/admin_pass"); else ADMIN_PASS="Bench$(svc_random_secret 12)7"; fi
[[ -z ${DATA:-} ]] || echo "$ADMIN_PASS" >"$WORK/admin_pass"
cat >"$WORK/config.yaml" <<YAML
server:
  port: $HTTP_PORT
  log_level: info
  timezone: $ZONE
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
T0=$(stamp)
"$BUILD_DIR/bin/server" -config "$WORK/config.yaml" >"$WORK/server.log" 2>&1 &
SRV_PID=$!
wait_for curl -sf "http://127.0.0.1:$HTTP_PORT/health"

# The daily job runs at start and rolls up every past day; it is done when yesterday's row is
# there and the server's connections have been idle for 3 s in a row.
busy() { mysql_sql "$WORK/mysql" "SELECT COUNT(*) FROM information_schema.processlist WHERE user = 'bench' AND command <> 'Sleep'"; }
quiet=0
while ((quiet < 3)); do
  sleep 1
  if [[ $(mysql_sql "$WORK/mysql" "SELECT COUNT(*) FROM bench_game.daily_stats") -ge $((DAYS - 1)) && $(busy) -eq 0 ]]; then
    quiet=$((quiet + 1))
  else
    quiet=0
  fi
done
echo "roll-up of $((DAYS - 1)) past days by the server's daily job: $(awk -v a="$T0" -v b="$(stamp)" 'BEGIN {printf "%.0f s", b - a - 3}') after start (3 s of idle check taken off; $(grep -c 'rolled up' "$WORK/server.log") roll-up log lines)"
mysql_sql "$WORK/mysql" "SELECT date, new_devices, events, dau FROM bench_game.daily_stats ORDER BY date" >"$WORK/daily_stats.tsv"
# A kept database made on another day has more days rolled up than it was generated with.
if [[ -z $REUSE ]] && ! diff "$WORK/daily_stats.expected.tsv" "$WORK/daily_stats.tsv" >&2; then echo "daily_stats differs from the generated figures" >&2; exit 1; fi
echo "after the roll-up:"
sizes

echo "machine: $(nproc) cores shared with other work; every figure is skewed by it"
if [[ $MODE == triage ]]; then
  "$BENCH" triage 127.0.0.1 "$MY_PORT" bench "$DB_PASS" bench_game "$HTTP_PORT" "$ADMIN_PHONE" "$ADMIN_PASS" "$ROUNDS"
else
"$BENCH" run 127.0.0.1 "$MY_PORT" bench "$DB_PASS" bench_game "127.0.0.1:$RD_PORT" "$HTTP_PORT" \
  "$ADMIN_PHONE" "$ADMIN_PASS" "$ROUNDS" "$DAYS" "$LINE_BUDGET"
fi
if [[ -n ${HOLD:-} ]]; then
  printf 'MY_CNF=%s\nHTTP_PORT=%s\nADMIN_PHONE=%s\nADMIN_PASS=%s\nRD_PORT=%s\n' "$WORK/mysql/my.cnf" "$HTTP_PORT" \
    "$ADMIN_PHONE" "$ADMIN_PASS" "$RD_PORT" >"$HOLD"
  echo "holding until $HOLD is removed"
  while [[ -f $HOLD ]]; do sleep 5; done
fi
