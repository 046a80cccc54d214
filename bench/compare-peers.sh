#!/usr/bin/env bash
# Runs the same jobs with the runner and, where they are installed, with other programs (peers:
# scripts/bootstrap.sh --peers installs them), pinned to one core, the programs' runs interleaved, and
# prints the median times and the ratios. A benchmark, not a test: CI does not run it.
#   bench/compare-peers.sh [PATCHRUN]      (default: build/bin/patchrun)
# CORE (default 11), RUNS (default 7; the start-up job runs 5 times as often), OUT (default
# build/bench-peers), JOBS (default "pitch voices startup read play").
# The jobs, each timed as a whole process:
#   pitch    30 s of mono 48 kHz input 7 semitones up: the runner with wendra~ in quonda~ 2048 4
#            (bench/renders/shift7.patch) against `soundstretch IN OUT -pitch=7` (Debian: soundstretch)
#            and `rubberband -p 7 IN OUT` (Debian: rubberband-cli)
#   voices   512 stereo looping voices over one 10 s stereo buffer, summed, 10 s rendered to a file:
#            tundal~ against a Pd patch of phasor~ -> tabread4~ per channel (Debian: puredata-core,
#            run as `pd -batch`), and against the same tundal~ voices inside Pd through the patchhost
#            library (build/pd, `pd -batch -lib patchhost`)
#   pdcost   where the voices' time goes inside Pd: the same 512 tundal~ boxes never started (idle),
#            in the runner and inside Pd; the Pd patch with Pd's own [sig~] in place of each tundal~
#            (floor: the same boxes, connections and sums), with and without the library loaded;
#            and each quitting right after Pd's DSP compile (-load: start-up, loading, compiling)
#   startup  a trivial patch (one message printed at time 0): the runner against `pd -nogui -batch`
#   read     a 14.7 MB track text file of 128 tracks x 10,000 events read into kasbo, against Pd's
#            [text define] reading the same file (MB/s of the file over the whole process)
#   play     those 128 tracks played to one sink (10 s of logical time, as fast as it goes), against
#            Pd's 128 [text sequence -w 1] over the same tracks; each program's read job is taken off
#            its time, and the figure is events per second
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

# The text jobs' tracks: one file in the recorder's form, and one file per track for Pd's sequencers
# (each line a wait of 1 ms and the event, as the recorder's file holds them).
tracks=128 events=10000
if [ ! -f "$out/tracks.txt" ]; then
  python3 - "$out" $tracks $events <<'PY'
import os, sys
out, tracks, events = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(os.path.join(out, "pd-tracks"), exist_ok=True)
with open(os.path.join(out, "tracks.txt"), "w") as whole:
    for t in range(1, tracks + 1):
        lines = ["1 note %d 100;\n" % (e % 128) if e % 2 else "1 %d;\n" % e for e in range(events)]
        whole.write("track %d;\n" % t + "".join(lines) + "end;\n")
        with open(os.path.join(out, "pd-tracks", "t%d.txt" % t), "w") as one:
            one.writelines(lines)
PY
fi
printf 'comment one message at time 0;\nbox p print;\nat 0 p hello;\n' >"$out/trivial.patch"
printf 'box k kasbo %d;\nat 0 k read %s;\n' $tracks "$out/tracks.txt" >"$out/read.patch"
{
  echo "box k kasbo $tracks;"
  echo "box sink route x;"
  for ((t = 1; t <= tracks; t++)); do echo "connect k $t sink 0;"; done
  echo "at 0 k read $out/tracks.txt;"
  echo "at 0 k play;"
} >"$out/play.patch"
{
  echo "#N canvas 0 0 400 300 12;"
  echo "#X obj 10 10 loadbang;"
  echo "#X obj 10 40 print pd;"
  echo "#X msg 10 70 hello \, \; pd quit;"
  echo "#X connect 0 0 2 0;"
  echo "#X connect 2 0 1 0;"
} >"$out/trivial.pd"
{
  echo "#N canvas 0 0 400 300 12;"
  echo "#X obj 10 10 loadbang;"
  echo "#X msg 10 40 read $out/tracks.txt;"
  echo "#X obj 10 70 text define whole;"
  echo "#X msg 200 40 \; pd quit;"
  echo "#X obj 200 10 t b b;"
  echo "#X connect 0 0 4 0;"
  echo "#X connect 4 1 1 0;"
  echo "#X connect 1 0 2 0;"
  echo "#X connect 4 0 3 0;"
} >"$out/read.pd"
# Pd: each track read into its [text define], then every [text sequence] started; quit after the
# 10 s of logical time the tracks last (Pd's batch mode runs logical time as fast as it goes).
write_pd_play() {
  local f=$1 withplay=$2
  {
    echo "#N canvas 0 0 800 600 12;"
    echo "#X obj 10 10 loadbang;"      # 0
    echo "#X obj 10 40 t b b b;"       # 1
    echo "#X obj 10 70 delay 10100;"   # 2
    echo "#X msg 10 100 \; pd quit;"   # 3
    echo "#X obj 10 130 t a;"          # 4: the sink
    local t base=5
    for ((t = 1; t <= tracks; t++)); do
      echo "#X msg 10 160 read $out/pd-tracks/t$t.txt;"
      echo "#X obj 10 190 text define t$t;"
      echo "#X msg 10 220 line 0 \, auto;"
      echo "#X obj 10 250 text sequence t$t -w 1;"
    done
    echo "#X connect 0 0 1 0;"
    echo "#X connect 1 0 2 0;"
    echo "#X connect 2 0 3 0;"
    for ((t = 1; t <= tracks; t++)); do
      local o=$((base + 4 * (t - 1)))
      echo "#X connect 1 2 $o 0;"
      echo "#X connect $o 0 $((o + 1)) 0;"
      if [ "$withplay" = 1 ]; then
        echo "#X connect 1 1 $((o + 2)) 0;"
        echo "#X connect $((o + 2)) 0 $((o + 3)) 0;"
        echo "#X connect $((o + 3)) 0 4 0;"
      fi
    done
  } >"$f"
}
write_pd_play "$out/readtracks.pd" 0
write_pd_play "$out/play.pd" 1

