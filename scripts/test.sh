#!/usr/bin/env bash
# Runs every test: throwaway MariaDB and Redis for the integration suites, stopped on any exit.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}

if [[ -x scripts/test-services.sh ]]; then
  TEST_SERVICES_DIR=$(mktemp -d /tmp/backoffice-test.XXXXXX)
  export TEST_SERVICES_DIR
  trap 'scripts/test-services.sh stop "$TEST_SERVICES_DIR"; rm -rf "$TEST_SERVICES_DIR"' EXIT
  # Prints the environment (TEST_MYSQL_*, TEST_REDIS_*) that the integration suites read.
  eval "$(scripts/test-services.sh start "$TEST_SERVICES_DIR")"
fi

(cd "$BUILD_DIR" && ctest --output-on-failure --no-tests=error)

if [[ -x scripts/test-web.sh ]]; then scripts/test-web.sh; fi
