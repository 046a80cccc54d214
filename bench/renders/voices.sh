#!/usr/bin/env bash
# Writes a patch of N stereo looping tundal~ voices summed into out~ 2, each at its own place in one
# stereo buffer and at 0.8 to 1.2 x speed (1 s loops in a 10 s buffer, no crossfade, as a table
# reader in another host would play them).
#   bench/renders/voices.sh N BUFFER.wav > voices.patch
set -euo pipefail
n=$1
buffer=$2
echo "comment $n stereo looping players summed into a stereo output;"
echo "box snd samples~ snd $buffer;"
echo "box out out~ 2;"
for ((v = 0; v < n; v++)); do
  echo "box v$v tundal~ snd 2 @loop 1;"
  echo "connect v$v 0 out 0;"
  echo "connect v$v 1 out 1;"
done
for ((v = 0; v < n; v++)); do
  start=$(( (v * 37) % 8000 + 500 ))
  # speed 0.8 + 0.4 v / n: a 1 s loop played in 1000 / speed ms
  dur=$(awk -v v=$v -v n=$n 'BEGIN { printf "%.3f", 1000 / (0.8 + 0.4 * v / n) }')
  echo "at 0 v$v start $start $((start + 1000)) $dur;"
done
