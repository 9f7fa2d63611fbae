#!/usr/bin/env bash
# `make cluster` / `make cluster-stop`: three server instances behind HAProxy on a three-node
# MariaDB Galera cluster and a Redis primary with a replica and three Sentinels, all on loopback
# with their data under .local/cluster/ (kept between runs; CLUSTER_DIR chooses another directory).
#   start   start everything, print the console address and credentials, serve until INT/TERM,
#           then stop everything in order
#   stop    stop a cluster left running (through the running `start` when there is one)
# Ports: CLUSTER_PORT (HAProxy, default 8090) and CLUSTER_BASE_PORT (default 24300; the nodes use
# the next 70), recorded in .local/cluster/cluster.env at the first start. CLUSTER_DIR puts the
# whole cluster elsewhere (benches and fault checks run their own beside a user's).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
CLUSTER_DIR=${CLUSTER_DIR:-$ROOT/.local/cluster}
# shellcheck source=lib/cluster.sh
source "$HERE/lib/cluster.sh"
# shellcheck source=lib/config.sh
source "$HERE/lib/config.sh"
SERVER_BIN=$ROOT/${BUILD_DIR:-build}/bin/server
ENV_FILE=$CLUSTER_DIR/cluster.env
CREDENTIALS=$CLUSTER_DIR/credentials
MAIN_PIDFILE=$CLUSTER_DIR/cluster.pid
ADMIN_DATABASE=game_admin
GAME_DATABASE=game_data

load_env() {
  mkdir -p "$CLUSTER_DIR"
  if [[ -f $ENV_FILE ]]; then
    # shellcheck disable=SC1090
    source "$ENV_FILE"
  fi
  CLUSTER_PORT=${CLUSTER_PORT:-8090}
  CLUSTER_BASE_PORT=${CLUSTER_BASE_PORT:-24300}
  printf 'CLUSTER_PORT=%s\nCLUSTER_BASE_PORT=%s\n' "$CLUSTER_PORT" "$CLUSTER_BASE_PORT" >"$ENV_FILE"
  if [[ ! -f $CREDENTIALS ]]; then
    (
      umask 077
      {
        echo "CONSOLE_URL=http://127.0.0.1:$CLUSTER_PORT/"
        echo "INIT_ADMIN_PHONE=13800000000"
        echo "INIT_ADMIN_PASSWORD=$(svc_random_secret 16)"
        echo "INGEST_APP_KEY=$(svc_random_secret 32)"
        echo "JWT_SECRET=$(svc_random_secret 40)"
        echo "DB_USER=backoffice"
        echo "DB_PASSWORD=$(svc_random_secret 24)"
        echo "REDIS_PASSWORD=$(svc_random_secret 24)"
      } >"$CREDENTIALS"
    )
  fi
  sed -i "s#^CONSOLE_URL=.*#CONSOLE_URL=http://127.0.0.1:$CLUSTER_PORT/#" "$CREDENTIALS"
  # shellcheck disable=SC1090
  source "$CREDENTIALS"
  CLUSTER_REDIS_PASSWORD=$REDIS_PASSWORD
}

anything_running() {
  local n
  for n in $(seq 1 "$CLUSTER_NODES"); do
    svc_alive "$(galera_pidfile "$n")" || svc_alive "$(sentinel_pidfile "$n")" ||
      svc_alive "$(instance_pidfile "$n")" || continue
    return 0
  done
  for n in $(seq 1 "$CLUSTER_REDIS_NODES"); do
    if svc_alive "$(redis_node_pidfile "$n")"; then return 0; fi
  done
  svc_alive "$(haproxy_pidfile)"
}

