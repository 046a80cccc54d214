#!/usr/bin/env bash
# Renders the same jobs with the runner and, where they are installed, with two other programs, pinned
# to one core, the programs' runs interleaved, and prints the median times and the ratios. A
# benchmark, not a test: CI does not run it.
#   bench/compare-peers.sh [PATCHRUN]      (default: build/bin/patchrun)
# CORE (default 11), RUNS (default 7), OUT (default build/bench-peers).
# The jobs:
#   pitch   30 s of mono 48 kHz input 7 semitones up: the runner with wendra~ in quonda~ 2048 4
#           (bench/renders/shift7.patch) against `soundstretch IN OUT -pitch=7` (Debian: soundstretch)
#   voices  512 stereo looping voices over one 10 s stereo buffer, summed, 10 s rendered to a file:
#           tundal~ against a Pd patch of phasor~ -> tabread4~ per channel (Debian: puredata-core,
#           run as `pd -batch`), and against the same tundal~ voices inside Pd through the patchhost
#           library (build/pd, `pd -batch -lib patchhost`)
# A program that is not installed is left out, and so is its ratio.
set -euo pipefail
cd "$(dirname "$0")/.."
runner=${1:-build/bin/patchrun}
core=${CORE:-11}
runs=${RUNS:-7}
out=$(mkdir -p "${OUT:-build/bench-peers}" && realpath "${OUT:-build/bench-peers}")
[ -f "$out/in30.wav" ] || python3 bench/renders/make_input.py mono "$out/in30.wav" 30 48000
[ -f "$out/buf10.wav" ] || python3 bench/renders/make_input.py stereo "$out/buf10.wav" 10 48000
voices=512
bench/renders/voices.sh $voices "$out/buf10.wav" >"$out/voices.patch"

# The same voices for Pd: voice v reads from (v * 37) mod 8000 + 500 ms for 1 s at 0.8 + 0.4 v / N
# speed (a phasor~ of that many Hz scaled to 48000 samples), both channels through tabread4~.
write_pd_patch() {
  local f=$1 n=$2
  {
    echo "#N canvas 0 0 800 600 12;"
    echo "#X obj 10 10 loadbang;"                                   # 0
    echo "#X obj 10 40 t b b b;"                                    # 1
    echo "#X msg 10 70 read -resize $out/buf10.wav bufL bufR;"      # 2
    echo "#X obj 10 100 soundfiler;"                                # 3
    echo "#X obj 300 10 table bufL;"                                # 4
    echo "#X obj 300 40 table bufR;"                                # 5
    echo "#X msg 100 70 \; pd dsp 1;"                               # 6
    echo "#X msg 200 70 open -bytes 4 $out/pd.wav \, start;"        # 7
    echo "#X obj 200 400 writesf~ 2;"                               # 8
    echo "#X obj 100 130 delay 10000;"                              # 9
    echo "#X msg 100 160 stop;"                                     # 10
    echo "#X msg 100 190 \; pd quit;"                               # 11
    echo "#X obj 100 220 t b b;"                                    # 12
    local v base=13
    for ((v = 0; v < n; v++)); do
      local hz offset
      hz=$(awk -v v=$v -v n=$n 'BEGIN { printf "%.6f", 0.8 + 0.4 * v / n }')
      offset=$(( ((v * 37) % 8000 + 500) * 48 ))
      echo "#X obj 10 250 phasor~ $hz;"
      echo "#X obj 10 280 *~ 48000;"
      echo "#X obj 10 310 +~ $offset;"
      echo "#X obj 10 340 tabread4~ bufL;"
      echo "#X obj 100 340 tabread4~ bufR;"
    done
    echo "#X connect 0 0 1 0;"
    echo "#X connect 1 2 2 0;"   # first the buffer (a trigger fires right to left)
    echo "#X connect 2 0 3 0;"
    echo "#X connect 1 1 6 0;"   # then DSP on
    echo "#X connect 1 0 7 0;"   # then the file opened and started
    echo "#X connect 1 0 9 0;"
    echo "#X connect 7 0 8 0;"
    echo "#X connect 9 0 12 0;"
    echo "#X connect 12 1 10 0;" # stop the file, then quit
    echo "#X connect 12 0 11 0;"
    echo "#X connect 10 0 8 0;"
    for ((v = 0; v < n; v++)); do
      local o=$((base + 5 * v))
      echo "#X connect $o 0 $((o + 1)) 0;"
      echo "#X connect $((o + 1)) 0 $((o + 2)) 0;"
      echo "#X connect $((o + 2)) 0 $((o + 3)) 0;"
      echo "#X connect $((o + 2)) 0 $((o + 4)) 0;"
      echo "#X connect $((o + 3)) 0 8 0;"
      echo "#X connect $((o + 4)) 0 8 1;"
    done
  } >"$f"
}

