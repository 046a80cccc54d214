#!/usr/bin/env bash
# The peak memory of a kasbo "read" of the 14.7 MB track text file that bench/compare-peers.sh makes
# (run its read job once first): the process's peak resident set (`/usr/bin/time -v`, "Maximum
# resident set size") for the read patch and for the trivial patch (an empty run), medians of RUNS
# (default 5), and both over the file's size. A benchmark, not a test: CI does not run it.
#   bench/read-memory.sh [PATCHRUN]      (default: build/bin/patchrun; CORE default 11)
set -euo pipefail
cd "$(dirname "$0")/.."
runner=${1:-build/bin/patchrun}
core=${CORE:-11}
runs=${RUNS:-5}
out=$(realpath "${OUT:-build/bench-peers}")
[ -f "$out/tracks.txt" ] || { echo "no $out/tracks.txt: run JOBS=read bench/compare-peers.sh first" >&2; exit 1; }
peak() {  # median peak RSS in KiB of `$runner -d 0 $1`
  for ((k = 0; k < runs; k++)); do
    /usr/bin/time -v taskset -c "$core" "$runner" -d 0 "$1" 2>&1 >/dev/null | awk '/Maximum resident/ { print $6 }'
  done | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
read_kib=$(peak "$out/read.patch")
empty_kib=$(peak "$out/trivial.patch")
file_bytes=$(stat -c %s "$out/tracks.txt")
awk -v r="$read_kib" -v e="$empty_kib" -v f="$file_bytes" 'BEGIN {
  printf "file %.1f MB; peak RSS: read %.1f MB (%.2fx the file), empty run %.1f MB, read less empty %.1f MB (%.2fx)\n",
    f / 1e6, r * 1024 / 1e6, r * 1024 / f, e * 1024 / 1e6, (r - e) * 1024 / 1e6, (r - e) * 1024 / f }'
