#!/usr/bin/env bash
# Renders file to file with one or more builds of the runner, pinned to one core, with hyperfine
# (Debian package hyperfine), and prints each render's real-time factor (seconds of audio per second
# of the whole process, start-up included) and the ratios between the runners of each job.
#   bench/render_bench.sh [PATCHRUN ...]      (default: build/bin/patchrun)
# CORE (default 11) is the core, RUNS (default 10) the runs per command, OUT (default
# build/bench-renders) where the inputs and outputs go. The jobs:
#   copy    30 s of mono 48 kHz input through in~ -> out~ (the runner's own reading and writing)
#   wendra  the same input 7 semitones up by wendra~ in quonda~ 2048 4
#   voices  512 stereo looping tundal~ voices summed into out~, 10 s
set -euo pipefail
cd "$(dirname "$0")/.."
runners=("$@")
[ ${#runners[@]} -eq 0 ] && runners=(build/bin/patchrun)
core=${CORE:-11}
runs=${RUNS:-10}
out=${OUT:-build/bench-renders}
mkdir -p "$out"
command -v hyperfine >/dev/null || { echo "render_bench: needs hyperfine (scripts/bootstrap.sh hyperfine)" >&2; exit 1; }
[ -f "$out/in30.wav" ] || python3 bench/renders/make_input.py mono "$out/in30.wav" 30 48000
[ -f "$out/buf10.wav" ] || python3 bench/renders/make_input.py stereo "$out/buf10.wav" 10 48000
bench/renders/voices.sh 512 "$(realpath "$out/buf10.wav")" >"$out/voices512.patch"

job() {  # name seconds patch [runner options]
  local name=$1 seconds=$2 patch=$3
  shift 3
  local cmds=() k=0
  for r in "${runners[@]}"; do
    cmds+=("$r -r 48000 $* -o $out/$name.$k.wav -d $((seconds * 1000)) $patch")
    k=$((k + 1))
  done
  # hyperfine itself is pinned: the runners inherit the core, and no other program's start-up is timed.
  taskset -c "$core" hyperfine -N -w 2 -r "$runs" --export-json "$out/$name.json" "${cmds[@]}" >"$out/$name.txt" 2>&1 ||
    { cat "$out/$name.txt" >&2; exit 1; }
  python3 - "$out/$name.json" "$name" "$seconds" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
name, seconds = sys.argv[2], float(sys.argv[3])
first = results[0]["median"]
for k, r in enumerate(results):
    print("%-7s runner %d: median %8.4f s (min %.4f, max %.4f)  %8.1fx real time  %.2fx runner 0"
          % (name, k, r["median"], r["min"], r["max"], seconds / r["median"], first / r["median"]))
PY
}

for k in "${!runners[@]}"; do echo "runner $k: ${runners[k]}"; done
job copy 30 bench/renders/copy.patch -i "$out/in30.wav"
job wendra 30 bench/renders/shift7.patch -i "$out/in30.wav"
job voices 10 "$out/voices512.patch"
echo "512 voices: voices per core = 512 x real-time factor"
