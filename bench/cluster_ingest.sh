#!/usr/bin/env bash
# Ingest through HAProxy to three instances on the Galera cluster against one instance on one
# MariaDB, side by side in one run (rounds alternate, so outside load falls on both alike), and
# dashboard timings from an instance whose node takes no ingest writes.
#
#   bench/cluster_ingest.sh [SECONDS] [ROUNDS]   (default 20 s per run, 2 rounds; 16 clients)
#
# Both sides run build/bin/server with the configuration the local scripts write; the cluster is
# scripts/cluster.sh's, in a scratch directory on its own ports. Everything stops on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
# shellcheck source=scripts/lib/services.sh
source scripts/lib/services.sh
# shellcheck source=scripts/lib/config.sh
source scripts/lib/config.sh
SECONDS_PER_RUN=${1:-20}
ROUNDS=${2:-2}
CLIENTS=16
BUILD_DIR=${BUILD_DIR:-build}
WORK=$(mktemp -d /tmp/cluster-bench.XXXXXX)
chmod 755 "$WORK"  # the Galera nodes run as the mysql user
CLUSTER_PID=""
SINGLE_PID=""
cleanup() {
  [[ -n $SINGLE_PID ]] && kill "$SINGLE_PID" 2>/dev/null && wait "$SINGLE_PID" 2>/dev/null
  if [[ -n $CLUSTER_PID ]]; then
    kill -TERM "$CLUSTER_PID" 2>/dev/null || true
    wait "$CLUSTER_PID" 2>/dev/null || true
  fi
  mysql_stop "$WORK/mysql"
  redis_stop "$WORK/redis"
  rm -rf "$WORK"
}
trap cleanup EXIT

wait_for() { for _ in $(seq 1 "${2:-100}"); do if curl -fsS -m 2 "$1" >/dev/null 2>&1; then return 0; fi; sleep 0.25; done; echo "timed out: $1" >&2; return 1; }
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j2 --target server bench_ingest_load >/dev/null
LOAD="$BUILD_DIR/bench/bench_ingest_load"
APP_KEY=$(svc_random_secret 32)
# Limits out of the way: the clients are 16 addresses sending back to back.
export CFG_EVENTS_PER_MIN=1000000000 CFG_HEARTBEAT_PER_MIN=1000000000

# ---- one instance on one MariaDB, as `make run` sets them up ----
MY_PORT=$(svc_free_port)
mysql_write_conf "$WORK/mysql" "$MY_PORT" innodb_buffer_pool_size=512M max_connections=400
mysql_install "$WORK/mysql"
mysql_start "$WORK/mysql"
DB_PASS=$(svc_random_secret 24)
mysql_sql "$WORK/mysql" "
CREATE DATABASE game_admin CHARACTER SET utf8mb4;
CREATE DATABASE game_data CHARACTER SET utf8mb4;
CREATE USER 'bench'@'127.0.0.1' IDENTIFIED BY '$DB_PASS';
GRANT ALL ON game_admin.* TO 'bench'@'127.0.0.1';
GRANT ALL ON game_data.* TO 'bench'@'127.0.0.1';"
RD_PORT=$(svc_free_port)
redis_write_conf "$WORK/redis" "$RD_PORT" "" 'save ""' "appendonly no"
redis_start "$WORK/redis"
SINGLE_PORT=$(svc_free_port)
CFG_COMMENT="bench/cluster_ingest.sh: the single instance"
CFG_PORT=$SINGLE_PORT CFG_TRUSTED_PROXIES='["127.0.0.1"]'
CFG_DB_HOST=127.0.0.1 CFG_DB_PORT=$MY_PORT CFG_DB_USER=bench CFG_DB_PASSWORD=$DB_PASS
CFG_REDIS_ADDR=127.0.0.1:$RD_PORT CFG_REDIS_PASSWORD="" CFG_REDIS_SENTINELS=""
CFG_JWT_SECRET=$(svc_random_secret 40) CFG_ADMIN_PHONE=13900000000 CFG_ADMIN_PASSWORD=$(svc_random_secret 20)
CFG_APP_KEY=$APP_KEY CFG_UPLOAD_DIR=$WORK/uploads
config_write "$WORK/single.yaml"
"$BUILD_DIR/bin/server" -config "$WORK/single.yaml" >"$WORK/single.log" 2>&1 &
SINGLE_PID=$!
wait_for "http://127.0.0.1:$SINGLE_PORT/health"

