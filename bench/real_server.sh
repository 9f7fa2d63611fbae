# Sourced by the benches that run the real server: private MariaDB and Redis on loopback, the
# server on a free port, all stopped on exit.
#   real_server_start EXTRA_YAML   sets WORK, MY_DIR, SRV_PID, HTTP_PORT, APP_KEY
# SERVER runs another executable than $BUILD_DIR/bin/server (an earlier build, for a before/after).
# shellcheck source=scripts/lib/services.sh
source scripts/lib/services.sh
BUILD_DIR=${BUILD_DIR:-build}
WORK=$(mktemp -d /tmp/real-server-bench.XXXXXX)
MY_DIR=$WORK/mysql
SRV_PID=
real_server_cleanup() {
  if [[ -n $SRV_PID ]]; then kill "$SRV_PID" 2>/dev/null || true; wait "$SRV_PID" 2>/dev/null || true; fi
  mysql_stop "$MY_DIR"
  redis_stop "$WORK/redis"
  rm -rf "$WORK"
}
trap real_server_cleanup EXIT

wait_for() { for _ in $(seq 1 100); do if "$@" >/dev/null 2>&1; then return 0; fi; sleep 0.2; done; echo "timed out: $*" >&2; return 1; }
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$SRV_PID/status"; }

real_server_start() {
  local extra=$1
  local my_port rd_port db_pass
  my_port=$(svc_free_port)
  mysql_write_conf "$MY_DIR" "$my_port" innodb_flush_log_at_trx_commit=2
  mysql_install "$MY_DIR"
  mysql_start "$MY_DIR"
  db_pass=$(svc_random_secret 24)
  mysql_sql "$MY_DIR" "
CREATE DATABASE bench_admin CHARACTER SET utf8mb4;
CREATE DATABASE bench_game CHARACTER SET utf8mb4;
CREATE USER 'bench'@'127.0.0.1' IDENTIFIED BY '$db_pass';
GRANT ALL ON bench_admin.* TO 'bench'@'127.0.0.1';
GRANT ALL ON bench_game.* TO 'bench'@'127.0.0.1';"
  rd_port=$(svc_free_port)
  redis_write_conf "$WORK/redis" "$rd_port" "" 'save ""' "appendonly no"
  redis_start "$WORK/redis"

  HTTP_PORT=$(svc_free_port)
  APP_KEY=$(svc_random_secret 32)
  cat >"$WORK/config.yaml" <<YAML
server:
  port: $HTTP_PORT
  log_level: info
  timezone: Asia/Shanghai
  trusted_proxies: ["127.0.0.1"]
admin_db: {host: 127.0.0.1, port: $my_port, database: bench_admin, username: bench, password: "$db_pass"}
game_db: {host: 127.0.0.1, port: $my_port, database: bench_game, username: bench, password: "$db_pass"}
redis: {addr: "127.0.0.1:$rd_port"}
jwt: {secret: "$(svc_random_secret 48)", expire_hours: 24}
ingest:
  app_key: "$APP_KEY"
  upload_dir: $WORK/uploads
  events_per_min: 1000000000
$extra
YAML
  "${SERVER:-$BUILD_DIR/bin/server}" -config "$WORK/config.yaml" >"$WORK/server.log" 2>&1 &
  SRV_PID=$!
  wait_for curl -sf "http://127.0.0.1:$HTTP_PORT/health"
}
