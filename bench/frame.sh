#!/usr/bin/env bash
# Measures the HTTP frame against nginx on loopback: req/s of GET /health and of one console
# asset at 64 connections (wrk), then the same with 10,000 idle keep-alive connections held open.
# Usage: bench/frame.sh [DURATION_SECONDS] [THREADS]   (THREADS: server io threads = nginx workers)
set -euo pipefail
cd "$(dirname "$0")/.."
DURATION=${1:-10}
THREADS=${2:-1}
IDLE=${IDLE:-10000}
BUILD_DIR=${BUILD_DIR:-build}
ASSET=assets/index.css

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

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1/health" && return 0
    sleep 0.1
  done
  echo "port $1 did not answer" >&2
  return 1
}

# The server: global steps, /health, the compiled-in console.
SRV_PORT=$(free_port)
"$BUILD_DIR/bench/bench_frame_server" "$SRV_PORT" "$THREADS" 16 >"$WORK/server.log" 2>&1 &
PIDS+=($!)

# nginx with the same bytes: the same /health body and the same asset file.
NGX_PORT=$(free_port)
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

rps() {  # port path → requests per second
  wrk -t2 -c64 -d"${DURATION}s" "http://127.0.0.1:$1$2" >"$WORK/wrk.out"
  awk '/Requests\/sec/ {print int($2)}' "$WORK/wrk.out"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# Rounds alternate between the two servers so that load from elsewhere hits both alike.
ROUNDS=${ROUNDS:-3}
printf "%-26s %12s %12s %8s\n" "median of $ROUNDS runs" "server req/s" "nginx req/s" "ratio"
row() {  # label path
  local s=() n=()
  for _ in $(seq "$ROUNDS"); do
    s+=("$(rps "$SRV_PORT" "$2")")
    n+=("$(rps "$NGX_PORT" "$2")")
  done
  local ms mn
  ms=$(printf "%s\n" "${s[@]}" | median)
  mn=$(printf "%s\n" "${n[@]}" | median)
  printf "%-26s %12s %12s %8s   (runs: %s / %s)\n" "$1" "$ms" "$mn" \
    "$(awk -v a="$ms" -v b="$mn" 'BEGIN {printf "%.2f", a/b}')" "${s[*]}" "${n[*]}"
  eval "BASE_$3=$ms"
}
row "GET /health" /health health
row "GET /$ASSET" "/$ASSET" asset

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
idle_row() {  # label path base
  local s=()
  for _ in $(seq "$ROUNDS"); do s+=("$(rps "$SRV_PORT" "$2")"); done
  local ms
  ms=$(printf "%s\n" "${s[@]}" | median)
  printf "%-26s %12s   %s of the figure without them   (runs: %s)\n" "$1" "$ms" \
    "$(awk -v a="$ms" -v b="$3" 'BEGIN {printf "%.2f", a/b}')" "${s[*]}"
}
idle_row "GET /health +idle" /health "$BASE_health"
idle_row "GET /$ASSET +idle" "/$ASSET" "$BASE_asset"
echo "server threads: $(ls /proc/"${PIDS[0]}"/task | wc -l)"
exec 3>&-
wait "$IDLE_PID" || true
cat "$WORK/idle.out"
