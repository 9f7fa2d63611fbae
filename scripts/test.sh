#!/usr/bin/env bash
# Runs every test: throwaway MariaDB and Redis for the integration suites, and a three-node
# Galera cluster for the suites that need several nodes, stopped on any exit.
# WEB_TESTS=0 leaves out the console's tests (the sanitizer passes run the C++ suites only).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}

if [[ -x scripts/test-services.sh ]]; then
  TEST_SERVICES_DIR=$(mktemp -d /tmp/backoffice-test.XXXXXX)
  export TEST_SERVICES_DIR
  trap 'scripts/test-services.sh stop-galera "$TEST_SERVICES_DIR"; scripts/test-services.sh stop "$TEST_SERVICES_DIR"
        rm -rf "$TEST_SERVICES_DIR"' EXIT
  # The cluster takes ~18 s to come up: it starts beside the single servers.
  scripts/test-services.sh start-galera "$TEST_SERVICES_DIR" >"$TEST_SERVICES_DIR/galera.env" &
  galera=$!
  # Prints the environment (TEST_MYSQL_*, TEST_REDIS_*) that the integration suites read.
  eval "$(scripts/test-services.sh start "$TEST_SERVICES_DIR")"
  # TEST_GALERA_* likewise.
  wait "$galera" || { echo "test: the Galera cluster did not start" >&2; exit 1; }
  eval "$(cat "$TEST_SERVICES_DIR/galera.env")"
fi

# Every server and helper process a test starts copies its output here (tests/support/process.cpp).
if [[ -n ${TEST_SERVICES_DIR:-} ]]; then
  export TEST_LOG_DIR=$TEST_SERVICES_DIR/logs
  mkdir -p "$TEST_LOG_DIR"
fi

run_logs=("$BUILD_DIR/Testing/Temporary/LastTest.log")
if [[ -n ${GTEST_EXCLUDE+x} ]]; then
  # The sanitizer pass: each test binary runs once as a whole, leaving out GTEST_EXCLUDE (a gtest
  # filter of tests that mostly wait out deadlines). A process per test costs a sanitizer build
  # more than its tests do.
  run_logs=()
  for bin in unit_tests e2e_tests; do
    [[ -x $BUILD_DIR/$bin ]] || continue
    mkdir -p "$BUILD_DIR/Testing"
    log=$BUILD_DIR/Testing/$bin.log
    run_logs+=("$log")
    rc=0
    (cd "$BUILD_DIR" && "./$bin" --gtest_filter="-$GTEST_EXCLUDE" </dev/null >"Testing/$bin.log" 2>&1) || rc=$?
    if [[ $rc != 0 ]]; then
      grep -a -E '^\[  FAILED  \]|^SUMMARY: |ERROR: [A-Za-z]+Sanitizer' "$log" | head -40 >&2
      tail -n 60 "$log" >&2
      echo "test: $bin failed with $rc (its whole output: $log)" >&2
      exit 1
    fi
    echo "test: $bin: $(grep -a -E '^\[  PASSED  \]' "$log")"
  done
else
  (cd "$BUILD_DIR" && ctest --output-on-failure --no-tests=error)
fi

# No log of the run may hold a configured secret: the run's random database passwords anywhere
# in the tests' output, and the fixed secrets of the end-to-end configurations in what the
# started processes wrote.
if [[ -n ${TEST_LOG_DIR:-} ]]; then
  mapfile -t logs < <(find "$TEST_LOG_DIR" -type f)
  all=("${run_logs[@]}" "${logs[@]}")
  fixed=$(grep -v '^#' tests/support/log-secrets.txt)
  leaks=$( { grep -a -n -F -e "$TEST_MYSQL_PASSWORD" -e "${TEST_GALERA_PASSWORD:-$TEST_MYSQL_PASSWORD}" "${all[@]}" || true
             grep -a -n -F -e "$fixed" "${logs[@]}" /dev/null || true; } )
  if [[ -n $leaks ]]; then
    echo "test: configured secrets in the logs:" >&2
    echo "$leaks" | cut -c1-300 >&2
    exit 1
  fi
  echo "test: no configured secret in ${#all[@]} logs ($(cat "${all[@]}" | wc -c) bytes)"
  # A sanitizer's report from a server a test killed reaches no exit code: look for it here.
  if reports=$(grep -a -l -E '^SUMMARY: [A-Za-z]+Sanitizer' "${all[@]}"); then
    echo "test: sanitizer reports in:" $reports >&2
    exit 1
  fi
fi

if [[ ${WEB_TESTS:-1} != 0 && -x scripts/test-web.sh ]]; then scripts/test-web.sh; fi
