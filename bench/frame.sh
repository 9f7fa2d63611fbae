#!/usr/bin/env bash
# Measures the HTTP frame against nginx on loopback: req/s of GET /health and of one console
# asset at 64 connections (wrk), then the same while 10,000 idle keep-alive connections are held
# open to the server (nginx, without them, is the control).
# Usage: bench/frame.sh [DURATION_SECONDS] [THREADS]   (THREADS: server io threads = nginx workers)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/services.sh
source scripts/lib/services.sh
DURATION=${1:-10}
THREADS=${2:-1}
IDLE=${IDLE:-10000}
BUILD_DIR=${BUILD_DIR:-build}
ASSET=$(cd web/dist && ls assets/*.css | head -1)  # the web build hashes the names

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || need+=(nginx)
if [[ ${#need[@]} -gt 0 ]]; then
  echo "installing ${need[*]}" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

if [[ ! -f $BUILD_DIR/build.ninja ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD_DIR" --target bench_frame_server -j2 -- --quiet

ulimit -n "$(ulimit -Hn)"
[[ $(ulimit -n) -ge $((IDLE + 1000)) ]] || { echo "ulimit -n too low for $IDLE connections" >&2; exit 1; }

WORK=$(mktemp -d /tmp/frame-bench.XXXXXX)
chmod 755 "$WORK"  # nginx workers run as www-data
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

wait_port() {
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1/health" && return 0
    sleep 0.1
  done
  echo "port $1 did not answer" >&2
  return 1
}

ROUNDS=${ROUNDS:-3}
# The idle connections are held through four rows of rounds; past the server's idle limit for
# kept-alive connections (300 s) it would close them, so a longer run raises that limit.
IDLE_PHASE=$((ROUNDS * 4 * (DURATION + 2) + 60))
if ((IDLE_PHASE > 270)); then export IDLE_TIMEOUT_S=$((IDLE_PHASE + 60)); fi

# The server: global steps, /health, the compiled-in console.
SRV_PORT=$(svc_free_port)
"$BUILD_DIR/bench/bench_frame_server" "$SRV_PORT" "$THREADS" 16 >"$WORK/server.log" 2>&1 &
PIDS+=($!)

# nginx with the same bytes: the same /health body and the same asset file.
NGX_PORT=$(svc_free_port)
mkdir -p "$WORK/html" "$WORK/nginx"
cp -r web/dist/. "$WORK/html/"
cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes $THREADS;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
daemon off;
events { worker_connections 16384; }
http {
  include /etc/nginx/mime.types;
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 600s;
  client_body_temp_path $WORK/nginx;
  proxy_temp_path $WORK/nginx;
  fastcgi_temp_path $WORK/nginx;
  uwsgi_temp_path $WORK/nginx;
  scgi_temp_path $WORK/nginx;
  server {
    listen 127.0.0.1:$NGX_PORT;
    root $WORK/html;
    location = /health { default_type "application/json; charset=utf-8"; return 200 '{"status":"ok"}'; }
  }
}
EOF
"$NGINX" -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" &
PIDS+=($!)
wait_port "$SRV_PORT"
wait_port "$NGX_PORT"

cmp <(curl -s "http://127.0.0.1:$SRV_PORT/$ASSET") <(curl -s "http://127.0.0.1:$NGX_PORT/$ASSET")
cmp <(curl -s "http://127.0.0.1:$SRV_PORT/health") <(curl -s "http://127.0.0.1:$NGX_PORT/health")

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
TCK=$(getconf CLK_TCK)
SRV_PID=${PIDS[0]}
NGX_WORKERS=$(pgrep -P "${PIDS[1]}" | tr '\n' ' ')
ticks() {  # pids → summed user+system ticks
  local t=0
  for p in "$@"; do t=$((t + $(cpu_ticks "$p"))); done
  echo "$t"
}
measure() {  # port path pids... → "req/s cpu-µs-per-request"
  local port=$1 path=$2
  shift 2
  local t0 t1
  t0=$(ticks "$@")
  wrk -t2 -c64 -d"${DURATION}s" "http://127.0.0.1:$port$path" >"$WORK/wrk.out"
  t1=$(ticks "$@")
  awk -v a="$t0" -v b="$t1" -v t="$TCK" '
    /requests in/ {n = $1}
    /Requests\/sec/ {r = $2}
    END {printf "%d %.2f\n", r, (b - a) / t * 1e6 / n}' "$WORK/wrk.out"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# Rounds alternate between the two servers so that load from elsewhere hits both alike. CPU time
# per request (the server's process, nginx's workers) does not depend on that load.
printf "%-30s %12s %12s %6s %10s %10s %6s\n" "median of $ROUNDS runs" "server req/s" "nginx req/s" \
  "ratio" "server µs" "nginx µs" "ratio"
row() {  # label path
  local sr=() sc=() nr=() nc=() m
  for _ in $(seq "$ROUNDS"); do
    read -r -a m <<<"$(measure "$SRV_PORT" "$2" "$SRV_PID")"
    sr+=("${m[0]}"); sc+=("${m[1]}")
    # shellcheck disable=SC2086
    read -r -a m <<<"$(measure "$NGX_PORT" "$2" $NGX_WORKERS)"
    nr+=("${m[0]}"); nc+=("${m[1]}")
  done
  local msr mnr msc mnc
  msr=$(printf "%s\n" "${sr[@]}" | median); mnr=$(printf "%s\n" "${nr[@]}" | median)
  msc=$(printf "%s\n" "${sc[@]}" | median); mnc=$(printf "%s\n" "${nc[@]}" | median)
  printf "%-30s %12s %12s %6s %10s %10s %6s   (req/s runs: %s / %s)\n" "$1" "$msr" "$mnr" \
    "$(awk -v a="$msr" -v b="$mnr" 'BEGIN {printf "%.2f", a/b}')" "$msc" "$mnc" \
    "$(awk -v a="$mnc" -v b="$msc" 'BEGIN {printf "%.2f", a/b}')" "${sr[*]}" "${nr[*]}"
}
row "GET /health" /health
row "GET /$ASSET" "/$ASSET"

# 10,000 idle keep-alive connections to the server, then the same measurements again.
mkfifo "$WORK/hold"
python3 bench/idle_conns.py "$SRV_PORT" "$IDLE" 600 "$WORK/ready" <"$WORK/hold" >"$WORK/idle.out" &
IDLE_PID=$!
PIDS+=($IDLE_PID)
exec 3>"$WORK/hold"
for _ in $(seq 1200); do [[ -s $WORK/ready ]] && break; sleep 0.1; done
[[ -s $WORK/ready ]] || { echo "idle connections did not open" >&2; exit 1; }
read -r opened served <"$WORK/ready"
echo "idle keep-alive connections open: $opened (each served once: $served)"
echo "a new connection's GET /health with them open: $(curl -s -o /dev/null -w '%{http_code} in %{time_total}s' "http://127.0.0.1:$SRV_PORT/health")"
# nginx (without idle connections) runs alongside as the control for load from elsewhere.
row "GET /health, idle held" /health
row "GET /$ASSET, idle held" "/$ASSET"
echo "server threads: $(ls /proc/"$SRV_PID"/task | wc -l)"
exec 3>&-
wait "$IDLE_PID" || true
cat "$WORK/idle.out"
