#!/usr/bin/env bash
# The console's largest script fetched with Accept-Encoding gzip: the server (real router, global
# steps, compiled-in console sending its build-time gzip bytes) against nginx serving the same
# precompressed file with gzip_static, both on loopback, wrk at 64 connections, alternating rounds.
# Usage: bench/console_gzip.sh [DURATION_SECONDS=10] [THREADS=1]   (ROUNDS=3 from the environment)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/services.sh
source scripts/lib/services.sh
DURATION=${1:-10}
THREADS=${2:-1}
ROUNDS=${ROUNDS:-3}
BUILD_DIR=${BUILD_DIR:-build}

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || need+=(nginx)
if [[ ${#need[@]} -gt 0 ]]; then
  echo "installing ${need[*]}" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

scripts/build-web.sh
if [[ ! -f $BUILD_DIR/build.ninja ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD_DIR" --target bench_frame_server -j2 -- --quiet

ASSET=$(cd web/dist && ls -S assets/*.js | head -1)

WORK=$(mktemp -d /tmp/console-gzip-bench.XXXXXX)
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
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    sleep 0.1
  done
  echo "port $1 did not answer" >&2
  return 1
}

SRV_PORT=$(svc_free_port)
"$BUILD_DIR/bench/bench_frame_server" "$SRV_PORT" "$THREADS" 16 >"$WORK/server.log" 2>&1 &
PIDS+=($!)

# nginx with the same file and its .gz made the way the build makes it (gzip -9 -n).
NGX_PORT=$(svc_free_port)
mkdir -p "$WORK/html" "$WORK/nginx"
cp -r web/dist/. "$WORK/html/"
gzip -9 -n -k "$WORK/html/$ASSET"
cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes $THREADS;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
daemon off;
events { worker_connections 4096; }
http {
  include /etc/nginx/mime.types;
  access_log off;
  sendfile on;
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
    gzip_static on;
    gzip_vary on;
  }
}
CONF
"$NGINX" -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" &
PIDS+=($!)
wait_port "$SRV_PORT"
wait_port "$NGX_PORT"

# Both send the same compressed bytes, which decompress to the file.
fetch() { curl -s -H 'Accept-Encoding: gzip' "http://127.0.0.1:$1/$ASSET"; }
cmp <(fetch "$SRV_PORT") <(fetch "$NGX_PORT")
cmp <(fetch "$SRV_PORT" | gzip -dc) "web/dist/$ASSET"
curl -s -o /dev/null -D - -H 'Accept-Encoding: gzip' "http://127.0.0.1:$SRV_PORT/$ASSET" | grep -i -E '^(content-encoding|vary|content-length):' >&2

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
TCK=$(getconf CLK_TCK)
SRV_PID=${PIDS[0]}
NGX_WORKERS=$(pgrep -P "${PIDS[1]}" | tr '\n' ' ')
ticks() {
  local t=0
  for p in "$@"; do t=$((t + $(cpu_ticks "$p"))); done
  echo "$t"
}
measure() {  # port pids... → "req/s cpu-µs-per-request"
  local port=$1
  shift
  local t0 t1
  t0=$(ticks "$@")
  wrk -t2 -c64 -d"${DURATION}s" -H 'Accept-Encoding: gzip' "http://127.0.0.1:$port/$ASSET" >"$WORK/wrk.out"
  t1=$(ticks "$@")
  awk -v a="$t0" -v b="$t1" -v t="$TCK" '
    /requests in/ {n = $1}
    /Requests\/sec/ {r = $2}
    END {printf "%d %.2f\n", r, (b - a) / t * 1e6 / n}' "$WORK/wrk.out"
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

sr=() sc=() nr=() nc=()
for _ in $(seq "$ROUNDS"); do
  read -r -a m <<<"$(measure "$SRV_PORT" "$SRV_PID")"
  sr+=("${m[0]}"); sc+=("${m[1]}")
  # shellcheck disable=SC2086
  read -r -a m <<<"$(measure "$NGX_PORT" $NGX_WORKERS)"
  nr+=("${m[0]}"); nc+=("${m[1]}")
done
msr=$(printf "%s\n" "${sr[@]}" | median); mnr=$(printf "%s\n" "${nr[@]}" | median)
msc=$(printf "%s\n" "${sc[@]}" | median); mnc=$(printf "%s\n" "${nc[@]}" | median)
echo "GET /$ASSET ($(stat -c %s "web/dist/$ASSET") bytes, $(fetch "$SRV_PORT" | wc -c) gzip), Accept-Encoding gzip, median of $ROUNDS runs"
printf "%12s %12s %6s %10s %10s %6s\n" "server req/s" "nginx req/s" "ratio" "server µs" "nginx µs" "ratio"
printf "%12s %12s %6s %10s %10s %6s   (req/s runs: %s / %s)\n" "$msr" "$mnr" \
  "$(awk -v a="$msr" -v b="$mnr" 'BEGIN {printf "%.2f", a/b}')" "$msc" "$mnc" \
  "$(awk -v a="$mnc" -v b="$msc" 'BEGIN {printf "%.2f", a/b}')" "${sr[*]}" "${nr[*]}"