jobs=${JOBS:-pitch voices startup read play}

# The runner's voices inside Pd: the same tundal~ boxes, messages and buffer through the library.
# KIND: play (the voices), idle (the same boxes never started) or floor (Pd's own [sig~] in place of
# each tundal~, its outlet into both channels: the same boxes, connections and sums without us);
# MS: how long it renders (0: quits right after the DSP compile).
write_pd_tundal_patch() {
  local f=$1 n=$2 kind=${3:-play} ms=${4:-10000}
  {
    echo "#N canvas 0 0 800 600 12;"
    echo "#X obj 10 10 loadbang;"                                   # 0
    echo "#X obj 10 40 t b b b;"                                    # 1
    if [ "$kind" = floor ]; then
      echo "#X obj 300 10 table snd;"                               # 2
    else
      echo "#X obj 300 10 samples~ snd $out/buf10.wav;"             # 2
    fi
    echo "#X msg 100 70 \; pd dsp 1;"                               # 3
    echo "#X msg 200 70 open -bytes 4 $out/pd-tundal.wav \, start;" # 4
    echo "#X obj 200 400 writesf~ 2;"                               # 5
    echo "#X obj 100 130 delay $ms;"                                # 6
    echo "#X msg 100 160 stop;"                                     # 7
    echo "#X msg 100 190 \; pd quit;"                               # 8
    echo "#X obj 100 220 t b b;"                                    # 9
    local v base=10
    for ((v = 0; v < n; v++)); do
      local start dur
      start=$(( (v * 37) % 8000 + 500 ))
      dur=$(awk -v v=$v -v n=$n 'BEGIN { printf "%.3f", 1000 / (0.8 + 0.4 * v / n) }')
      case $kind in
        play) echo "#X msg 10 250 start $start $((start + 1000)) $dur;"; echo "#X obj 10 280 tundal~ snd 2 @loop 1;" ;;
        idle) echo "#X msg 10 250 stop;"; echo "#X obj 10 280 tundal~ snd 2 @loop 1;" ;;
        floor) echo "#X msg 10 250 0;"; echo "#X obj 10 280 sig~;" ;;
      esac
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
      if [ "$kind" = floor ]; then
        echo "#X connect $((o + 1)) 0 5 1;"
      else
        echo "#X connect $((o + 1)) 1 5 1;"
      fi
    done
  } >"$f"
}

