#!/usr/bin/env bash
# The feedback list's CSV download of ROWS rows over HTTP from the real server: its time, its size,
# and the server's memory before, at its peak and after (VmRSS; the peak from VmHWM, reset before
# each download, and from sampling VmRSS every 10 ms). Private MariaDB and Redis on loopback, all
# stopped on exit.
#
#   bench/export.sh [ROWS=100000] [RUNS=3]     (BUILD_DIR defaults to build; SERVER=path measures
#                                              another build of the server)
set -euo pipefail
cd "$(dirname "$0")/.."
ROWS=${1:-100000}
RUNS=${2:-3}
BUILD_DIR=${BUILD_DIR:-build}
if [[ -z ${SERVER:-} ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD_DIR" -j2 --target server >/dev/null
fi
# shellcheck source=bench/real_server.sh
source bench/real_server.sh
PHONE=13800000000
PASSWORD=Bench-export-1
real_server_start "init_admin: {name: bench, phone: \"$PHONE\", password: \"$PASSWORD\"}"
hwm_kb() { awk '/VmHWM/ {print $2}' "/proc/$SRV_PID/status"; }

# Rows like players' reports: a Chinese text of about 60 characters, a comma and quotes in every
# tenth, a device, a version, one of the statuses and categories, spread over a month.
mysql_sql "$MY_DIR" "
USE bench_game;
INSERT INTO feedbacks (device_id, app_version, platform, category, content, contact, status, created_at, updated_at)
SELECT CONCAT('dev-', seq % 5000), CONCAT('1.', seq % 7, '.0'), IF(seq % 3, 'windows', 'android'),
       ELT(1 + seq % 4, 'bug', 'suggestion', 'content', 'other'),
       CONCAT('第', seq, '条反馈：读档后角色名字显示成问号，门派弟子的属性也全部归零了，希望尽快修复',
              IF(seq % 10 = 0, '，比如\"张三\", 李四', '')),
       IF(seq % 5 = 0, CONCAT('qq:', seq), ''), ELT(1 + seq % 4, 'open', 'in_progress', 'resolved', 'ignored'),
       NOW() - INTERVAL (seq % 43200) MINUTE, NOW()
FROM seq_1_to_$ROWS;"
echo "feedback rows: $(mysql_sql "$MY_DIR" 'SELECT COUNT(*) FROM bench_game.feedbacks')"

TOKEN=$(curl -sf "http://127.0.0.1:$HTTP_PORT/admin/api/auth/login" -H 'Content-Type: application/json' \
  -d "{\"phone\":\"$PHONE\",\"password\":\"$PASSWORD\"}" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
[[ -n $TOKEN ]] || { echo "sign-in failed" >&2; exit 1; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
sleep 2
for run in $(seq 1 "$RUNS"); do
  before=$(rss_kb)
  # Writing 5 resets the peak (VmHWM) to the present size.
  echo 5 >"/proc/$SRV_PID/clear_refs"
  (peak=0; while kill -0 "$SRV_PID" 2>/dev/null; do r=$(rss_kb); ((r > peak)) && peak=$r && echo "$peak" >"$WORK/sampled"; sleep 0.01; done) &
  sampler=$!
  out=$(curl -s -o "$WORK/export.csv" -w '%{http_code} %{time_total} %{size_download}' \
    -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$HTTP_PORT/admin/api/feedbacks/export")
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  peak=$(hwm_kb)
  sleep 1
  after=$(rss_kb)
  read -r code secs bytes <<<"$out"
  lines=$(($(wc -l <"$WORK/export.csv") - 1))
  awk -v run="$run" -v code="$code" -v s="$secs" -v b="$bytes" -v l="$lines" -v r0="$before" -v hwm="$peak" \
      -v smp="$(cat "$WORK/sampled" 2>/dev/null || echo 0)" -v r1="$after" 'BEGIN {
    printf "run %d: HTTP %s, %d rows (CRLF lines less the header), %.1f MB in %.2f s; RSS before %.1f MB, peak %.1f MB (sampled %.1f), after %.1f MB: +%.1f MB at the peak (goals: < 2 s, < 20 MB)\n",
      run, code, l, b / 1048576, s, r0 / 1024, hwm / 1024, smp / 1024, r1 / 1024, (hwm - r0) / 1024 }'
done
echo "first lines of the last file:"
head -c 400 "$WORK/export.csv" | head -3
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
