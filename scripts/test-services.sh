#!/usr/bin/env bash
# Throwaway MariaDB and Redis on free loopback ports for the test suites.
#   start DIR        start both under DIR; prints only `export` lines (TEST_MYSQL_*, TEST_REDIS_*)
#   stop DIR         stop both (safe to call when they are not running)
#   stop-redis DIR / start-redis DIR
#                    stop or restart Redis on the same port, for tests that need it to go away
#                    and come back
#   start-galera DIR / stop-galera DIR
#                    a three-node MariaDB Galera cluster under DIR/galera for the tests that need
#                    several nodes; prints TEST_GALERA_* (hosts as host:port,...; user; password)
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

# A base port whose 3 Galera nodes' four ports each are all free.
galera_free_base() {
  local base p ok
  for _ in $(seq 1 50); do
    base=$((20000 + RANDOM % 12000))
    ok=1
    for p in $(seq "$base" $((base + 40))); do svc_port_unused "$p" || { ok=0; break; }; done
    ((ok)) && { echo "$base"; return 0; }
  done
  return 1
}

start_galera_fresh() {
  local n
  rm -rf "$CLUSTER_DIR"
  mkdir -p "$CLUSTER_DIR"
  CLUSTER_BASE_PORT=$(galera_free_base) || return 1
  echo "$CLUSTER_BASE_PORT" >"$CLUSTER_DIR/base_port"
  for n in $(seq 1 "$CLUSTER_NODES"); do galera_write_conf "$n"; done
  mysql_install "$(galera_dir 1)" >/dev/null
  chown -R mysql:mysql "$(galera_dir 1)"
  galera_start 1 --wsrep-new-cluster || return 1
  for n in $(seq 2 "$CLUSTER_NODES"); do galera_start "$n" || return 1; done
}

case $cmd in
  start-galera)
    # shellcheck source=lib/cluster.sh
    source "$HERE/lib/cluster.sh"
    CLUSTER_DIR=$dir/galera
    # The nodes run as mysql and must pass through DIR (mktemp -d makes it 700).
    chmod o+x "$dir"
    start_galera_fresh || { svc_log "could not start the Galera cluster"; exit 1; }
    password=$(svc_random_secret 20)
    galera_sql 1 "CREATE USER 'tester'@'127.0.0.1' IDENTIFIED BY '$password';
      GRANT ALL PRIVILEGES ON *.* TO 'tester'@'127.0.0.1' WITH GRANT OPTION;"
    hosts=""
    for n in $(seq 1 "$CLUSTER_NODES"); do hosts+="${hosts:+,}127.0.0.1:$(cl_mysql_port "$n")"; done
    cat <<EOF
export TEST_GALERA_DIR='$CLUSTER_DIR'
export TEST_GALERA_HOSTS='$hosts'
export TEST_GALERA_USER='tester'
export TEST_GALERA_PASSWORD='$password'
EOF
    ;;
  stop-galera)
    # shellcheck source=lib/cluster.sh
    source "$HERE/lib/cluster.sh"
    CLUSTER_DIR=$dir/galera
    if [[ -f $CLUSTER_DIR/base_port ]]; then
      CLUSTER_BASE_PORT=$(cat "$CLUSTER_DIR/base_port")
      for n in $(seq 1 "$CLUSTER_NODES"); do galera_stop "$n"; done
    fi
    ;;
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
