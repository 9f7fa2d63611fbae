#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in their own build directory and runs each for
# FUZZ_SECONDS on its seed corpus (fuzz/corpus/<target>); fails when any target crashes.
# FUZZ_TARGETS="a b" limits the run to those targets.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
JOBS=${JOBS:-$(nproc)}

if [[ -x scripts/build-web.sh ]]; then scripts/build-web.sh; fi
if [[ ! -f $BUILD_DIR/build.ninja ]]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$BUILD_DIR" -G Ninja -DFUZZ=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD_DIR" -j "$JOBS" --target fuzz_all -- --quiet

targets=${FUZZ_TARGETS:-$(cd fuzz && ls -- *.cpp | sed 's/\.cpp$//')}
failed=()
for t in $targets; do
  # New inputs go to the build directory; the seeds in the repository stay as committed.
  work=$BUILD_DIR/corpus/$t crashes=$BUILD_DIR/crashes/$t
  mkdir -p "$work" "$crashes"
  log=$BUILD_DIR/fuzz-$t.log
  if "$BUILD_DIR/fuzz/fuzz_$t" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$crashes/" "$work" "fuzz/corpus/$t" >"$log" 2>&1; then
    runs=$(awk '/^stat::number_of_executed_units/ {print $2}' "$log")
    rss=$(awk '/^stat::peak_rss_mb/ {print $2}' "$log")
    cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)
    echo "fuzz $t: ok, ${FUZZ_SECONDS} s, $runs runs, ${cov:-cov: ?}, peak RSS $rss MB"
  else
    echo "fuzz $t: FAILED, see $log and $crashes/" >&2
    failed+=("$t")
  fi
done
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz: crashes in ${failed[*]}" >&2
  exit 1
fi
