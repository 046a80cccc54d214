#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (in build-fuzz/) and runs each one for a bounded
# time (FUZZ_SECONDS, default 60). An input that crashes, leaks or hangs a target is kept in
# host/tests/fuzz_regressions/<target>/ (recorder/fuzz/regressions/<target>/ for the recorder's
# targets), which the normal test suite replays; commit it with the fix.
#   scripts/fuzz.sh                 every target
#   scripts/fuzz.sh json patch      some of them
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh

seconds=${FUZZ_SECONDS:-60}
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(atomtext json patch midi_file kasbo_text kasbo_json)

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOST_FUZZ=ON \
  -DHOST_BUILD_BENCH=OFF >/dev/null
# The runner too, so that it keeps building with clang and the fuzzing instrumentation.
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]/#/fuzz_}" patchrun

export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for t in "${targets[@]}"; do
  kept=host/tests/fuzz_regressions/$t
  seeds=host/fuzz/corpus/$t
  if [[ $t == kasbo_* ]]; then
    kept=recorder/fuzz/regressions/$t
    seeds=recorder/fuzz/corpus/$t
  fi
  limit=$seconds
  # The recorder's targets: at most 40 s each, to keep CI's total time in bounds.
  [[ $t == kasbo_* ]] && limit=$((seconds < 40 ? seconds : 40))
  # The MIDI file reader: a small format whose coverage levels off within seconds: at most 30 s.
  [[ $t == midi_file ]] && limit=$((seconds < 30 ? seconds : 30))
  corpus=build-fuzz/corpus/$t  # grows from run to run; the seeds stay in the source tree
  mkdir -p "$kept" "$corpus"
  echo "== fuzzing $t for ${limit} s"
  if ! build-fuzz/bin/fuzz_"$t" -max_total_time="$limit" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$kept/" "$corpus" "$seeds"; then
    echo "fuzz: $t failed; the input is kept in $kept/" >&2
    status=1
  fi
done
exit $status
