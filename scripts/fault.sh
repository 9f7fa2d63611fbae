#!/usr/bin/env bash
# Fault checks against the real server (tests/fault/fault.py): private MariaDB and Redis in a
# scratch directory, removed at the end. FAULT_CHECKS="kill9 redis" runs a subset.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
WORK=$(mktemp -d /tmp/backoffice-fault.XXXXXX)
# Debian's interpreter: the checks use its standard library only.
PYTHON=/usr/bin/python3
cleanup() {
  # A run cut short during the sigstop check may leave MariaDB stopped, deaf to SIGTERM.
  if [[ -f $WORK/mysql/mysqld.pid ]]; then kill -CONT "$(cat "$WORK/mysql/mysqld.pid")" 2>/dev/null || true; fi
  # shellcheck source=lib/services.sh
  (source scripts/lib/services.sh; redis_stop "$WORK/redis"; mysql_stop "$WORK/mysql") || true
  if [[ ${FAULT_KEEP:-0} == 1 ]]; then echo "fault: logs kept in $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
# shellcheck disable=SC2086
"$PYTHON" tests/fault/fault.py "$BUILD_DIR/bin/server" "$WORK" ${FAULT_CHECKS:-}
