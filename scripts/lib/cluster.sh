# Shell functions for the loopback cluster of scripts/cluster.sh: Galera nodes, Redis with its
# Sentinels, server instances and HAProxy, one directory each under $CLUSTER_DIR (sourced, not
# run). Single nodes can be started, stopped, signalled and asked for their state, so that fault
# checks can take one down and bring it back.
#
# Callers set CLUSTER_DIR and CLUSTER_BASE_PORT; CLUSTER_REDIS_PASSWORD for Redis.
# shellcheck source=services.sh
source "$(dirname "${BASH_SOURCE[0]}")/services.sh"

CLUSTER_NODES=3                 # Galera nodes, Sentinels and server instances
CLUSTER_REDIS_NODES=2           # one primary, one replica
CLUSTER_REDIS_NAME=backoffice   # the Sentinels' name of the Redis primary
GALERA_PROVIDER=/usr/lib/galera/libgalera_smm.so

cl_log() { echo "cluster: $*" >&2; }

# Every port is CLUSTER_BASE_PORT plus a fixed offset, so a later run and a fault check find them.
cl_mysql_port()    { echo $((CLUSTER_BASE_PORT + $1)); }
cl_gcomm_port()    { echo $((CLUSTER_BASE_PORT + 10 + $1)); }
cl_ist_port()      { echo $((CLUSTER_BASE_PORT + 20 + $1)); }
cl_sst_port()      { echo $((CLUSTER_BASE_PORT + 30 + $1)); }
cl_redis_port()    { echo $((CLUSTER_BASE_PORT + 40 + $1)); }
cl_sentinel_port() { echo $((CLUSTER_BASE_PORT + 50 + $1)); }
cl_instance_port() { echo $((CLUSTER_BASE_PORT + 60 + $1)); }

cl_all_ports() {
  local n
  for n in $(seq 1 "$CLUSTER_NODES"); do
    cl_mysql_port "$n"; cl_gcomm_port "$n"; cl_ist_port "$n"; cl_sst_port "$n"
    cl_sentinel_port "$n"; cl_instance_port "$n"
  done
  for n in $(seq 1 "$CLUSTER_REDIS_NODES"); do cl_redis_port "$n"; done
}

# cl_port_listening PORT: another program listens there (connections in TIME-WAIT left by
# a node killed a moment ago do not count: the engines bind with SO_REUSEADDR).
cl_port_listening() {
  [[ -n $(ss -Htln "( sport = :$1 )" 2>/dev/null) ]]
}

# cl_private DIR: only its owner enters (Sentinel rewrites its file world-readable with the
# Redis password in it; the data directories hold the data).
cl_private() { mkdir -p "$1" && chmod 700 "$1"; }

# cl_signal PIDFILE SIGNAL: e.g. KILL, STOP, CONT; for fault checks.
cl_signal() {
  svc_alive "$1" && kill -"$2" "$(cat "$1")"
}

# ---- MariaDB Galera -----------------------------------------------------------------------

galera_dir()     { echo "$CLUSTER_DIR/galera-$1"; }
galera_pidfile() { echo "$CLUSTER_DIR/galera-$1/mysqld.pid"; }

galera_write_conf() {  # N
  local n=$1 dir members="" m
  dir=$(galera_dir "$n")
  cl_private "$dir"
  for m in $(seq 1 "$CLUSTER_NODES"); do members+="${members:+,}127.0.0.1:$(cl_gcomm_port "$m")"; done
  # The joiner's rsync daemon drops to mariadbd's user: as root it could not write the data.
  # A commit is durable once the other nodes hold it, so the log is written at each commit but
  # flushed once a second (a crashed process loses nothing; a node whose machine fails catches up
  # from the others): the usual Galera setting, and one fsync fewer per commit on each node.
  SVC_MYSQLD_USER=mysql mysql_write_conf "$dir" "$(cl_mysql_port "$n")" \
    "binlog_format=ROW" \
    "default_storage_engine=InnoDB" \
    "innodb_autoinc_lock_mode=2" \
    "innodb_buffer_pool_size=512M" \
    "innodb_flush_log_at_trx_commit=2" \
    "wsrep_slave_threads=2" \
    "wsrep_on=ON" \
    "wsrep_provider=$GALERA_PROVIDER" \
    "wsrep_cluster_name=backoffice" \
    "wsrep_cluster_address=gcomm://$members" \
    "wsrep_node_name=node-$n" \
    "wsrep_node_address=127.0.0.1:$(cl_gcomm_port "$n")" \
    "wsrep_provider_options=\"base_port=$(cl_gcomm_port "$n");ist.recv_addr=127.0.0.1:$(cl_ist_port "$n");gcache.size=64M\"" \
    "wsrep_sst_method=rsync" \
    "wsrep_sst_receive_address=127.0.0.1:$(cl_sst_port "$n")"
  chown -R mysql:mysql "$dir"
}