# ---- the cluster, on ports of its own ----
base=""
for _ in $(seq 1 50); do
  b=$((20000 + RANDOM % 11000)) ok=1
  for p in $(seq "$b" $((b + 70))); do svc_port_unused "$p" || { ok=0; break; }; done
  if ((ok)); then base=$b; break; fi
done
[[ -n $base ]] || { echo "no free port range for the cluster" >&2; exit 1; }
HA_PORT=$(svc_free_port)
CLUSTER_DIR=$WORK/cluster CLUSTER_BASE_PORT=$base CLUSTER_PORT=$HA_PORT \
  BUILD_DIR=$BUILD_DIR scripts/cluster.sh start >"$WORK/cluster.out" 2>&1 &
CLUSTER_PID=$!
for _ in $(seq 1 900); do
  grep -q "^console:" "$WORK/cluster.out" && break
  kill -0 "$CLUSTER_PID" 2>/dev/null || { cat "$WORK/cluster.out" >&2; exit 1; }
  sleep 0.2
done
grep -q "^console:" "$WORK/cluster.out" || { echo "cluster not ready" >&2; exit 1; }
CL_KEY=$(sed -n 's/^INGEST_APP_KEY=//p' "$WORK/cluster/credentials")
echo "cluster: $(grep 'ready in' "$WORK/cluster.out" | sed 's/^cluster: //')"

