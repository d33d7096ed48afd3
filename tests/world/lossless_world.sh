#!/usr/bin/env bash
# Lossless files of the tessera tool checked by independent decoders:
# jpeg-lossless-decoder-js (npm, installed into tests/world by .ci/run) for
# every predictor, precisions 2 to 16 and point transforms, and Debian's
# pvrg-jpeg for the predictors it decodes as the standard does (1, 4 and 5,
# no point transform).
# usage: lossless_world.sh TOOL DATA_DIR WORK_DIR
# Exit 77 (skipped) when a decoder is missing, except under CI, which
# installs them: there a missing decoder fails.
set -u
T=$1
DATA=$2/lossless
W=$3
HERE=$(cd "$(dirname "$0")" && pwd)

missing=""
command -v node >/dev/null || missing+=" node"
[ -f "$HERE/node_modules/jpeg-lossless-decoder-js/package.json" ] ||
  missing+=" jpeg-lossless-decoder-js (npm install --prefix tests/world)"
command -v pvrg-jpeg >/dev/null || missing+=" pvrg-jpeg"
if [ -n "$missing" ]; then
  if [ -n "${CI:-}" ]; then
    echo "FAIL: CI installs the independent decoders, but these are missing:$missing" >&2
    exit 1
  fi
  echo "skipped: missing$missing"
  exit 77
fi

rm -rf "$W"
mkdir -p "$W"
cd "$W" || exit 1
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# An 8-bit RGB source, made from the 10-bit one by the tool itself.
"$T" compress --lossless 1 -o rgb10.jpg "$DATA/rgb10.ppm" || fail "compress rgb10"
"$T" decompress --depth 8 -o rgb8.ppm rgb10.jpg || fail "decompress --depth 8"

checked=0
triples=()
for source in "$DATA/gray16.pgm" "$DATA/gray12.pgm" "$DATA/gray8.pgm" "$DATA/gray2.pgm" rgb8.ppm; do
  for predictor in 1 2 3 4 5 6 7; do
    for pt in 0 1 3; do
      case "$source" in *gray2*) [ $pt -gt 1 ] && continue ;; esac
      out="p$predictor-t$pt-$(basename "$source").jpg"
      "$T" compress --lossless "$predictor,$pt" -o "$out" "$source" ||
        fail "compress --lossless $predictor,$pt $source"
      triples+=("$out" "$source" "$pt")
      checked=$((checked + 1))
    done
  done
done
node "$HERE/lossless_check.js" "${triples[@]}" || fail "jpeg-lossless-decoder-js disagrees"

# pvrg-jpeg writes each component as raw samples (big-endian above 8 bits):
# the bytes of a binary PGM after its header.
for source in gray16 gray12 gray8; do
  for predictor in 1 4 5; do
    "$T" compress --lossless "$predictor" -o out.jpg "$DATA/$source.pgm" || fail "compress $source"
    rm -f pvrg.1
    pvrg-jpeg -d -s out.jpg -o pvrg >/dev/null 2>&1
    [ -f pvrg.1 ] || fail "pvrg-jpeg decoded nothing from predictor $predictor, $source"
    size=$(stat -c %s pvrg.1)
    tail -c "$size" "$DATA/$source.pgm" | cmp -s - pvrg.1 ||
      fail "pvrg-jpeg disagrees: predictor $predictor, $source"
    checked=$((checked + 1))
  done
done
echo "$checked files decoded alike by the independent decoders"