galera_initialised() { [[ -f $(galera_dir "$1")/data/grastate.dat ]]; }

galera_grastate() {  # N FIELD: a field of grastate.dat (uuid, seqno, safe_to_bootstrap)
  awk -v f="$2:" '$1 == f {print $2}' "$(galera_dir "$1")/data/grastate.dat" 2>/dev/null
}

# galera_recover N: the node's last committed position (uuid:seqno) from its own data, as the
# packaged galera_recovery does; empty when there is none.
galera_recover() {
  local dir
  dir=$(galera_dir "$1")
  mariadbd --defaults-file="$dir/my.cnf" --wsrep-recover --disable-log-error 2>"$dir/recover.log" >/dev/null || {
    cl_log "galera-$1: position recovery failed; see $dir/recover.log"
    return 1
  }
  grep -a 'WSREP: Recovered position:' "$dir/recover.log" | tail -1 | sed 's/.*Recovered position: *//'
}

# galera_position N: uuid:seqno; grastate.dat holds seqno -1 after a crash, and the data tells then.
galera_position() {
  local seqno
  seqno=$(galera_grastate "$1" seqno)
  if [[ -n $seqno && $seqno != -1 ]]; then
    echo "$(galera_grastate "$1" uuid):$seqno"
  else
    galera_recover "$1"
  fi
}

# galera_state N: wsrep_local_state_comment (Synced, Donor/Desynced, Joining, ...); empty when
# the node does not answer.
galera_state() {
  mariadb --defaults-file="$(galera_dir "$1")/my.cnf" -N -B --connect-timeout=2 \
    -e "SHOW STATUS LIKE 'wsrep_local_state_comment'" 2>/dev/null | awk '{print $2}'
}

galera_sql() { mysql_sql "$(galera_dir "$1")" "$2"; }

# galera_start N [--wsrep-new-cluster]: starts mariadbd and waits until the node is Synced
# (a joiner counts in wsrep_cluster_size before its state transfer is done).
galera_start() {
  local n=$1 dir pid start_pos=() pos
  shift
  dir=$(galera_dir "$n")
  if svc_alive "$(galera_pidfile "$n")"; then return 0; fi
  if galera_initialised "$n" && [[ $(galera_grastate "$n" seqno) == -1 ]]; then
    # After a crash: start from the recovered position, so that the node catches up by IST.
    pos=$(galera_recover "$n") || return 1
    [[ -n $pos ]] && start_pos=("--wsrep_start_position=$pos")
  fi
  setsid mariadbd --defaults-file="$dir/my.cnf" "$@" "${start_pos[@]}" </dev/null >>"$dir/mysqld.out" 2>&1 &
  pid=$!
  for _ in $(seq 1 720); do
    if [[ $(galera_state "$n") == Synced ]]; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then
      cl_log "galera-$n: mariadbd exited at start; see $dir/mysqld.err"
      tail -5 "$dir/mysqld.err" >&2 || true
      return 1
    fi
    sleep 0.25
  done
  cl_log "galera-$n: not Synced within 180 s; see $dir/mysqld.err"
  return 1
}

galera_stop() { svc_stop_pidfile "$(galera_pidfile "$1")" "galera-$1 mariadbd"; }

