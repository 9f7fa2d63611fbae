#!/usr/bin/env bash
# The concurrency-heavy suites (tsan_tests) under ThreadSanitizer in build-tsan, on throwaway
# MariaDB and Redis; fails on any data race or other report.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${TSAN_BUILD_DIR:-build-tsan}
JOBS=${JOBS:-$(nproc)}

# The console bundle is compiled into internal_api; only its built files are needed here.
if [[ -x scripts/build-web.sh ]]; then scripts/build-web.sh; fi
if [[ ! -f $BUILD_DIR/build.ninja ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Tsan >/dev/null
fi
cmake --build "$BUILD_DIR" -j "$JOBS" --target tsan_tests -- --quiet

# halt_on_error: the first report fails its test rather than scrolling past in a passing one.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp ${TSAN_OPTIONS:-}"
BUILD_DIR=$BUILD_DIR WEB_TESTS=0 scripts/test.sh
