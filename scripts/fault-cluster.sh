#!/usr/bin/env bash
# Fault checks on the loopback cluster (tests/fault/cluster.py): a cluster of its own, started by
# scripts/cluster.sh in a scratch directory on free ports, stopped and removed at the end.
#   scripts/fault-cluster.sh [CHECK...]   (or FAULT_CLUSTER_CHECKS="galera-kill9 jobs"); all when none
# FAULT_KEEP=1 keeps the directory with every log.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
# Debian's interpreter: the checks use its standard library only.
PYTHON=/usr/bin/python3
# shellcheck disable=SC2206
CHECKS=(${FAULT_CLUSTER_CHECKS:-} "$@")
began=$SECONDS

WORK=$(mktemp -d /tmp/backoffice-fault-cluster.XXXXXX)
# mariadbd runs as mysql and must reach its directory below this one.
chmod 755 "$WORK"
export CLUSTER_DIR=$WORK/cluster
# shellcheck source=lib/cluster.sh
source scripts/lib/cluster.sh

# Free ports below the kernel's range for outgoing connections, so that a node restarted during a
# check finds its port still free.
pick_ports() {
  local base port taken
  for _ in $(seq 1 40); do
    base=$((20000 + RANDOM % 100 * 100))
    CLUSTER_BASE_PORT=$base
    taken=0
    for port in $((base + 99)) $(cl_all_ports); do
      if cl_port_listening "$port"; then taken=1 && break; fi
    done
    if [[ $taken == 0 ]]; then
      export CLUSTER_BASE_PORT=$base CLUSTER_PORT=$((base + 99))
      return 0
    fi
  done
  echo "fault-cluster: no free range of ports found" >&2
  return 1
}

START_PID=
cleanup() {
  local n
  set +e
  # A run cut short during the SIGSTOP check may leave a node stopped, deaf to SIGTERM.
  for n in $(seq 1 "$CLUSTER_NODES"); do cl_signal "$(galera_pidfile "$n")" CONT 2>/dev/null; done
  # Through the running start when there is one; by the pid files, which also name what a check
  # started again, when there is none.
  [[ -d $CLUSTER_DIR ]] && scripts/cluster.sh stop >>"$WORK/cluster.log" 2>&1
  [[ -n $START_PID ]] && wait "$START_PID" 2>/dev/null
  echo "fault-cluster: everything stopped; $((SECONDS - began)) s in all" >&2
  if [[ ${FAULT_KEEP:-0} == 1 ]]; then
    echo "fault-cluster: logs kept in $WORK" >&2
  else
    rm -rf "$WORK"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

pick_ports
echo "fault-cluster: starting a cluster in $CLUSTER_DIR (HAProxy on $CLUSTER_PORT, nodes from $CLUSTER_BASE_PORT)" >&2
start_at=$SECONDS
setsid scripts/cluster.sh start >"$WORK/cluster.log" 2>&1 </dev/null &
START_PID=$!
until grep -q "ready in" "$WORK/cluster.log"; do
  if ! kill -0 "$START_PID" 2>/dev/null; then
    echo "fault-cluster: the cluster did not start:" >&2
    tail -20 "$WORK/cluster.log" >&2
    exit 1
  fi
  sleep 0.5
done
echo "fault-cluster: figures: cluster-start: start_s=$((SECONDS - start_at))" >&2
"$PYTHON" tests/fault/cluster.py "$BUILD_DIR/bin/server" "$CLUSTER_DIR" "${CHECKS[@]}"
