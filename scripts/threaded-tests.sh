#!/usr/bin/env bash
# Runs the threaded tests (GoogleTest suites whose names end in "Threaded") of a built tree again
# and again on two cores, as a slow or busy machine would run them; any failure fails the script.
#   scripts/threaded-tests.sh [build folder] [repeats]     (defaults: build, 20)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
repeats=${2:-20}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
start=$SECONDS
taskset -c 0,1 ctest --test-dir "$build" -R '^([A-Za-z0-9_]+\.)?[A-Za-z0-9_]+Threaded\.' --no-tests=error \
  --repeat "until-fail:$repeats" -j 2 --output-on-failure
echo "threaded tests in $build: $repeats runs each in $((SECONDS - start)) s"
