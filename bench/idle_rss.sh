#!/usr/bin/env bash
# Resident memory of the real server at rest: when it first answers, then each second until it
# has settled. Private MariaDB and Redis on loopback, all stopped on exit.
#
#   bench/idle_rss.sh [SECONDS=20]      (SERVER=path measures another build of the server)
set -euo pipefail
cd "$(dirname "$0")/.."
IDLE=${1:-20}
BUILD_DIR=${BUILD_DIR:-build}
[[ -n ${SERVER:-} ]] || cmake --build "$BUILD_DIR" -j2 --target server >/dev/null
# shellcheck source=bench/real_server.sh
source bench/real_server.sh
real_server_start ""
hwm_kb() { awk '/VmHWM/ {print $2}' "/proc/$SRV_PID/status"; }

echo "server: ${SERVER:-$BUILD_DIR/bin/server}; load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
FIRST=$(rss_kb)
SAMPLES=()
for _ in $(seq 1 "$IDLE"); do
  sleep 1
  SAMPLES+=("$(rss_kb)")
done
echo "RSS kB each second: ${SAMPLES[*]}"
awk -v first="$FIRST" -v at3="${SAMPLES[2]}" -v last="${SAMPLES[-1]}" -v hwm="$(hwm_kb)" -v n="$IDLE" 'BEGIN {
  printf "RSS when it first answers %.1f MB, 3 s later %.1f MB, after %d s %.1f MB (peak %.1f MB)\n",
    first / 1024, at3 / 1024, n, last / 1024, hwm / 1024 }'
