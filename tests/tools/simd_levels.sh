#!/usr/bin/env bash
# The same bytes at every CPU level: the tool decodes every corpus file
# (fancy and replicated chroma, scaled, grayscale, quantized) and compresses
# images with TESSERA_SIMD=none, sse41, avx2 and avx512, and the outputs must be
# identical files.
# usage: simd_levels.sh TOOL WORK_DIR CORPUS_DIR
set -u
T=$1
W=$2
CORPUS=$3
rm -rf "$W"
mkdir -p "$W"
cd "$W" || exit 1

fail() {
  echo "FAIL [simd_levels]: $*" >&2
  exit 1
}

# Runs the tool at every level with the same arguments (OUT is the output
# file name); the exit statuses and the files must agree.
same_at_every_level() {  # OUT ARGS...
  local out=$1
  shift
  local want_status=""
  for level in none sse41 avx2 avx512; do
    TESSERA_SIMD=$level "$T" "$@" -o "$level.$out" >/dev/null 2>"$level.err"
    local status=$?
    [ -z "$want_status" ] && want_status=$status
    [ "$status" -eq "$want_status" ] || fail "exit status $status at $level, $want_status at none: $*"
    if [ "$status" -eq 0 ]; then
      cmp -s "none.$out" "$level.$out" || fail "$level output differs from portable: $*"
    fi
  done
  rm -f none."$out" sse41."$out" avx2."$out" avx512."$out"
  [ "$want_status" -eq 0 ]
}

decoded=0
for f in "$CORPUS"/jpeg/*.jp*g "$CORPUS"/photo/*.jp*g; do
  for opts in "" "--nofancy" "-s 1/2" "-s 1/4" "-s 1/8" "--nofancy -s 1/2" "-g" "-c 256 --onepass"; do
    # shellcheck disable=SC2086
    same_at_every_level out.ppm decompress $opts "$f" && decoded=$((decoded + 1))
  done
  same_at_every_level out.bmp decompress -f bmp "$f"
done
[ "$decoded" -ge 100 ] || fail "only $decoded decodes succeeded"

# Compression from the image formats whose rows go through the packing kernels.
run_tool() { "$T" "$@" || fail "exit status $? from: $*"; }
photo=$(ls "$CORPUS"/photo/*.jp*g | head -n 1)
run_tool decompress -s 1/2 -o image.ppm "$photo"
run_tool decompress -s 1/2 -f bmp -o image.bmp "$photo"
for input in image.ppm image.bmp; do
  for opts in "" "-q 90 --sample 1x1" "--sample 2x1" "--progressive" "-g" "--dct float"; do
    # shellcheck disable=SC2086
    same_at_every_level out.jpg compress $opts "$input" || fail "compress $opts $input failed"
  done
done
# 12-bit files coded from the photo, decoded through the 16-bit pipeline.
for opts in "" "--sample 2x1" "--sample 1x1 --progressive"; do
  # shellcheck disable=SC2086
  run_tool compress --precision 12 $opts -o twelve.jpg image.ppm
  for dopts in "" "--nofancy" "-s 1/2" "-s 1/8" "-g"; do
    # shellcheck disable=SC2086
    same_at_every_level out.ppm decompress $dopts twelve.jpg || fail "12-bit decompress $dopts"
  done
done
echo "simd_levels: $decoded decodes and the compressions agree at every level"
