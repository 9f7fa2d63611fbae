#!/usr/bin/env bash
# What error replies cost the real server: its memory before and after 1,000 failing event posts
# spread over every worker, and the latency of a failing post against a stored one. Private
# MariaDB and Redis on loopback, all stopped on exit.
#
#   bench/error_replies.sh [REQUESTS=1000] [CLIENTS=32]     (BUILD_DIR defaults to build; SERVER=path
#                                                           measures another build of the server)
set -euo pipefail
cd "$(dirname "$0")/.."
REQUESTS=${1:-1000}
CLIENTS=${2:-32}
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j2 --target bench_error_replies $([[ -n ${SERVER:-} ]] || echo server) >/dev/null
LOAD="$BUILD_DIR/bench/bench_error_replies"
# shellcheck source=bench/real_server.sh
source bench/real_server.sh
threads() { awk '/Threads/ {print $2}' "/proc/$SRV_PID/status"; }
real_server_start ""

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "server RSS when it first answers: $(rss_kb) kB"
sleep 3
R0=$(rss_kb)
echo "server RSS 3 s later: $R0 kB ($(threads) threads)"
FIRST=$("$LOAD" 127.0.0.1 "$HTTP_PORT" "$APP_KEY" fail 1 1)
echo "first failing post: $FIRST"
echo "server RSS after it: $(rss_kb) kB"

echo "== one client, back to back: stored posts, then failing posts (latency)"
OK=$("$LOAD" 127.0.0.1 "$HTTP_PORT" "$APP_KEY" ok 1 300)
echo "$OK"
FAIL=$("$LOAD" 127.0.0.1 "$HTTP_PORT" "$APP_KEY" fail 1 300)
echo "$FAIL"

echo "== $REQUESTS failing posts from $CLIENTS clients, twice (memory)"
R1=$(rss_kb)
"$LOAD" 127.0.0.1 "$HTTP_PORT" "$APP_KEY" fail "$CLIENTS" "$REQUESTS"
R2=$(rss_kb)
echo "server RSS: $R1 -> $R2 kB"
"$LOAD" 127.0.0.1 "$HTTP_PORT" "$APP_KEY" fail "$CLIENTS" "$REQUESTS"
R3=$(rss_kb)
echo "server RSS: $R2 -> $R3 kB"
# Stopped first: alike errors are counted, and the counts still pending are written at the stop.
kill -TERM "$SRV_PID"
wait "$SRV_PID" || true
SRV_PID=
echo "error entries written whole: $(grep $'\tERROR\t' "$WORK/server.log" | grep -vc $'\tERROR\trepeated: '), counted: $(
  grep -o '"suppressed": [0-9]*' "$WORK/server.log" | awk '{n += $2} END {print n + 0}')"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }
echo "== summary"
awk -v r0="$R0" -v r2="$R2" -v r3="$R3" -v ok="$(echo "$OK" | field p50_ms)" \
    -v fail="$(echo "$FAIL" | field p50_ms)" -v n="$REQUESTS" 'BEGIN {
  printf "growth over the first %d failing posts after start-up: %.1f MB, over the next %d: %.1f MB (goal < 10)\n", n, (r2 - r0) / 1024, n, (r3 - r2) / 1024;
  printf "median latency: stored %.2f ms, failing %.2f ms, difference %.2f ms (goal: a few ms)\n", ok, fail, fail - ok }'
