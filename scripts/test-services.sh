#!/usr/bin/env bash
# Throwaway MariaDB and Redis on free loopback ports for the test suites.
#   start DIR        start both under DIR; prints only `export` lines (TEST_MYSQL_*, TEST_REDIS_*)
#   stop DIR         stop both (safe to call when they are not running)
#   stop-redis DIR / start-redis DIR
#                    stop or restart Redis on the same port, for tests that need it to go away
#                    and come back
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib/services.sh
source "$HERE/lib/services.sh"

cmd=${1:-}
dir=${2:-}
[[ -n $cmd && -n $dir ]] || { echo "usage: $0 start|stop|start-redis|stop-redis DIR" >&2; exit 2; }
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
mdir=$dir/mysql
rdir=$dir/redis

start_mysql_fresh() {
  local port
  for _ in 1 2 3; do
    port=$(svc_free_port)
    rm -rf "$mdir"
    mysql_write_conf "$mdir" "$port" \
      "innodb_flush_log_at_trx_commit=2" "performance_schema=OFF" "innodb_log_file_size=16M" \
      "max_connections=500"
    mysql_install "$mdir" || return 1
    if mysql_start "$mdir"; then
      echo "$port" >"$mdir/port"
      return 0
    fi
  done
  return 1
}

start_redis_fresh() {
  local port
  for _ in 1 2 3; do
    port=$(svc_free_port)
    rm -rf "$rdir"
    redis_write_conf "$rdir" "$port" "" 'save ""' "appendonly no"
    if redis_start "$rdir"; then
      echo "$port" >"$rdir/port"
      return 0
    fi
  done
  return 1
}

case $cmd in
  start)
    start_mysql_fresh || { svc_log "could not start MariaDB"; exit 1; }
    start_redis_fresh || { svc_log "could not start Redis"; mysql_stop "$mdir"; exit 1; }
    password=$(svc_random_secret 20)
    mysql_sql "$mdir" "CREATE USER 'tester'@'127.0.0.1' IDENTIFIED BY '$password';
      GRANT ALL PRIVILEGES ON *.* TO 'tester'@'127.0.0.1' WITH GRANT OPTION;"
    cat <<EOF
export TEST_SERVICES_DIR='$dir'
export TEST_MYSQL_HOST='127.0.0.1'
export TEST_MYSQL_PORT='$(cat "$mdir/port")'
export TEST_MYSQL_USER='tester'
export TEST_MYSQL_PASSWORD='$password'
export TEST_REDIS_ADDR='127.0.0.1:$(cat "$rdir/port")'
EOF
    ;;
  stop)
    redis_stop "$rdir"
    mysql_stop "$mdir"
    ;;
  stop-redis) redis_stop "$rdir" ;;
  start-redis) redis_start "$rdir" ;;
  *)
    echo "unknown command: $cmd" >&2
    exit 2
    ;;
esac