# galera_bootstrap_node: the node to start the cluster from. The node that stopped last carries
# safe_to_bootstrap: 1; after a crash of all nodes none does, and the most advanced one (highest
# recovered seqno) is marked and chosen. Prints nothing when no node holds data yet.
galera_bootstrap_node() {
  local n best="" best_seqno=-2 pos seqno
  for n in $(seq 1 "$CLUSTER_NODES"); do
    if galera_initialised "$n" && [[ $(galera_grastate "$n" safe_to_bootstrap) == 1 ]]; then
      echo "$n"
      return 0
    fi
  done
  for n in $(seq 1 "$CLUSTER_NODES"); do
    galera_initialised "$n" || continue
    pos=$(galera_position "$n") || return 1
    seqno=${pos##*:}
    [[ $seqno =~ ^-?[0-9]+$ ]] || continue
    if ((seqno > best_seqno)); then best=$n best_seqno=$seqno; fi
  done
  [[ -n $best ]] || return 0
  cl_log "no node stopped last in order; galera-$best holds the highest position ($best_seqno)"
  sed -i 's/^safe_to_bootstrap: 0/safe_to_bootstrap: 1/' "$(galera_dir "$best")/data/grastate.dat"
  echo "$best"
}

# ---- Redis and Sentinel -------------------------------------------------------------------

redis_node_dir() { echo "$CLUSTER_DIR/redis-$1"; }
sentinel_dir()   { echo "$CLUSTER_DIR/sentinel-$1"; }

# redis_node_write_conf N PRIMARY_PORT: a replica of PRIMARY_PORT, or the primary when it is N's.
redis_node_write_conf() {
  local n=$1 primary=$2 port role=()
  port=$(cl_redis_port "$n")
  cl_private "$(redis_node_dir "$n")"
  [[ $primary != "$port" ]] && role=("replicaof 127.0.0.1 $primary")
  # masterauth on both: after a failover the former primary syncs from the new one.
  redis_write_conf "$(redis_node_dir "$n")" "$port" "$CLUSTER_REDIS_PASSWORD" \
    "masterauth $CLUSTER_REDIS_PASSWORD" "save 300 1" "dbfilename dump.rdb" "${role[@]}"
}

redis_node_start() { redis_start "$(redis_node_dir "$1")"; }
redis_node_stop()  { redis_stop "$(redis_node_dir "$1")"; }
redis_node_pidfile() { echo "$(redis_node_dir "$1")/redis.pid"; }

redis_node_cli() {  # N ARGS...
  local n=$1
  shift
  REDISCLI_AUTH=$CLUSTER_REDIS_PASSWORD redis-cli -h 127.0.0.1 -p "$(cl_redis_port "$n")" "$@"
}

# sentinel_write_conf N PRIMARY_PORT: down after 2 s without an answer, quorum 2 of 3.
sentinel_write_conf() {
  cl_private "$(sentinel_dir "$1")"
  redis_write_conf "$(sentinel_dir "$1")" "$(cl_sentinel_port "$1")" "" \
    "sentinel monitor $CLUSTER_REDIS_NAME 127.0.0.1 $2 2" \
    "sentinel auth-pass $CLUSTER_REDIS_NAME $CLUSTER_REDIS_PASSWORD" \
    "sentinel down-after-milliseconds $CLUSTER_REDIS_NAME 2000" \
    "sentinel failover-timeout $CLUSTER_REDIS_NAME 10000" \
    "sentinel parallel-syncs $CLUSTER_REDIS_NAME 1"
}

sentinel_start()   { redis_start "$(sentinel_dir "$1")" --sentinel; }
sentinel_stop()    { svc_stop_pidfile "$(sentinel_dir "$1")/redis.pid" "sentinel-$1"; }
sentinel_pidfile() { echo "$(sentinel_dir "$1")/redis.pid"; }

sentinel_cli() {  # N ARGS...
  local n=$1
  shift
  redis-cli -h 127.0.0.1 -p "$(cl_sentinel_port "$n")" "$@"
}

# redis_primary_addr: host:port of the Redis primary as the first Sentinel that answers sees it.
redis_primary_addr() {
  local n out
  for n in $(seq 1 "$CLUSTER_NODES"); do
    out=$(sentinel_cli "$n" SENTINEL get-master-addr-by-name "$CLUSTER_REDIS_NAME" 2>/dev/null) || continue
    [[ $(wc -l <<<"$out") == 2 ]] || continue
    echo "$(sed -n 1p <<<"$out"):$(sed -n 2p <<<"$out")"
    return 0
  done
  return 1
}

# redis_recorded_primary_port: the primary's port as the Sentinels last wrote it to their files
# (they rewrite them on a failover); empty before the first start.
redis_recorded_primary_port() {
  local n file epoch best_epoch=-1 port=""
  for n in $(seq 1 "$CLUSTER_NODES"); do
    file=$(sentinel_dir "$n")/redis.conf
    [[ -f $file ]] || continue
    epoch=$(awk -v m="$CLUSTER_REDIS_NAME" '$1 == "sentinel" && $2 == "config-epoch" && $3 == m {print $4}' "$file")
    epoch=${epoch:-0}
    if ((epoch > best_epoch)); then
      best_epoch=$epoch
      port=$(awk -v m="$CLUSTER_REDIS_NAME" '$1 == "sentinel" && $2 == "monitor" && $3 == m {print $5}' "$file")
    fi
  done
  echo "$port"
}

# sentinels_wait_quorum: until the Sentinels found each other and could agree on a failover.
sentinels_wait_quorum() {
  for _ in $(seq 1 120); do
    if sentinel_cli 1 SENTINEL ckquorum "$CLUSTER_REDIS_NAME" 2>/dev/null | grep -q '^OK'; then return 0; fi
    sleep 0.25
  done
  cl_log "the Sentinels did not reach their quorum within 30 s"
  return 1
}

# ---- Server instances ---------------------------------------------------------------------

instance_dir()     { echo "$CLUSTER_DIR/instance-$1"; }
instance_pidfile() { echo "$CLUSTER_DIR/instance-$1/server.pid"; }

instance_healthy() {  # N
  curl -fsS -m 2 "http://127.0.0.1:$(cl_instance_port "$1")/health" >/dev/null 2>&1
}

# instance_start N SERVER_BIN: starts the instance without waiting; instance_wait N waits.
instance_start() {
  local dir
  dir=$(instance_dir "$1")
  if svc_alive "$(instance_pidfile "$1")"; then return 0; fi
  setsid "$2" -config "$dir/config.yaml" </dev/null >>"$dir/server.log" 2>&1 &
  echo $! >"$(instance_pidfile "$1")"
}

instance_wait() {  # N: the server waits ~30 s for each database before it gives up
  local pidfile
  pidfile=$(instance_pidfile "$1")
  for _ in $(seq 1 400); do
    if instance_healthy "$1"; then return 0; fi
    if ! svc_alive "$pidfile"; then
      cl_log "instance-$1 exited at start; see $(instance_dir "$1")/server.log"
      tail -5 "$(instance_dir "$1")/server.log" >&2 || true
      return 1
    fi
    sleep 0.25
  done
  cl_log "instance-$1 did not answer /health within 100 s"
  return 1
}

instance_stop() {
  svc_stop_pidfile "$(instance_pidfile "$1")" "instance-$1"
  rm -f "$(instance_pidfile "$1")"
}

# ---- HAProxy ------------------------------------------------------------------------------

haproxy_dir()     { echo "$CLUSTER_DIR/haproxy"; }
haproxy_pidfile() { echo "$CLUSTER_DIR/haproxy/haproxy.pid"; }

# haproxy_write_conf PORT: round robin over the instances; one that fails /health twice a second
# apart is taken out, and back after two good answers. admin.sock takes "show servers state".
haproxy_write_conf() {
  local dir n
  dir=$(haproxy_dir)
  cl_private "$dir"
  {
    echo "global"
    echo "  maxconn 4096"
    echo "  stats socket $dir/admin.sock mode 600 level admin"
    echo "defaults"
    echo "  mode http"
    echo "  option forwardfor"
    # A request whose connection to an instance failed (it was never delivered) goes to another
    # instance rather than the same dead one again.
    echo "  option redispatch"
    echo "  retries 2"
    echo "  timeout connect 2s"
    echo "  timeout client 60s"
    echo "  timeout server 60s"
    echo "  timeout http-keep-alive 10s"
    echo "frontend console"
    echo "  bind 127.0.0.1:$1"
    echo "  default_backend instances"
    echo "backend instances"
    echo "  balance roundrobin"
    echo "  option httpchk"
    echo "  http-check send meth GET uri /health"
    echo "  http-check expect status 200"
    echo "  default-server inter 1s fall 2 rise 2"
    for n in $(seq 1 "$CLUSTER_NODES"); do
      echo "  server instance-$n 127.0.0.1:$(cl_instance_port "$n") check"
    done
  } >"$dir/haproxy.cfg"
}

haproxy_start() {  # PORT
  local dir
  dir=$(haproxy_dir)
  if svc_alive "$(haproxy_pidfile)"; then return 0; fi
  haproxy -q -c -f "$dir/haproxy.cfg" || return 1
  haproxy -D -p "$(haproxy_pidfile)" -f "$dir/haproxy.cfg" || return 1
  for _ in $(seq 1 80); do
    if curl -fsS -m 2 "http://127.0.0.1:$1/health" >/dev/null 2>&1; then return 0; fi
    sleep 0.25
  done
  cl_log "HAProxy did not pass /health on to an instance within 20 s"
  return 1
}

haproxy_stop() { svc_stop_pidfile "$(haproxy_pidfile)" haproxy; }

# haproxy_servers: "instance-N UP|DOWN|..." per line, from the admin socket.
haproxy_servers() {
  echo "show stat" | socat - "UNIX-CONNECT:$(haproxy_dir)/admin.sock" |
    awk -F, '$1 == "instances" && $2 ~ /^instance-/ {print $2, $18}'
}
