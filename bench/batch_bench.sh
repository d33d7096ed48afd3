#!/usr/bin/env bash
# Batch decoding: a folder of photos decoded by one `tessera decompress
# --out-dir` run on every core (-j, the default) against the same run on one
# core (-j 1). Run by hand; prints both times and their ratio, which should
# come close to the number of cores. The decoded images (about 12 MB each)
# are written under TMPDIR: TMPDIR=/dev/shm keeps the disk out of the
# measurement.
# usage: bench/batch_bench.sh TOOL [COPIES] [JOBS]
#   TOOL    the tessera binary (a release build: build/release/tools/tessera)
#   COPIES  photos in the folder (default 200), made from the corpus photos
#   JOBS    workers for the parallel run (default: all cores)
set -eu
TOOL=$(realpath "$1")
COPIES=${2:-200}
JOBS=${3:-$(nproc)}
HERE=$(cd "$(dirname "$0")" && pwd)
PHOTOS=("$HERE"/../tests/data/corpus/photo/*.jpg)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir "$WORK/in"
for ((i = 0; i < COPIES; i++)); do
  cp "${PHOTOS[i % ${#PHOTOS[@]}]}" "$WORK/in/photo$i.jpg"
done

seconds() {  # runs the command, prints its wall time in seconds
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}

one=$(seconds "$TOOL" decompress "$WORK"/in/*.jpg --out-dir "$WORK/one" -j 1)
all=$(seconds "$TOOL" decompress "$WORK"/in/*.jpg --out-dir "$WORK/all" -j "$JOBS")
# The outputs must not depend on the number of workers.
diff -rq "$WORK/one" "$WORK/all" >/dev/null || { echo "outputs differ" >&2; exit 1; }
awk -v n="$COPIES" -v one="$one" -v j="$JOBS" -v all="$all" \
  'BEGIN { printf "%d photos: -j 1 %.2f s, -j %d %.2f s, ratio %.2f\n", n, one, j, all, one / all }'