# Each service's users stop before it; the Sentinels before Redis, so that stopping the primary
# starts no failover. The Galera node stopped last is the one the next start bootstraps from.
stop_all() {
  local n
  for n in $(seq 1 "$CLUSTER_NODES"); do instance_stop "$n"; done
  haproxy_stop
  for n in $(seq 1 "$CLUSTER_NODES"); do sentinel_stop "$n"; done
  for n in $(seq 1 "$CLUSTER_REDIS_NODES"); do redis_node_stop "$n"; done
  for n in $(seq 1 "$CLUSTER_NODES"); do galera_stop "$n"; done
}

start_galera() {
  local first n
  for n in $(seq 1 "$CLUSTER_NODES"); do galera_write_conf "$n"; done
  first=$(galera_bootstrap_node)
  if [[ -z $first ]]; then
    first=1
    mysql_install "$(galera_dir 1)"
    chown -R mysql:mysql "$(galera_dir 1)"
    cl_log "galera-1: new cluster"
  else
    cl_log "galera-$first: bootstraps the cluster (safe_to_bootstrap: 1)"
  fi
  galera_start "$first" --wsrep-new-cluster
  galera_sql "$first" "
    CREATE DATABASE IF NOT EXISTS \`$ADMIN_DATABASE\` CHARACTER SET utf8mb4;
    CREATE DATABASE IF NOT EXISTS \`$GAME_DATABASE\` CHARACTER SET utf8mb4;
    CREATE USER IF NOT EXISTS '$DB_USER'@'127.0.0.1' IDENTIFIED BY '$DB_PASSWORD';
    ALTER USER '$DB_USER'@'127.0.0.1' IDENTIFIED BY '$DB_PASSWORD';
    GRANT ALL PRIVILEGES ON \`$ADMIN_DATABASE\`.* TO '$DB_USER'@'127.0.0.1';
    GRANT ALL PRIVILEGES ON \`$GAME_DATABASE\`.* TO '$DB_USER'@'127.0.0.1';"
  cl_log "galera-$first Synced on 127.0.0.1:$(cl_mysql_port "$first")"
  for n in $(seq 1 "$CLUSTER_NODES"); do
    [[ $n == "$first" ]] && continue
    galera_start "$n"
    cl_log "galera-$n Synced on 127.0.0.1:$(cl_mysql_port "$n")"
  done
}

# Roles are the Sentinels' last word, so data written after a failover is not overwritten by the
# former primary.
start_redis() {
  local primary n
  primary=$(redis_recorded_primary_port)
  [[ -n $primary ]] || primary=$(cl_redis_port 1)
  for n in $(seq 1 "$CLUSTER_REDIS_NODES"); do
    [[ $(cl_redis_port "$n") == "$primary" ]] || continue
    redis_node_write_conf "$n" "$primary"
    redis_node_start "$n"
  done
  for n in $(seq 1 "$CLUSTER_REDIS_NODES"); do
    [[ $(cl_redis_port "$n") == "$primary" ]] && continue
    redis_node_write_conf "$n" "$primary"
    redis_node_start "$n"
  done
  for n in $(seq 1 "$CLUSTER_NODES"); do
    sentinel_write_conf "$n" "$primary"
    sentinel_start "$n"
  done
  sentinels_wait_quorum
  cl_log "Redis primary on 127.0.0.1:$primary, Sentinels on $(for n in $(seq 1 "$CLUSTER_NODES"); do printf '%s ' "$(cl_sentinel_port "$n")"; done)"
}

# Where instance N finds MariaDB and Redis: the one place that says it. Every Galera node, its own
# first (the others in turn after it), so that the instances spread over the nodes and each moves
# on when its node fails; Redis through the Sentinels, which name the primary of the moment to
# every new connection.
instance_endpoints() {  # N
  local n m list=""
  for m in $(seq 0 $((CLUSTER_NODES - 1))); do
    n=$(( ($1 - 1 + m) % CLUSTER_NODES + 1 ))
    list+="${list:+, }\"127.0.0.1:$(cl_mysql_port "$n")\""
  done
  CFG_DB_HOSTS="[$list]"
  list=""
  for n in $(seq 1 "$CLUSTER_NODES"); do list+="${list:+, }\"127.0.0.1:$(cl_sentinel_port "$n")\""; done
  CFG_REDIS_SENTINELS="[$list]"
  CFG_REDIS_MASTER_NAME=$CLUSTER_REDIS_NAME
}

write_instance_config() {  # N
  cl_private "$(instance_dir "$1")"
  CFG_COMMENT="Generated by scripts/cluster.sh for instance $1 of the loopback cluster."
  CFG_PORT=$(cl_instance_port "$1")
  CFG_TRUSTED_PROXIES='["127.0.0.1"]'  # HAProxy's forwarded client address counts
  CFG_DB_USER=$DB_USER
  CFG_DB_PASSWORD=$DB_PASSWORD
  CFG_REDIS_PASSWORD=$REDIS_PASSWORD
  CFG_JWT_SECRET=$JWT_SECRET
  CFG_ADMIN_PHONE=$INIT_ADMIN_PHONE
  CFG_ADMIN_PASSWORD=$INIT_ADMIN_PASSWORD
  CFG_APP_KEY=$INGEST_APP_KEY
  CFG_UPLOAD_DIR=$CLUSTER_DIR/uploads  # one directory: any instance serves any screenshot
  instance_endpoints "$1"
  config_write "$(instance_dir "$1")/config.yaml"
}

# All three at once, on empty databases at the first start too: the schema migration converges
# when starters race on the same table (DDL runs in one order on every node), and the initial
# admin is seeded once (the phone's unique index decides a race).
start_instances() {
  local n
  for n in $(seq 1 "$CLUSTER_NODES"); do write_instance_config "$n"; done
  for n in $(seq 1 "$CLUSTER_NODES"); do instance_start "$n" "$SERVER_BIN"; done
  for n in $(seq 1 "$CLUSTER_NODES"); do instance_wait "$n"; done
  cl_log "instances on $(for n in $(seq 1 "$CLUSTER_NODES"); do printf '%s ' "$(cl_instance_port "$n")"; done)"
}

on_signal() {
  trap '' INT TERM
  echo >&2
  cl_log "stopping"
  stop_all
  rm -f "$MAIN_PIDFILE"
  exit 0
}

on_exit() {
  local rc=$?
  if [[ $rc != 0 ]]; then
    cl_log "start failed; stopping what was started"
    stop_all
  fi
  rm -f "$MAIN_PIDFILE"
}

start() {
  local port began=$SECONDS
  [[ -x $SERVER_BIN ]] || { cl_log "$SERVER_BIN is missing; run make build"; exit 1; }
  load_env
  if anything_running; then
    cl_log "a cluster under $CLUSTER_DIR is running already; make cluster-stop stops it"
    exit 1
  fi
  for port in "$CLUSTER_PORT" $(cl_all_ports); do
    if cl_port_listening "$port"; then
      cl_log "port $port is taken; choose others with CLUSTER_BASE_PORT / CLUSTER_PORT"
      exit 1
    fi
  done
  echo $$ >"$MAIN_PIDFILE"
  trap on_exit EXIT
  trap on_signal INT TERM
  start_galera
  start_redis
  start_instances
  haproxy_write_conf "$CLUSTER_PORT"
  haproxy_start "$CLUSTER_PORT"
  cl_log "ready in $((SECONDS - began)) s"
  echo "console:       $CONSOLE_URL"
  echo "initial admin: phone $INIT_ADMIN_PHONE, password $INIT_ADMIN_PASSWORD"
  echo "Ctrl-C stops the cluster"
  while :; do sleep 1; done
}

stop() {
  local pid
  load_env
  if svc_alive "$MAIN_PIDFILE"; then
    # The running start stops everything in order and then exits.
    pid=$(cat "$MAIN_PIDFILE")
    kill -TERM "$pid"
    while kill -0 "$pid" 2>/dev/null; do sleep 0.25; done
  else
    stop_all
  fi
}

case ${1:-} in
  start) start ;;
  stop) stop ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
