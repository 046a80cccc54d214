#!/usr/bin/env bash
# wendra~ example: renders a 440 Hz tone and a voice-like sound (or the WAV files given) through
# examples/wendra/shift.patch, a fifth up and an octave down, each without and with envelope
# correction, and measures every result.
#   examples/wendra/run.sh [--check] [input.wav ...]
# Writes <out>/<input>-shifted.wav (4 channels) and <out>/<input>-shifted-<1..4>.wav, where <out> is
# $OUT or build/wendra-example. PATCHRUN names the runner to use (default: build it in build/).
# --check: exit 1 unless the generated tone comes out at 660 Hz and at 220 Hz (within 0.5 %), and
# envelope correction keeps the voice's spectral centroid an octave down within 10 % of the original
# (without it the centroid falls by more than a third).
#
# Columns: the strongest component, the lowest component within 20 dB of it, the spectral centroid.
# With correction every moved peak takes the level of the envelope at its target: on the voice this
# keeps the formants in place; on the tone over faint noise it lifts the noise that lands near the
# tone, which then covers the corrected tone an octave down.
set -euo pipefail
cd "$(dirname "$0")/../.."

check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
if [ -z "${PATCHRUN:-}" ]; then
  scripts/bootstrap.sh python3
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
  mkdir -p build
  if ! cmake --build build -j "$(nproc)" >build/build.log 2>&1; then
    cat build/build.log >&2
    exit 1
  fi
  PATCHRUN=build/bin/patchrun
fi
out=${OUT:-build/wendra-example}
mkdir -p "$out"
sounds=examples/wendra/sounds.py

inputs=("$@")
if [ ${#inputs[@]} -eq 0 ]; then
  python3 "$sounds" make "$out"
  inputs=("$out/tone440.wav" "$out/voice.wav")
fi

names=("fifth up" "fifth up, corrected" "octave down" "octave down, corrected")
ratios=(1.5 1.5 0.5 0.5)
failed=0
declare -a centroids
printf '%-12s %-24s %12s %12s %12s\n' input setting strongest lowest centroid
for input in "${inputs[@]}"; do
  stem=$(basename "${input%.*}")
  shifted="$out/$stem-shifted.wav"
  "$PATCHRUN" --rate 48000 --input "$input" --render "$shifted" --duration 2000 examples/wendra/shift.patch 2>"$out/$stem.log" ||
    { cat "$out/$stem.log" >&2; exit 1; }
  python3 "$sounds" split "$shifted" "$out"
  read -r in_strong in_low in_centroid < <(python3 "$sounds" measure "$input")
  printf '%-12s %-24s %9s Hz %9s Hz %9s Hz\n' "$stem" original "$in_strong" "$in_low" "$in_centroid"
  for k in 1 2 3 4; do
    read -r strong low centroid < <(python3 "$sounds" measure "$out/$stem-shifted-$k.wav")
    printf '%-12s %-24s %9s Hz %9s Hz %9s Hz\n' "" "${names[k - 1]}" "$strong" "$low" "$centroid"
    centroids[k]=$centroid
    if [ $check -eq 1 ] && [ "$stem" = tone440 ] && [ $((k % 2)) -eq 1 ]; then
      want=$(python3 -c "print(440 * ${ratios[k - 1]})")
      if ! python3 -c "import sys; sys.exit(0 if abs($strong - $want) <= $want * 0.005 else 1)"; then
        echo "check failed: $stem, ${names[k - 1]}: $strong Hz, expected $want Hz" >&2
        failed=1
      fi
    fi
  done
  if [ $check -eq 1 ] && [ "$stem" = voice ] &&
    ! python3 -c "import sys; o, d, c = $in_centroid, ${centroids[3]}, ${centroids[4]}; sys.exit(0 if abs(c - o) <= 0.1 * o and d < 0.67 * o else 1)"; then
    echo "check failed: voice centroid $in_centroid Hz, an octave down ${centroids[3]} Hz, corrected ${centroids[4]} Hz" >&2
    failed=1
  fi
done
echo "results in $out/"
exit $failed