declare -A cmd
names=()
add() { [[ " $jobs " == *" ${1%%:*} "* ]] || return 0; names+=("$1"); cmd[$1]=$2; }
have() { command -v "$1" >/dev/null || { echo "$1 is not installed: its jobs run without it" >&2; return 1; }; }
add "pitch:runner" "$runner -r 48000 -i $out/in30.wav -o $out/runner-pitch.wav -d 30000 bench/renders/shift7.patch"
have soundstretch && add "pitch:soundstretch" "soundstretch $out/in30.wav $out/soundstretch.wav -pitch=7"
have rubberband && add "pitch:rubberband" "rubberband -p 7 $out/in30.wav $out/rubberband.wav"
add "voices:runner" "$runner -r 48000 -o $out/runner-voices.wav -d 10000 $out/voices.patch"
grep -v '^at ' "$out/voices.patch" >"$out/voices-idle.patch"
add "pdcost:runner-idle" "$runner -r 48000 -o $out/runner-idle.wav -d 10000 $out/voices-idle.patch"
add "pdcost:runner-load" "$runner -r 48000 -o $out/runner-load.wav -d 0 $out/voices.patch"
add "startup:runner" "$runner $out/trivial.patch"
add "read:runner" "$runner -d 0 $out/read.patch"
add "play:runner" "$runner -d 10100 $out/play.patch"
add "play:runner-read" "$runner -d 0 $out/read.patch"
if have pd; then
  write_pd_patch "$out/voices.pd" $voices
  add "voices:pd" "pd -batch -r 48000 -open $out/voices.pd"
  add "startup:pd" "pd -nogui -batch -open $out/trivial.pd"
  add "read:pd" "pd -nogui -batch -open $out/read.pd"
  add "play:pd" "pd -nogui -batch -open $out/play.pd"
  add "play:pd-read" "pd -nogui -batch -open $out/readtracks.pd"
  if [ -f build/pd/patchhost/patchhost.pd_linux ]; then
    write_pd_tundal_patch "$out/voices-tundal.pd" $voices
    add "voices:pd-tundal" "pd -batch -noprefs -noaudio -r 48000 -path build/pd -lib patchhost -open $out/voices-tundal.pd"
    # Where the library's time goes inside Pd: the same patch with nothing playing, and Pd's own
    # floor; each also quitting right after the DSP compile (start-up, loading, compiling).
    pdlib="pd -batch -noprefs -noaudio -r 48000 -path build/pd -lib patchhost -open"
    pdonly="pd -batch -noprefs -noaudio -r 48000 -open"
    for ms in 10000 0; do
      suffix=$([ $ms = 0 ] && echo "-load" || true)
      write_pd_tundal_patch "$out/pdcost-idle$suffix.pd" $voices idle $ms
      write_pd_tundal_patch "$out/pdcost-floor$suffix.pd" $voices floor $ms
      add "pdcost:pd-tundal-idle$suffix" "$pdlib $out/pdcost-idle$suffix.pd"
      add "pdcost:pd-floor-lib$suffix" "$pdlib $out/pdcost-floor$suffix.pd"
      add "pdcost:pd-floor$suffix" "$pdonly $out/pdcost-floor$suffix.pd"
    done
    write_pd_tundal_patch "$out/pdcost-play-load.pd" $voices play 0
    add "pdcost:pd-tundal-load" "$pdlib $out/pdcost-play-load.pd"
  else
    echo "the Pd library is not built (build/pd/patchhost): the voices job runs without tundal~ in Pd" >&2
  fi
else
  echo "pd is not installed: its jobs run with the runner only" >&2
fi

# Interleaved: every round runs every command once, so a slower stretch of the machine falls on all.
declare -A times
for ((r = 0; r < runs * 5; r++)); do
  for name in "${names[@]}"; do
    [[ $name == startup:* ]] || ((r < runs)) || continue
    t0=$(date +%s%N)
    taskset -c "$core" ${cmd[$name]} >/dev/null 2>"$out/last.log" || { cat "$out/last.log" >&2; exit 1; }
    t1=$(date +%s%N)
    times[$name]+="$(( (t1 - t0) / 1000 )) "
  done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
declare -A med
bytes=$(stat -c %s "$out/tracks.txt")
for name in "${names[@]}"; do
  med[$name]=$(echo "${times[$name]}" | median)
  figure=""
  case $name in
    pitch:*) figure=$(awk -v us="${med[$name]}" 'BEGIN { printf "%8.1fx real time", 30 / (us / 1e6) }') ;;
    voices:*) figure=$(awk -v us="${med[$name]}" 'BEGIN { printf "%8.1fx real time", 10 / (us / 1e6) }') ;;
    read:*) figure=$(awk -v us="${med[$name]}" -v b="$bytes" 'BEGIN { printf "%8.1f MB/s", b / us }') ;;
  esac
  printf "%-20s median %9.2f ms  %s\n" "$name" "$(awk -v us="${med[$name]}" 'BEGIN { print us / 1000 }')" "$figure"
done
# Playing: the time of the read-and-play run less that of the read alone, per event.
for p in runner pd; do
  [ -n "${med[play:$p]:-}" ] || continue
  med[playing:$p]=$(awk -v a="${med[play:$p]}" -v b="${med[play:$p-read]}" 'BEGIN { print a - b }')
  awk -v us="${med[playing:$p]}" -v n=$((tracks * events)) -v p=$p \
    'BEGIN { printf "%-20s %9.2f ms  %8.2f M events/s\n", "playing:" p, us / 1000, n / us }'
done
ratio() {  # job other
  [ -n "${med[$1:$2]:-}" ] && [ -n "${med[$1:runner]:-}" ] || return 0
  awk -v a="${med[$1:runner]}" -v b="${med[$1:$2]}" -v j="$1" -v o="$2" \
    'BEGIN { printf "%s: %s takes %.2fx the runner'"'"'s time\n", j, o, b / a }'
}
ratio pitch soundstretch
ratio pitch rubberband
ratio voices pd
ratio startup pd
ratio read pd
ratio playing pd
ratio voices pd-tundal
if [ -n "${med[voices:pd]:-}" ] && [ -n "${med[voices:pd-tundal]:-}" ]; then
  awk -v a="${med[voices:pd-tundal]}" -v b="${med[voices:pd]}" \
    'BEGIN { printf "voices: pd (tabread4~) takes %.2fx the time of pd-tundal (tundal~ inside Pd)\n", b / a }'
fi
