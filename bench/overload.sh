#!/usr/bin/env bash
# Overload bench against the real server binary with private MariaDB and Redis: (a) /health and
# ingest latency beside 10,000 idle keep-alive connections and 200 one-byte-a-second clients,
# (b) an event flood at twice the sustainable rate (503 share, p99, peak memory), (c) many
# concurrent 5 MiB feedback uploads (peak memory under the body cap, and without it). (b') repeats
# the flood with another queue limit; (c') the uploads without the cap.
#
#   bench/overload.sh [SECONDS]   (default 30 s per measured phase; IDLE=10000 SLOW=200
#                                  FLOOD_CLIENTS=256 UPLOAD_CLIENTS=64 QUEUE_ALT=64; BUILD_DIR
#                                  defaults to build)
set -euo pipefail
cd "$(dirname "$0")/.."
PHASE=${1:-30}
IDLE=${IDLE:-10000}
SLOW=${SLOW:-200}
FLOOD_CLIENTS=${FLOOD_CLIENTS:-256}
UPLOAD_CLIENTS=${UPLOAD_CLIENTS:-64}
QUEUE_ALT=${QUEUE_ALT:-64}

# Every connection is a descriptor on both ends; the server keeps its limit less 256 for itself.
ulimit -n "$(ulimit -Hn)"
echo "file limit: $(ulimit -n) (server connections up to $(($(ulimit -n) - 256)))"

# shellcheck source=bench/real_server.sh
source bench/real_server.sh
BG=()
overload_cleanup() {
  exec 3>&- 2>/dev/null || true
  for pid in "${BG[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${BG[@]}"; do wait "$pid" 2>/dev/null || true; done
  real_server_cleanup
}
trap overload_cleanup EXIT

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j2 --target server bench_overload_load >/dev/null
LOAD="$BUILD_DIR/bench/bench_overload_load"

# Restarts the server with its configuration file as written plus the given server keys.
restart_server() {
  kill "$SRV_PID"
  wait "$SRV_PID" || true
  cp "$WORK/config.base.yaml" "$WORK/config.yaml"
  for kv in "$@"; do sed -i "s/^  trusted_proxies: .*/&\n  $kv/" "$WORK/config.yaml"; done
  "$BUILD_DIR/bin/server" -config "$WORK/config.yaml" >>"$WORK/server.log" 2>&1 &
  SRV_PID=$!
  wait_for curl -sf "http://127.0.0.1:$HTTP_PORT/health"
}
hwm_kb() { awk '/VmHWM/ {print $2}' "/proc/$SRV_PID/status"; }
reset_hwm() { echo 5 >"/proc/$SRV_PID/clear_refs"; }
fds() { find "/proc/$SRV_PID/fd" -mindepth 1 | wc -l; }
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }
warns() { grep -c "$1" "$WORK/server.log" || true; }

# The shipped overload limits (32 queued requests for 16 workers, 64 MiB of bodies); the rate
# limits raised out of the way, each client with its own forwarded address.
RATES="  feedback_per_10min: 1000000000
  heartbeat_per_min: 1000000000"
real_server_start "$RATES"
cp "$WORK/config.yaml" "$WORK/config.base.yaml"
echo "server pid $SRV_PID, port $HTTP_PORT; RSS at start $(rss_kb) kB"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

echo "== (a0) probe alone: GET /health and 100-event batches, 50/s each, 10 s"
"$LOAD" probe "$HTTP_PORT" "$APP_KEY" 10 50

echo "== (a) $IDLE idle keep-alive connections + $SLOW clients sending one byte a second"
mkfifo "$WORK/idle.in"
exec 3<>"$WORK/idle.in"  # idle_conns.py holds its connections until this closes
python3 bench/idle_conns.py "$HTTP_PORT" "$IDLE" 3600 "$WORK/idle.ready" <"$WORK/idle.in" >"$WORK/idle.out" 3>&- &
BG+=($!)
IDLE_PID=$!
for _ in $(seq 1 600); do [[ -s $WORK/idle.ready ]] && break; sleep 0.5; done
echo "idle connections opened and served once: $(cat "$WORK/idle.ready")"
"$LOAD" slow "$HTTP_PORT" "$SLOW" $((PHASE + 10)) >"$WORK/slow.out" 3>&- &
BG+=($!)
SLOW_PID=$!
sleep 5
echo "server descriptors: $(fds), RSS $(rss_kb) kB"
"$LOAD" probe "$HTTP_PORT" "$APP_KEY" "$PHASE" 50
echo "server descriptors after: $(fds), RSS $(rss_kb) kB, VmHWM $(hwm_kb) kB"
wait "$SLOW_PID"
cat "$WORK/slow.out"
exec 3>&-
wait "$IDLE_PID" || true
cat "$WORK/idle.out"

echo "== (b0) sustainable rate: 100-event batches, 16 clients back to back, 15 s"
SUST=$("$LOAD" flood "$HTTP_PORT" "$APP_KEY" 16 15)
echo "$SUST"
RATE=$(awk -v r="$(echo "$SUST" | field ok_per_s)" 'BEGIN {printf "%.0f", 2 * r}')
flood_run() {
  local w0
  w0=$(warns "worker queue full")
  reset_hwm
  "$LOAD" flood "$HTTP_PORT" "$APP_KEY" "$FLOOD_CLIENTS" "$PHASE" "$RATE"
  echo "server VmHWM during the flood: $(hwm_kb) kB; warn entries \"worker queue full\": $(($(warns "worker queue full") - w0))"
  echo "/health right after: $(curl -s -o /dev/null -w '%{http_code} in %{time_total}s' "http://127.0.0.1:$HTTP_PORT/health")"
}
echo "== (b) flood at twice that: $RATE batches/s offered by $FLOOD_CLIENTS clients, ${PHASE}s, queue 32 (default)"
flood_run
echo "== (b') the same flood with max_queued_requests: $QUEUE_ALT"
restart_server "max_queued_requests: $QUEUE_ALT"
flood_run
restart_server

upload_run() {
  local label=$1
  local b0
  b0=$(warns "request body memory full")
  echo "server RSS before: $(rss_kb) kB"
  reset_hwm
  "$LOAD" upload "$HTTP_PORT" "$APP_KEY" "$UPLOAD_CLIENTS" "$PHASE"
  echo "$label: server VmHWM $(hwm_kb) kB, RSS after $(rss_kb) kB; warn entries \"request body memory full\": $(($(warns "request body memory full") - b0))"
}
echo "== (c) $UPLOAD_CLIENTS clients posting 5 MiB feedback forms, ${PHASE}s, body cap 64 MiB (default)"
upload_run "capped"

echo "== (c') the same with the cap out of the way (max_body_memory_mb: 1048576), for comparison"
restart_server "max_body_memory_mb: 1048576"
upload_run "uncapped"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