# CPU seconds of a set of pid files' processes, for the cost per event of each side.
cpu_of() {
  local f total=0
  for f in "$@"; do
    [[ -f $f ]] || continue
    total=$(awk -v t="$total" '{printf "%.2f", t + ($14 + $15) / 100}' "/proc/$(cat "$f")/stat" 2>/dev/null || echo "$total")
  done
  echo "$total"
}
echo "$SINGLE_PID" >"$WORK/single.pid"
SINGLE_SERVER=("$WORK/single.pid") SINGLE_DB=("$WORK/mysql/mysqld.pid")
CL_SERVERS=("$WORK"/cluster/instance-*/server.pid "$WORK/cluster/haproxy/haproxy.pid")
CL_DBS=("$WORK"/cluster/galera-*/mysqld.pid)
# per_event CPU_BEFORE CPU_AFTER RESULT_LINE: microseconds of CPU per stored event
per_event() {
  awk -v a="$1" -v b="$2" -v e="$(echo "$3" | field events_per_s)" -v s="$(echo "$3" | sed -n 's/.*seconds=\([^ ]*\).*/\1/p')" \
    'BEGIN {printf "%.1f", (b - a) * 1e6 / (e * s)}'
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
S_SUM=0; C_SUM=0
for round in $(seq 1 "$ROUNDS"); do
  s0=$(cpu_of "${SINGLE_SERVER[@]}") d0=$(cpu_of "${SINGLE_DB[@]}")
  S=$("$LOAD" http-events 127.0.0.1 "$SINGLE_PORT" "$APP_KEY" "$CLIENTS" "$SECONDS_PER_RUN" | grep '^mode=')
  echo "round $round single instance, one MariaDB: $S"
  echo "  CPU µs per event: server $(per_event "$s0" "$(cpu_of "${SINGLE_SERVER[@]}")" "$S"), mariadbd $(per_event "$d0" "$(cpu_of "${SINGLE_DB[@]}")" "$S")"
  s0=$(cpu_of "${CL_SERVERS[@]}") d0=$(cpu_of "${CL_DBS[@]}")
  C=$("$LOAD" http-events 127.0.0.1 "$HA_PORT" "$CL_KEY" "$CLIENTS" "$SECONDS_PER_RUN" | grep '^mode=')
  echo "round $round HAProxy, 3 instances, Galera:  $C"
  echo "  CPU µs per event: 3 servers + HAProxy $(per_event "$s0" "$(cpu_of "${CL_SERVERS[@]}")" "$C"), 3 mariadbd $(per_event "$d0" "$(cpu_of "${CL_DBS[@]}")" "$C")"
  S_SUM=$(awk -v s="$S_SUM" -v x="$(echo "$S" | field events_per_s)" 'BEGIN {print s + x}')
  C_SUM=$(awk -v s="$C_SUM" -v x="$(echo "$C" | field events_per_s)" 'BEGIN {print s + x}')
done

# Dashboards while ingest writes through instances 1 and 2 (Galera nodes 1 and 2 first): p50 of
# 5 requests each from instance 3 (node 3 applies the writes but takes none) and from instance 1.
# The overview is cached in Redis for all instances: its figure is mostly a cache hit.
PHONE=$(sed -n 's/^INIT_ADMIN_PHONE=//p' "$WORK/cluster/credentials")
PASSWORD=$(sed -n 's/^INIT_ADMIN_PASSWORD=//p' "$WORK/cluster/credentials")
instance_port() { echo $((base + 60 + $1)); }
token_of() {
  curl -fsS -m 10 -H 'Content-Type: application/json' \
    -d "{\"phone\":\"$PHONE\",\"password\":\"$PASSWORD\"}" \
    "http://127.0.0.1:$(instance_port "$1")/admin/api/auth/login" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["token"])'
}
p50_ms() {  # INSTANCE TOKEN PATH
  local i
  for i in 1 2 3 4 5; do
    curl -fsS -o /dev/null -m 60 -w '%{time_total}\n' -H "Authorization: Bearer $2" \
      "http://127.0.0.1:$(instance_port "$1")$3"
  done | sort -n | awk 'NR == 3 {printf "%.0f", $1 * 1000}'
}
DASH_SECONDS=$((SECONDS_PER_RUN * 2))
"$LOAD" http-events 127.0.0.1 "$(instance_port 1)" "$CL_KEY" 8 "$DASH_SECONDS" >/dev/null &
W1=$!
"$LOAD" http-events 127.0.0.1 "$(instance_port 2)" "$CL_KEY" 8 "$DASH_SECONDS" >/dev/null &
W2=$!
sleep 2
T3=$(token_of 3)
T1=$(token_of 1)
echo "events stored in the cluster: $(curl -fsS -m 30 -H "Authorization: Bearer $T3" "http://127.0.0.1:$(instance_port 3)/admin/api/dashboard/overview" | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"].get("events_today", "?"))')"
echo "dashboard p50 in ms under ingest to nodes 1 and 2: path, from instance 3 (node 3), from instance 1 (node 1)"
TODAY=$(TZ=Asia/Shanghai date +%F)
FROM=$(TZ=Asia/Shanghai date -d '29 days ago' +%F)
for path in "/admin/api/dashboard/overview" "/admin/api/dashboard/chart?type=events&start=$FROM&end=$TODAY" \
  "/admin/api/dashboard/chart?type=active_devices&start=$FROM&end=$TODAY" "/admin/api/dashboard/errors?days=7" \
  "/admin/api/dashboard/versions" "/admin/api/dashboard/gameplay?days=30" \
  "/admin/api/dashboard/retention?days=30"; do
  echo "$path $(p50_ms 3 "$T3" "$path") $(p50_ms 1 "$T1" "$path")"
done
wait "$W1" "$W2" || true
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v s="$S_SUM" -v c="$C_SUM" -v n="$ROUNDS" 'BEGIN {
  printf "events/s (mean of the rounds): single %.0f, cluster %.0f, ratio %.2f (goal >= 0.70)\n", s / n, c / n, c / s }'
