#!/usr/bin/env bash
# Demo seeding and purging through the handlers on a game database of many events, then the
# dirty-days job and the dashboards around it; private MariaDB and Redis on loopback, stopped on exit.
#
#   bench/demo_scale.sh [EVENTS] [DAYS] [ROUNDS]   (default 15000000 events over 90 days, 5 rounds;
#                                                  BUFFER_POOL=4G, BUILD_DIR=build; DATA=DIR keeps
#                                                  the MariaDB data there, so that a second run
#                                                  skips the generation)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/services.sh
source scripts/lib/services.sh
EVENTS=${1:-15000000}
DAYS=${2:-90}
ROUNDS=${3:-5}
BUILD_DIR=${BUILD_DIR:-build}
if [[ -n ${DATA:-} ]]; then
  mkdir -p "$DATA"
  WORK=$(cd "$DATA" && pwd)
else
  WORK=$(mktemp -d /tmp/demo-scale-bench.XXXXXX)
fi
cleanup() {
  mysql_stop "$WORK/mysql"
  redis_stop "$WORK/redis"
  if [[ -z ${DATA:-} ]]; then rm -rf "$WORK"; fi
}
trap cleanup EXIT

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j2 --target bench_demo_scale >/dev/null

# Shipped durability (one fsync per commit); a buffer pool for most of the events.
MY_PORT=$(svc_free_port)
mysql_write_conf "$WORK/mysql" "$MY_PORT" innodb_buffer_pool_size=${BUFFER_POOL:-4G} innodb_log_file_size=1G
if ! mysql_initialised "$WORK/mysql"; then
  mysql_install "$WORK/mysql"
  mysql_start "$WORK/mysql"
  svc_random_secret 24 >"$WORK/db_pass"
  mysql_sql "$WORK/mysql" "
CREATE DATABASE bench_game CHARACTER SET utf8mb4;
CREATE USER 'bench'@'127.0.0.1' IDENTIFIED BY '$(cat "$WORK/db_pass")';
GRANT ALL ON bench_game.* TO 'bench'@'127.0.0.1';"
else
  mysql_start "$WORK/mysql"
fi

RD_PORT=$(svc_free_port)
redis_write_conf "$WORK/redis" "$RD_PORT" "" 'save ""' "appendonly no"
redis_start "$WORK/redis"

echo "machine: $(nproc) cores shared with other work"
"$BUILD_DIR/bench/bench_demo_scale" 127.0.0.1 "$MY_PORT" bench "$(cat "$WORK/db_pass")" bench_game \
  "127.0.0.1:$RD_PORT" "$EVENTS" "$DAYS" "$ROUNDS"