# The runner's voices inside Pd: the same tundal~ boxes, messages and buffer through the library.
write_pd_tundal_patch() {
  local f=$1 n=$2
  {
    echo "#N canvas 0 0 800 600 12;"
    echo "#X obj 10 10 loadbang;"                                   # 0
    echo "#X obj 10 40 t b b b;"                                    # 1
    echo "#X obj 300 10 samples~ snd $out/buf10.wav;"               # 2
    echo "#X msg 100 70 \; pd dsp 1;"                               # 3
    echo "#X msg 200 70 open -bytes 4 $out/pd-tundal.wav \, start;" # 4
    echo "#X obj 200 400 writesf~ 2;"                               # 5
    echo "#X obj 100 130 delay 10000;"                              # 6
    echo "#X msg 100 160 stop;"                                     # 7
    echo "#X msg 100 190 \; pd quit;"                               # 8
    echo "#X obj 100 220 t b b;"                                    # 9
    local v base=10
    for ((v = 0; v < n; v++)); do
      local start dur
      start=$(( (v * 37) % 8000 + 500 ))
      dur=$(awk -v v=$v -v n=$n 'BEGIN { printf "%.3f", 1000 / (0.8 + 0.4 * v / n) }')
      echo "#X msg 10 250 start $start $((start + 1000)) $dur;"
      echo "#X obj 10 280 tundal~ snd 2 @loop 1;"
    done
    echo "#X connect 0 0 1 0;"
    echo "#X connect 1 1 3 0;"
    echo "#X connect 1 0 4 0;"
    echo "#X connect 1 0 6 0;"
    echo "#X connect 4 0 5 0;"
    echo "#X connect 6 0 9 0;"
    echo "#X connect 9 1 7 0;"
    echo "#X connect 9 0 8 0;"
    echo "#X connect 7 0 5 0;"
    for ((v = 0; v < n; v++)); do
      local o=$((base + 2 * v))
      echo "#X connect 1 2 $o 0;"
      echo "#X connect $o 0 $((o + 1)) 0;"
      echo "#X connect $((o + 1)) 0 5 0;"
      echo "#X connect $((o + 1)) 1 5 1;"
    done
  } >"$f"
}

declare -A cmd
names=()
add() { names+=("$1"); cmd[$1]=$2; }
add "pitch:runner" "$runner -r 48000 -i $out/in30.wav -o $out/runner-pitch.wav -d 30000 bench/renders/shift7.patch"
if command -v soundstretch >/dev/null; then
  add "pitch:soundstretch" "soundstretch $out/in30.wav $out/soundstretch.wav -pitch=7"
else
  echo "soundstretch is not installed: the pitch job runs with the runner only" >&2
fi
add "voices:runner" "$runner -r 48000 -o $out/runner-voices.wav -d 10000 $out/voices.patch"
if command -v pd >/dev/null; then
  write_pd_patch "$out/voices.pd" $voices
  add "voices:pd" "pd -batch -r 48000 -open $out/voices.pd"
  if [ -f build/pd/patchhost/patchhost.pd_linux ]; then
    write_pd_tundal_patch "$out/voices-tundal.pd" $voices
    add "voices:pd-tundal" "pd -batch -noprefs -noaudio -r 48000 -path build/pd -lib patchhost -open $out/voices-tundal.pd"
  else
    echo "the Pd library is not built (build/pd/patchhost): the voices job runs without tundal~ in Pd" >&2
  fi
else
  echo "pd is not installed: the voices job runs with the runner only" >&2
fi

# Interleaved: every round runs every command once, so a slower stretch of the machine falls on all.
declare -A times
for ((r = 0; r < runs; r++)); do
  for name in "${names[@]}"; do
    t0=$(date +%s%N)
    taskset -c "$core" ${cmd[$name]} >/dev/null 2>"$out/last.log" || { cat "$out/last.log" >&2; exit 1; }
    t1=$(date +%s%N)
    times[$name]+="$(( (t1 - t0) / 1000 )) "
  done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
declare -A med
for name in "${names[@]}"; do
  med[$name]=$(echo "${times[$name]}" | median)
  seconds=30
  [[ $name == voices:* ]] && seconds=10
  awk -v n="$name" -v us="${med[$name]}" -v s=$seconds \
    'BEGIN { printf "%-20s median %9.1f ms  %8.1fx real time\n", n, us / 1000, s / (us / 1e6) }'
done
ratio() {  # job other
  [ -n "${med[$1:$2]:-}" ] || return 0
  awk -v a="${med[$1:runner]}" -v b="${med[$1:$2]}" -v j="$1" -v o="$2" \
    'BEGIN { printf "%s: %s takes %.2fx the runner'"'"'s time\n", j, o, b / a }'
}
ratio pitch soundstretch
ratio voices pd
ratio voices pd-tundal
if [ -n "${med[voices:pd]:-}" ] && [ -n "${med[voices:pd-tundal]:-}" ]; then
  awk -v a="${med[voices:pd-tundal]}" -v b="${med[voices:pd]}" \
    'BEGIN { printf "voices: pd (tabread4~) takes %.2fx the time of pd-tundal (tundal~ inside Pd)\n", b / a }'
fi
