#!/usr/bin/env bash
# Demo seeding/purging and the feedback keyword list through the handlers vs the same statements
# run directly; private MariaDB and Redis on loopback, stopped on exit.
#
#   bench/review_demo.sh [ROUNDS] [ROWS]   (default 5 rounds, 100000 feedback rows; BUILD_DIR=build)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/services.sh
source scripts/lib/services.sh
ROUNDS=${1:-5}
ROWS=${2:-100000}
BUILD_DIR=${BUILD_DIR:-build}
WORK=$(mktemp -d /tmp/review-demo-bench.XXXXXX)
cleanup() {
  mysql_stop "$WORK/mysql"
  redis_stop "$WORK/redis"
  rm -rf "$WORK"
}
trap cleanup EXIT

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j2 --target bench_review_demo >/dev/null

# Shipped durability (one fsync per commit); a buffer pool that holds the feedback table.
MY_PORT=$(svc_free_port)
mysql_write_conf "$WORK/mysql" "$MY_PORT" innodb_buffer_pool_size=1G
mysql_install "$WORK/mysql"
mysql_start "$WORK/mysql"
DB_PASS=$(svc_random_secret 24)
mysql_sql "$WORK/mysql" "
CREATE DATABASE bench_game CHARACTER SET utf8mb4;
CREATE USER 'bench'@'127.0.0.1' IDENTIFIED BY '$DB_PASS';
GRANT ALL ON bench_game.* TO 'bench'@'127.0.0.1';"

RD_PORT=$(svc_free_port)
redis_write_conf "$WORK/redis" "$RD_PORT" "" 'save ""' "appendonly no"
redis_start "$WORK/redis"

"$BUILD_DIR/bench/bench_review_demo" 127.0.0.1 "$MY_PORT" bench "$DB_PASS" bench_game \
  "127.0.0.1:$RD_PORT" "$ROUNDS" "$ROWS"
