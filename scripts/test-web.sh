#!/usr/bin/env bash
# Tests of the web console: unit tests (Vitest), then browser tests in Debian's Chromium against
# the real server on the test MariaDB and Redis (started here unless scripts/test.sh already did).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
export BUILD_DIR=${BUILD_DIR:-build}

if [[ -z ${TEST_MYSQL_HOST:-} ]]; then
  TEST_SERVICES_DIR=$(mktemp -d /tmp/backoffice-test.XXXXXX)
  trap '"$ROOT/scripts/test-services.sh" stop "$TEST_SERVICES_DIR"; rm -rf "$TEST_SERVICES_DIR"' EXIT
  eval "$("$ROOT/scripts/test-services.sh" start "$TEST_SERVICES_DIR")"
fi

cd web
npx --no-install vitest run
# Screenshots of every page land in /tmp/console-shots (CONSOLE_SHOTS_DIR), outside the repository.
node --test --test-concurrency=1 e2e/
