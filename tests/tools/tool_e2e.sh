#!/usr/bin/env bash
# End-to-end cases of the tessera tool, one per CTest test.
# usage: tool_e2e.sh CASE TOOL IMAGE_COMPARE WORK_DIR CORPUS_DIR
# Every file the tool writes is read back with stb_image (image_compare),
# an independent decoder; exit statuses and error lines are checked as a
# user would see them.
set -u
CASE=$1
T=$2
CMP=$3
W=$4
CORPUS=$5
rm -rf "$W"
mkdir -p "$W"
cd "$W" || exit 1

fail() {
  echo "FAIL [$CASE]: $*" >&2
  exit 1
}
# Runs a command that must succeed.
run() {
  "$@" || fail "exit status $? from: $*"
}
# Runs a command with its output in out.txt and err.txt; checks the status.
expect_status() {
  local want=$1
  shift
  "$@" >out.txt 2>err.txt
  local got=$?
  if [ "$got" -ne "$want" ]; then
    cat err.txt >&2
    fail "expected exit status $want, got $got from: $*"
  fi
}
expect_in() {  # FILE TEXT: FILE contains TEXT
  grep -qF -- "$2" "$1" || { cat "$1" >&2; fail "'$2' not found in $1"; }
}
# The error output is one line naming the file.
one_line_about() {  # (warnings before the error are their own lines)
  local lines
  lines=$(grep -vc ": warning: " err.txt)
  [ "$lines" -eq 1 ] || { cat err.txt >&2; fail "expected one error line, got $lines"; }
  expect_in err.txt "$1"
}
psnr_at_least() { run "$CMP" psnr "$1" "$2" "$3" >/dev/null; }
card() {  # WxH: the tool's own test card as card.ppm
  run "$T" demo --size "$1" --card card.ppm >/dev/null
}

case "$CASE" in
demo)
  expect_status 0 "$T" demo --size 320x240 -o demo.jpg --card card.ppm
  expect_in out.txt "320x240 test card"
  expect_in out.txt "ratio"
  expect_in out.txt "PSNR"
  psnr=$(sed -n 's/.*PSNR \([0-9.]*\) dB.*/\1/p' out.txt)
  awk -v p="$psnr" 'BEGIN { exit !(p >= 30) }' || fail "demo PSNR $psnr below 30 dB"
  psnr_at_least demo.jpg card.ppm 30
  expect_status 0 "$T" demo --size 64x48 --progressive --optimize -q 95
  expect_in out.txt "progressive, optimized"
  ;;

help_and_version)
  expect_status 0 "$T" --version
  expect_in out.txt "tessera "
  for cmd in compress decompress transform info demo; do
    expect_status 0 "$T" "$cmd" --help
    expect_in out.txt "usage: tessera $cmd"
    expect_status 0 "$T" "$cmd" -h
  done
  expect_status 2 "$T"
  expect_in err.txt "usage: tessera COMMAND"
  expect_status 0 "$T" decomp --help  # commands abbreviate too
  expect_in out.txt "usage: tessera decompress"
  ;;

formats)
  card 97x61  # odd sizes: partial MCUs, BMP row padding
  run "$T" compress card.ppm -o c.jpg
  # The card's saturated colors and fine detail lose much to 4:2:0 chroma
  # at this size; the sharp check is our decoding against stb's.
  psnr_at_least c.jpg card.ppm 22
  run "$T" decompress c.jpg -o out.ppm
  psnr_at_least out.ppm c.jpg 30  # our decoding against stb's
  for f in bmp tga png; do
    run "$T" decompress c.jpg -o "out.$f"
    psnr_at_least "out.$f" out.ppm 99  # identical pixels in every format
  done
  run "$T" decompress -f bmp c.jpg -o out.img
  psnr_at_least out.img out.ppm 99
  for f in ppm bmp tga png; do
    run "$T" compress "out.$f" -o "re_$f.jpg"
    psnr_at_least "re_$f.jpg" card.ppm 21
  done
  cmp -s re_ppm.jpg re_bmp.jpg || fail "PPM and BMP input gave different JPEG files"
  cmp -s re_ppm.jpg re_tga.jpg || fail "PPM and Targa input gave different JPEG files"
  cmp -s re_ppm.jpg re_png.jpg || fail "PPM and PNG input gave different JPEG files"
  # Gray files in and out.
  run "$T" decompress -f pgm c.jpg -o gray.pgm
  for f in bmp tga png; do
    run "$T" decompress -g c.jpg -o "gray.$f"
    psnr_at_least "gray.$f" gray.pgm 99
    run "$T" compress "gray.$f" -o "gray_$f.jpg"
    run "$T" info "gray_$f.jpg" >info.txt
    expect_in info.txt "1 component (grayscale)"
    psnr_at_least "gray_$f.jpg" gray.pgm 30
  done
  ;;

stdio)
  card 80x60
  run "$T" compress card.ppm -o file.jpg
  "$T" compress <card.ppm >pipe.jpg || fail "compress from standard input"
  cmp -s file.jpg pipe.jpg || fail "standard input gave a different file"
  cat card.ppm | "$T" compress - >pipe2.jpg || fail "compress from a pipe"
  cmp -s file.jpg pipe2.jpg || fail "a pipe gave a different file"
  run "$T" decompress file.jpg -o file.ppm
  "$T" decompress <pipe.jpg >pipe.ppm || fail "decompress to standard output"
  cmp -s file.ppm pipe.ppm || fail "standard output differs from -o"
  cat pipe.jpg | "$T" decompress -f png >pipe.png || fail "PNG to standard output"
  psnr_at_least pipe.png file.ppm 99
  "$T" compress card.ppm | "$T" decompress -f bmp >chain.bmp || fail "compress | decompress"
  psnr_at_least chain.bmp file.ppm 99
  "$T" info <file.jpg >info.txt || fail "info from standard input"
  expect_in info.txt "standard input: JPEG 80x60"
  ;;

grayscale)
  card 120x90
  run "$T" compress -g card.ppm -o g.jpg
  run "$T" info g.jpg >info.txt
  expect_in info.txt "1 component (grayscale)"
  run "$T" compress card.ppm -o c.jpg
  run "$T" decompress -g c.jpg -o from_color.pgm
  run "$T" decompress g.jpg -o from_gray.pgm
  head -c 2 from_gray.pgm | grep -q P5 || fail "a grayscale JPEG is not written as PGM"
  psnr_at_least from_color.pgm from_gray.pgm 30
  psnr_at_least g.jpg from_gray.pgm 30
  ;;

scaled)
  card 200x150
  run "$T" compress card.ppm -o c.jpg
  for s in "1/1 200 150" "1/2 100 75" "1/4 50 38" "1/8 25 19"; do
    set -- $s
    run "$T" decompress --scale "$1" c.jpg -o "s.png"
    run "$CMP" size s.png "$2" "$3" >/dev/null
  done
  run "$T" decompress c.jpg -o plain.ppm
  run "$T" decompress -s 1/1 c.jpg -o one.ppm
  cmp -s plain.ppm one.ppm || fail "scale 1/1 differs from no scaling"
  ;;

quantized)
  card 160x120
  run "$T" compress card.ppm -o c.jpg
  run "$T" decompress c.jpg -o full.ppm
  run "$T" decompress --colors 16 c.jpg -o q16.gif
  run "$CMP" colors q16.gif 16 >/dev/null
  psnr_at_least q16.gif full.ppm 15
  run "$T" decompress c.jpg -o auto.gif  # GIF output reduces to 256 colors
  run "$CMP" colors auto.gif 256 >/dev/null
  psnr_at_least auto.gif full.ppm 25
  run "$T" decompress --onepass --dither ordered -c 100 c.jpg -o one.bmp
  run "$CMP" colors one.bmp 100 >/dev/null
  run "$T" decompress --dither none -c 32 c.jpg -o plain.png
  run "$CMP" colors plain.png 32 >/dev/null
  run "$T" decompress -g -c 8 c.jpg -o g8.tga
  run "$CMP" colors g8.tga 8 >/dev/null
  run "$T" decompress -c 64 -s 1/2 c.jpg -o qs.ppm
  run "$CMP" size qs.ppm 80 60 >/dev/null
  run "$CMP" colors qs.ppm 64 >/dev/null
  ;;

colormap)
  card 96x72
  run "$T" compress card.ppm -o c.jpg
  printf 'P3 4 2 255\n0 0 0  255 255 255  255 0 0  0 255 0\n0 0 255  255 255 0  0 255 255  255 0 255\n' >map.ppm
  run "$T" decompress --map map.ppm c.jpg -o mapped.ppm
  run "$CMP" colors mapped.ppm 8 >/dev/null
  # The same colors as a binary PPM, which stb can read for the check.
  printf 'P6 8 1 255\n\0\0\0\377\377\377\377\0\0\0\377\0\0\0\377\377\377\0\0\377\377\377\0\377' >map6.ppm
  run "$CMP" subset mapped.ppm map6.ppm
  run "$T" decompress --map map6.ppm -f bmp c.jpg -o mapped.bmp
  run "$CMP" subset mapped.bmp map6.ppm
  psnr_at_least mapped.bmp mapped.ppm 99
  run "$T" decompress -c 12 c.jpg -o twelve.gif
  run "$T" decompress --map twelve.gif --dither none c.jpg -o mapped.gif
  run "$CMP" colors mapped.gif 16 >/dev/null
  run "$CMP" subset mapped.gif twelve.gif
  run "$T" compress -g card.ppm -o g.jpg
  expect_status 1 "$T" decompress --map map.ppm g.jpg -o x.ppm
  one_line_about "g.jpg"
  printf 'BM nonsense' >bad.map
  expect_status 1 "$T" decompress --map bad.map c.jpg -o x.ppm
  one_line_about "bad.map"
  expect_in err.txt "Colormap file must be a GIF or PPM image"
  ;;

options)
  card 128x96
  run "$T" compress --progressive --optimize --restart 1 --dct fast --smooth 10 \
    --sample 1x1,1x1,1x1 --qslots 0,1,1 -q 90,60 --comment "made by e2e" card.ppm -o p.jpg
  run "$T" info p.jpg >info.txt
  expect_in info.txt "progressive"
  expect_in info.txt "restart interval: 16 MCUs"
  expect_in info.txt 'marker COM: 11 bytes "made by e2e"'
  expect_in info.txt "sampling 1x1, quantization table 1"
  psnr_at_least p.jpg card.ppm 28
  run "$T" decompress --dct float --nofancy --nosmooth p.jpg -o p.ppm
  psnr_at_least p.ppm card.ppm 28
  # Abbreviations, single-dash long names and --name=value.
  run "$T" compress --prog --opt --qual=80 -baseline -restart 5B card.ppm -o a.jpg
  run "$T" info a.jpg >info.txt
  expect_in info.txt "progressive"
  expect_in info.txt "restart interval: 5 MCUs"
  run "$T" compress -q 10 card.ppm -o low.jpg
  run "$T" compress -q 95 card.ppm -o high.jpg
  [ "$(wc -c <low.jpg)" -lt "$(wc -c <high.jpg)" ] || fail "quality 10 is not smaller than 95"
  # One quality per table slot: coarser chroma tables alone make a smaller file.
  run "$T" compress -q 95,95 card.ppm -o q9595.jpg
  run "$T" compress -q 95,20 card.ppm -o q9520.jpg
  cmp -s q9595.jpg high.jpg || fail "-q 95,95 differs from -q 95"
  [ "$(wc -c <q9520.jpg)" -lt "$(wc -c <q9595.jpg)" ] || fail "-q 95,20 is not smaller than -q 95,95"
  run "$T" compress -q 95 --sample 2x1 card.ppm -o s21.jpg
  run "$T" info s21.jpg >info.txt
  expect_in info.txt "sampling 2x1"
  # Effort: smaller than the standard progressive file, same frame; out-of-range
  # levels and tunings are usage errors.
  run "$T" compress -q 80 -p card.ppm -o e0.jpg
  run "$T" compress -q 80 --effort 0 --tune psnr -p card.ppm -o e0p.jpg
  cmp -s e0.jpg e0p.jpg || fail "--effort 0 differs from the default encoder"
  for tune in ssim psnr; do
    run "$T" compress -q 80 --effort 3 --tune $tune -p card.ppm -o e3.jpg
    [ "$(wc -c <e3.jpg)" -lt "$(wc -c <e0.jpg)" ] || fail "--effort 3 --tune $tune is not smaller"
    psnr_at_least e3.jpg card.ppm 28
    run "$T" info e3.jpg >info.txt
    expect_in info.txt "JPEG 128x96, 3 components (YCbCr), progressive"
  done
  expect_status 2 "$T" compress --effort 4 card.ppm -o x.jpg
  expect_in err.txt "effort"
  expect_status 2 "$T" compress --tune vmaf card.ppm -o x.jpg
  expect_in err.txt "--tune takes ssim or psnr"
  ;;

option_files)
  card 64x64
  {
    echo "# luminance, all ones but the DC"
    echo "2"
    for i in $(seq 63); do printf '1 '; done
    echo
    echo "# chrominance # with a second comment mark"
    for i in $(seq 64); do printf '%d\n' $((i + 10)); done
  } >tables.txt
  run "$T" compress --qtables tables.txt -q 50 --sample 1x1 card.ppm -o t.jpg
  run "$T" compress -q 50 --sample 1x1 card.ppm -o std.jpg
  [ "$(wc -c <t.jpg)" -gt "$(wc -c <std.jpg)" ] || fail "fine tables did not make a larger file"
  printf '0 1 2: 0 0 0 0;\n0: 1 63 0 0;\n1: 1 63 0 0;  2: 1 63 0 0;\n' >scans.txt
  run "$T" compress --scans scans.txt card.ppm -o sc.jpg
  run "$T" info sc.jpg >info.txt
  expect_in info.txt "4 scans"
  expect_in info.txt "scan 2: components 1, Ss=1 Se=63"
  psnr_at_least sc.jpg card.ppm 22
  for i in $(seq 10); do printf '1 '; done >short.txt
  expect_status 1 "$T" compress --qtables short.txt card.ppm -o x.jpg
  [ "$(cat err.txt)" = "Invalid table data in file short.txt" ] || fail "message: $(cat err.txt)"
  [ ! -e x.jpg ] || fail "a failed run left its output file"
  expect_status 1 "$T" compress --scans missing.txt card.ppm -o x.jpg
  [ "$(cat err.txt)" = "Can't open scan definition file missing.txt" ] || fail "message: $(cat err.txt)"
  printf '0 1 2 3 4;\n' >five.txt
  expect_status 1 "$T" compress --scans five.txt card.ppm -o x.jpg
  expect_in err.txt "Too many components in one scan in file five.txt"
  ;;

usage_errors)
  card 16x16
  check_usage() {  # COMMAND ARGS...: exit 2, the complaint, then the usage line
    expect_status 2 "$T" "$@"
    expect_in err.txt "usage: tessera $1"
  }
  check_usage compress --bogus card.ppm
  expect_in err.txt "unknown option '--bogus'"
  check_usage compress --s 1 card.ppm
  expect_in err.txt "ambiguous"
  check_usage compress card.ppm --quality
  expect_in err.txt "needs a value"
  check_usage compress -q 101 card.ppm
  check_usage compress -q abc card.ppm
  check_usage compress --restart x card.ppm
  check_usage compress --sample 5x5 card.ppm
  expect_in err.txt "JPEG sampling factors must be 1..4"
  check_usage compress --qslots 7 card.ppm
  expect_in err.txt "JPEG quantization tables are numbered 0..3"
  check_usage compress --grayscale=yes card.ppm
  check_usage compress card.ppm card.ppm
  check_usage decompress --format xyz
  # A named output must say its format: never a PPM under another name.
  check_usage decompress card.ppm -o out.unknown
  expect_in err.txt "cannot tell the output format"
  [ -e out.unknown ] && fail "a refused output was created"
  check_usage decompress card.ppm -o photo.jpeg
  check_usage decompress --scale 0/1
  check_usage decompress --colors 1
  check_usage decompress --dither sideways
  check_usage info --frobnicate
  run "$T" compress card.ppm -o c.jpg
  check_usage transform --flip sideways c.jpg
  expect_in err.txt "--flip must be horizontal or vertical"
  check_usage transform --rotate 45 c.jpg
  expect_in err.txt "--rotate must be 90, 180 or 270"
  check_usage transform --rotate 90 --flip h c.jpg
  expect_in err.txt "cannot be combined"
  check_usage transform --transpose --transverse c.jpg
  check_usage transform --tr c.jpg  # --transpose, --transverse or --trim
  expect_in err.txt "ambiguous"
  check_usage transform --copy some c.jpg
  check_usage transform --restart 1x c.jpg
  check_usage transform --trim=yes c.jpg
  check_usage transform c.jpg c.jpg
  [ ! -e x.jpg ] || fail "a usage error wrote a file"
  expect_status 2 "$T" frobnicate
  expect_in err.txt "unknown command"
  ;;

corrupt_input)
  card 64x48
  run "$T" compress card.ppm -o good.jpg
  # Not a JPEG file at all.
  expect_status 1 "$T" decompress card.ppm -o x.ppm
  one_line_about "card.ppm"
  expect_in err.txt "Not a JPEG file"
  [ ! -e x.ppm ] || fail "a failed run left its output file"
  expect_status 1 "$T" info card.ppm
  one_line_about "card.ppm"
  # Empty input.
  : >empty.jpg
  expect_status 1 "$T" decompress empty.jpg -o x.ppm
  one_line_about "empty.jpg"
  expect_status 1 "$T" compress empty.jpg -o x.jpg
  one_line_about "empty.jpg"
  # Damaged entropy-coded data decodes with warnings, never a crash.
  size=$(wc -c <good.jpg)
  head -c $((size / 2)) good.jpg >cut.jpg
  expect_status 0 "$T" decompress cut.jpg -o cut.ppm
  expect_in err.txt "warning"
  run "$CMP" size cut.ppm 64 48 >/dev/null
  { head -c $((size - 300)) good.jpg; head -c 200 /dev/zero | tr '\0' '\377'; tail -c 100 good.jpg; } >smashed.jpg
  "$T" decompress smashed.jpg -o smashed.ppm 2>err.txt
  [ $? -le 1 ] || fail "damaged file crashed the decoder"
  # Every prefix of the header: a clear message or warnings, no crash.
  for n in 1 2 3 10 20 50 100 150 200 300 400 500 600; do
    head -c $n good.jpg >prefix.jpg
    "$T" decompress prefix.jpg -o prefix.ppm 2>err.txt
    status=$?
    [ $status -le 1 ] || fail "a $n-byte prefix ended with status $status"
    if [ $status -eq 1 ]; then one_line_about "prefix.jpg"; fi
  done
  # Broken image files for compress.
  { printf 'BM\0\0\0\0\0\0\0\0\66\0\0\0\50\0\0\0\2\0\0\0\2\0\0\0\1\0\20\0'; head -c 64 /dev/zero; } >bad.bmp
  expect_status 1 "$T" compress bad.bmp -o x.jpg
  one_line_about "bad.bmp"
  expect_in err.txt "Unsupported BMP bit depth 16"
  [ ! -e x.jpg ] || fail "a failed run left its output file"
  head -c 100 card.ppm >short.ppm
  expect_status 1 "$T" compress short.ppm -o x.jpg
  one_line_about "short.ppm"
  expect_in err.txt "Premature end of image file"
  printf 'GIF89a\1\0\1\0\0\0\0;' >in.gif
  expect_status 1 "$T" compress in.gif -o x.jpg
  one_line_about "in.gif"
  expect_in err.txt "GIF input is not supported"
  printf '\211PNG\r\n\032\nnot really' >bad.png
  expect_status 1 "$T" compress bad.png -o x.jpg
  one_line_about "bad.png"
  expect_status 1 "$T" compress good.jpg -o x.jpg
  one_line_about "good.jpg"
  expect_status 1 "$T" compress missing.ppm -o x.jpg
  one_line_about "missing.ppm"
  # transform: the same one-line failures, and no output file left behind.
  expect_status 1 "$T" transform card.ppm -o x.jpg
  one_line_about "card.ppm"
  expect_in err.txt "Not a JPEG file"
  [ ! -e x.jpg ] || fail "a failed transform left its output file"
  expect_status 1 "$T" transform --rotate 90 empty.jpg -o x.jpg
  one_line_about "empty.jpg"
  expect_status 1 "$T" transform --rotate 90 prefix.jpg -o x.jpg  # 600 bytes: no coefficients
  one_line_about "prefix.jpg"
  [ ! -e x.jpg ] || fail "a failed transform left its output file"
  expect_status 0 "$T" transform --rotate 90 cut.jpg -o cut_t.jpg  # a cut scan: warnings only
  expect_in err.txt "warning"
  run "$CMP" size cut_t.jpg 48 64 >/dev/null
  expect_status 1 "$T" transform missing.jpg -o x.jpg
  one_line_about "missing.jpg"
  cp good.jpg same.jpg
  expect_status 1 "$T" transform --flip h same.jpg -o same.jpg
  one_line_about "same.jpg: the output would overwrite the input"
  cmp -s good.jpg same.jpg || fail "transforming a file onto itself damaged it"
  expect_status 1 "$T" transform --scans missing.txt good.jpg -o x.jpg
  [ "$(cat err.txt)" = "Can't open scan definition file missing.txt" ] || fail "message: $(cat err.txt)"
  [ ! -e x.jpg ] || fail "a failed transform left its output file"
  expect_status 1 "$T" decompress good.jpg -o /nonexistent/dir/x.ppm
  one_line_about "/nonexistent/dir/x.ppm"
  # A failed run removes its half-written output file, but never a device.
  expect_status 1 "$T" decompress card.ppm -o /dev/null
  [ -c /dev/null ] || fail "a failed run removed /dev/null"
  if [ -c /dev/full ]; then  # a full disk: the message names the output
    expect_status 1 "$T" compress card.ppm -o /dev/full
    one_line_about "/dev/full: Output file write error"
    "$T" decompress good.jpg >/dev/full 2>err.txt && fail "writing to a full disk succeeded"
    one_line_about "standard output: Write error on output file"
  fi
  ;;

progress)
  card 1600x1300  # large enough for the indicator
  expect_status 0 "$T" compress card.ppm -o big.jpg
  [ ! -s err.txt ] || fail "progress written although standard error is no terminal"
  if command -v script >/dev/null 2>&1; then  # a pseudo-terminal as standard error
    script -qec "'$T' decompress big.jpg -o big.ppm" /dev/null >tty.txt 2>&1 ||
      fail "decompress on a terminal failed"
    expect_in tty.txt "decompressing big.jpg"
    expect_in tty.txt "%"
    run "$CMP" size big.ppm 1600 1300 >/dev/null
  fi
  ;;

corpus)
  [ -d "$CORPUS/jpeg" ] || fail "no corpus at $CORPUS"
  for f in "$CORPUS"/jpeg/*.jp*g "$CORPUS"/photo/evening-2560x1600-420.jpg; do
    name=$(basename "$f")
    expect_status 0 "$T" info "$f"
    expect_in out.txt "JPEG"
    expect_status 0 "$T" decompress "$f" -o "$name.png"
    psnr_at_least "$name.png" "$f" 28
  done
  for f in "$CORPUS"/jpeg/*.png; do  # PNG files made by another program
    name=$(basename "$f")
    expect_status 0 "$T" compress -q 90 "$f" -o "$name.jpg"
    psnr_at_least "$name.jpg" "$f" 30
  done
  ;;

transform)
  [ -d "$CORPUS/jpeg" ] || fail "no corpus at $CORPUS"
  tower="$CORPUS/jpeg/tower.jpg"  # 512x512 4:4:4: whole iMCUs, every block moves
  run "$T" decompress "$tower" -o tower.ppm
  # Rotating there and back gives the same coefficients, so the same pixels.
  expect_status 0 "$T" transform --rotate 90 "$tower" -o r90.jpg
  [ ! -s out.txt ] && [ ! -s err.txt ] || fail "transform printed something on success"
  run "$T" transform --rot 270 r90.jpg -o back.jpg
  run "$T" decompress back.jpg -o back.ppm
  cmp -s tower.ppm back.ppm || fail "rotate 90 then 270 changed the image"
  "$CMP" psnr r90.jpg tower.ppm 30 >/dev/null && fail "rotate 90 left the image as it was"
  # stb reads every transformed file as the original's pixels moved.
  for t in "flip horizontal:flip-h" "flip vertical:flip-v" "transpose:transpose" \
    "transverse:transverse" "rotate 90:rot90" "rotate 180:rot180" "rotate 270:rot270"; do
    run "$T" transform --${t%%:*} "$tower" -o t.jpg
    psnr=$("$CMP" transformed t.jpg tower.ppm ${t##*:} 50) || fail "--${t%%:*}: $psnr"
  done
  # Flipping twice restores everything, partial edge iMCUs included, also
  # from a progressive file.
  for f in video-001.q50.420.jpeg video-001.q50.422.progressive.jpeg; do
    run "$T" decompress "$CORPUS/jpeg/$f" -o src.ppm
    for d in horizontal vertical; do
      run "$T" transform --flip $d "$CORPUS/jpeg/$f" -o once.jpg
      run "$T" transform --flip ${d:0:1} once.jpg -o twice.jpg
      run "$T" decompress twice.jpg -o twice.ppm
      cmp -s src.ppm twice.ppm || fail "$f flipped $d twice is not the original"
    done
  done
  # The entropy coding may change; the image does not.
  card 128x96
  run "$T" compress card.ppm -o card.jpg
  run "$T" transform --rotate 180 card.jpg -o plain.jpg
  run "$T" decompress plain.jpg -o plain.ppm
  psnr=$("$CMP" transformed plain.jpg card.ppm rot180 26) || fail "4:2:0 rotate 180: $psnr"
  printf '0: 0 0 0 0;\n1 2: 0 0 0 0;\n0: 1 63 0 0;\n1: 1 63 0 0;\n2: 1 63 0 0;\n' >scans.txt
  run "$T" transform --rotate 180 --optimize card.jpg -o opt.jpg
  [ "$(wc -c <opt.jpg)" -lt "$(wc -c <plain.jpg)" ] || fail "--optimize is not smaller"
  run "$T" transform --rotate 180 --progressive card.jpg -o prog.jpg
  run "$T" info prog.jpg >info.txt
  expect_in info.txt "progressive"
  run "$T" transform --rotate 180 --restart 2 card.jpg -o rst.jpg
  run "$T" info rst.jpg >info.txt
  expect_in info.txt "restart interval: 16 MCUs"
  run "$T" transform --rotate 180 --restart 5B card.jpg -o rstb.jpg
  run "$T" info rstb.jpg >info.txt
  expect_in info.txt "restart interval: 5 MCUs"
  run "$T" transform --rotate 180 --scans scans.txt card.jpg -o sc.jpg
  run "$T" info sc.jpg >info.txt
  expect_in info.txt "5 scans"
  expect_in info.txt "scan 2: components 2 3, Ss=0 Se=0"
  for f in opt prog rst rstb sc; do
    run "$T" decompress $f.jpg -o $f.ppm
    cmp -s plain.ppm $f.ppm || fail "$f.jpg holds another image"
  done
  # Standard input and output, and what --verbose says.
  "$T" transform --rotate 180 <card.jpg >pipe.jpg || fail "transform through a pipe"
  cmp -s plain.jpg pipe.jpg || fail "standard input and output gave another file"
  expect_status 0 "$T" transform -v --rotate 90 "$CORPUS/jpeg/video-001.q50.420.jpeg" -o v.jpg
  expect_in err.txt "rotated 90 degrees, 150x103 -> 103x150, written to v.jpg"
  expect_in err.txt "the right 7 columns were not moved (--trim drops them)"
  ;;

transform_edges)
  [ -d "$CORPUS/jpeg" ] || fail "no corpus at $CORPUS"
  f="$CORPUS/jpeg/video-001.q50.420.jpeg"  # 150x103 in iMCUs of 16x16
  run "$T" decompress "$f" -o src.ppm
  # --trim drops the partial iMCUs a transform cannot move; what remains is
  # the transform of the top-left part, as stb reads it.
  for t in "flip horizontal:flip-h:144:103" "flip vertical:flip-v:150:96" \
    "transpose:transpose:103:150" "transverse:transverse:96:144" "rotate 90:rot90:96:150" \
    "rotate 180:rot180:144:96" "rotate 270:rot270:103:144"; do
    IFS=: read -r option op w h <<<"$t"
    run "$T" transform --trim --$option "$f" -o t.jpg
    run "$CMP" size t.jpg "$w" "$h" >/dev/null
    psnr=$("$CMP" transformed t.jpg src.ppm $op 45) || fail "--trim --$option: $psnr"
    run "$T" transform --$option "$f" -o u.jpg  # untrimmed: the full size
    case $op in flip-* | rot180) want="150 103" ;; *) want="103 150" ;; esac
    run "$CMP" size u.jpg $want >/dev/null
  done
  # Grayscale: the luminance alone, unchanged.
  tower="$CORPUS/jpeg/tower.jpg"
  run "$T" transform --grayscale "$tower" -o g.jpg
  run "$T" info g.jpg >info.txt
  expect_in info.txt "1 component (grayscale)"
  run "$T" decompress -g "$tower" -o ref.pgm
  run "$T" decompress g.jpg -o g.pgm
  cmp -s ref.pgm g.pgm || fail "--grayscale changed the luminance"
  run "$T" transform -g --rotate 90 --trim "$f" -o g90.jpg
  run "$T" info g90.jpg >info.txt
  expect_in info.txt "JPEG 96x150, 1 component (grayscale)"
  run "$T" decompress -g "$f" -o src.pgm
  psnr=$("$CMP" transformed g90.jpg src.pgm rot90 45) || fail "gray rotate 90: $psnr"
  expect_status 1 "$T" transform -g "$CORPUS/jpeg/video-001.cmyk.jpeg" -o x.jpg
  one_line_about "video-001.cmyk.jpeg: --grayscale needs a YCbCr or grayscale image"
  [ ! -e x.jpg ] || fail "a failed transform left its output file"
  ;;

transform_markers)
  card 64x48
  run "$T" compress --comment "keep me" card.ppm -o c.jpg
  for copy in "" "--copy comments" "--copy c" "--copy all"; do
    run "$T" transform $copy --flip h c.jpg -o t.jpg
    run "$T" info t.jpg >info.txt
    expect_in info.txt 'marker COM: 7 bytes "keep me"'
  done
  run "$T" transform --copy none --flip h c.jpg -o none.jpg
  run "$T" info none.jpg >info.txt
  grep -q "marker COM" info.txt && fail "--copy none kept the comment"
  # Application markers only with --copy all; the JFIF marker is the
  # destination's own, never a second copy of the source's.
  xmp="$CORPUS/jpeg/tower_progressive.jpg"  # JFIF, Exif and XMP markers
  run "$T" transform --copy all "$xmp" -o all.jpg
  run "$T" info all.jpg >info.txt
  expect_in info.txt "marker APP1: 6354 bytes (Exif)"
  expect_in info.txt "marker APP1: 3281 bytes (http://ns.adobe.com/xap/1.0/)"
  [ "$(grep -c 'marker APP0' info.txt)" -eq 1 ] || fail "--copy all doubled the JFIF marker"
  run "$T" transform "$xmp" -o comments.jpg
  run "$T" info comments.jpg >info.txt
  grep -q "marker APP1" info.txt && fail "--copy comments kept an APP1 marker"
  ;;

# ---- Limits and safe outputs ----------------------------------------------

hostile_limits)
  H="$CORPUS/../crashers"
  [ -d "$H" ] || fail "no hostile files at $H"
  # Each refusal: exit 1, one line naming the limit's option.
  for cmd in decompress transform; do
    out=out.ppm
    [ "$cmd" = transform ] && out=out.jpg
    for f in huge-progressive-header huge-sequential-no-data bad-dht-after-huge-header; do
      expect_status 1 "$T" "$cmd" "$H/$f.jpg" -o "$out"
      one_line_about "--max-pixels"
    done
    expect_status 1 "$T" "$cmd" "$H/thousands-of-empty-scans.jpg" -o "$out"
    one_line_about "--max-scans"
    # From standard input the scans are counted while they are read.
    expect_status 1 "$T" "$cmd" <"$H/thousands-of-empty-scans.jpg" -o "$out"
    one_line_about "--max-scans"
    [ ! -e "$out" ] || fail "$cmd: a refused run left an output file"
  done
  # Raised limits let a file through; a small memory limit is the library's
  # refusal, with the option that raises it.
  expect_status 1 "$T" decompress --max-pixels 0 --max-memory 50M "$H/huge-progressive-header.jpg" -o out.ppm
  one_line_about "--max-memory"
  expect_in err.txt "limit"
  JPEGMEM=50M expect_status 1 "$T" decompress --max-pixels 0 "$H/huge-progressive-header.jpg" -o out.ppm
  one_line_about "the limit is 50000000"
  expect_status 0 "$T" decompress --max-scans 5000 "$H/thousands-of-empty-scans.jpg" -o scans.pgm
  run "$CMP" size scans.pgm 4096 4096 >/dev/null
  expect_status 1 "$T" decompress --max-scans 3 "$CORPUS/jpeg/tower_progressive.jpg" -o p.ppm
  one_line_about "--max-scans"
  # info describes any of them at once, whatever they declare.
  for f in huge-progressive-header huge-sequential-no-data thousands-of-empty-scans; do
    expect_status 0 "$T" info "$H/$f.jpg"
    expect_in out.txt "JPEG"
  done
  expect_in out.txt "3001 scans"
  # ... in a few megabytes: under a 100 MB address-space limit (not with a
  # sanitizer, whose shadow memory needs far more address space).
  if ! ldd "$T" | grep -qE 'lib[at]san'; then
    for f in huge-progressive-header huge-sequential-no-data bad-dht-after-first-scan-of-huge-header; do
      (ulimit -v 100000; "$T" info "$H/$f.jpg" >/dev/null 2>&1; [ $? -le 1 ]) ||
        fail "info of $f needed more than 100 MB"
      (ulimit -v 100000; "$T" decompress "$H/$f.jpg" -o out.ppm >/dev/null 2>&1; [ $? -eq 1 ]) ||
        fail "the refusal of $f needed more than 100 MB"
    done
  fi
  # Two million empty comments before an image: refused by info's memory
  # limit, at once, or described in a hundred lines.
  { printf '\377\330'; head -c 2000000 /dev/zero | sed 's/\x00/\xff\xfe\x00\x02/g'; tail -c +3 "$CORPUS/jpeg/tower.jpg"; } >markers.jpg
  expect_status 1 "$T" info markers.jpg
  one_line_about "--max-memory"
  expect_status 1 "$T" info --max-memory 50M markers.jpg
  one_line_about "the limit is 50000000"
  expect_status 0 "$T" info --max-memory 200M markers.jpg
  expect_in out.txt "(1999903 more markers)"  # the image's own APP markers too
  expect_status 1 "$T" info "$H/bad-dht-after-huge-header.jpg"
  one_line_about "Bogus DHT index"
  expect_status 1 "$T" info "$H/bad-dht-after-first-scan-of-huge-header.jpg"
  one_line_about "bad Huffman table index 37"
  expect_in out.txt "49157x27397"
  # Without the pixel limit the memory limit refuses it, before decoding.
  expect_status 1 "$T" decompress --max-pixels 0 "$H/bad-dht-after-first-scan-of-huge-header.jpg" -o out.ppm
  one_line_about "--max-memory"
  # --strict makes damaged data an error.
  card 64x48
  run "$T" compress card.ppm -o good.jpg
  size=$(wc -c <good.jpg)
  head -c $((size / 2)) good.jpg >cut.jpg
  expect_status 0 "$T" decompress cut.jpg -o cut.ppm
  expect_status 1 "$T" decompress --strict cut.jpg -o strict.ppm
  one_line_about "--strict"
  [ ! -e strict.ppm ] || fail "--strict left an output file"
  check_limit_usage() {
    expect_status 2 "$T" "$@"
    expect_in err.txt "usage: tessera $1"
  }
  check_limit_usage decompress --max-memory 3G good.jpg
  expect_in err.txt "0 removes the limit"
  check_limit_usage decompress --max-memory lots good.jpg
  check_limit_usage transform --max-scans -1 good.jpg
  expect_status 0 "$T" decompress --max-memory 2047M good.jpg -o ok.ppm
  ;;

safe_outputs)
  card 64x48
  run "$T" compress card.ppm -o c.jpg
  cp card.ppm card.keep
  cp c.jpg c.keep
  # An output that is the input is refused, by name or through a link.
  expect_status 1 "$T" compress card.ppm -o card.ppm
  one_line_about "overwrite the input"
  expect_status 1 "$T" decompress -f ppm c.jpg -o c.jpg
  one_line_about "overwrite the input"
  expect_status 1 "$T" transform c.jpg -o ./c.jpg
  one_line_about "overwrite the input"
  ln -s c.jpg link.jpg
  ln c.jpg hard.jpg
  expect_status 1 "$T" decompress -f ppm c.jpg -o link.jpg
  expect_status 1 "$T" transform hard.jpg -o c.jpg
  cmp -s card.ppm card.keep || fail "compress damaged its input"
  cmp -s c.jpg c.keep || fail "decompress or transform damaged its input"
  # A failed run leaves an existing output as it was, and no partial file.
  echo "precious" >old.ppm
  chmod 640 old.ppm
  expect_status 1 "$T" decompress card.ppm -o old.ppm
  [ "$(cat old.ppm)" = "precious" ] || fail "a failed run changed the existing output"
  size=$(wc -c <c.jpg)
  head -c $((size / 2)) c.jpg >cut.jpg
  expect_status 1 "$T" decompress --strict cut.jpg -o old.ppm
  [ "$(cat old.ppm)" = "precious" ] || fail "a failed decode changed the existing output"
  ls -a | grep -q 'tessera-' && fail "a failed run left a temporary file"
  # A successful run replaces it, keeping its mode; through a link, the
  # file the link names is replaced.
  run "$T" decompress c.jpg -o old.ppm
  run "$CMP" size old.ppm 64 48 >/dev/null
  [ "$(stat -c %a old.ppm)" = "640" ] || fail "the replaced output lost its mode"
  ln -s old.ppm out-link.ppm
  run "$T" decompress c.jpg -o out-link.ppm
  [ -L out-link.ppm ] || fail "writing through a link replaced the link"
  run "$T" compress card.ppm -o new.jpg
  run "$CMP" size new.jpg 64 48 >/dev/null
  ls -a | grep -q 'tessera-' && fail "a run left a temporary file"
  run "$T" decompress c.jpg -o /dev/null
  ;;

help_first)
  # --help wins over every other option, even mistaken ones.
  for cmd in compress decompress transform info; do
    expect_status 0 "$T" "$cmd" -f bogus --bogus --help
    expect_in out.txt "usage: tessera $cmd"
  done
  expect_status 0 "$T" decompress --format bogus -h
  expect_in out.txt "--max-memory"
  expect_in out.txt "at least 8, or 16 with --onepass"
  expect_status 0 "$T" transform --help
  expect_in out.txt "--max-scans"
  ;;

# ---- What photos carry, and batches ----
photo_metadata)
  card 96x64
  run "$CMP" make-icc p.icc "Tessera test RGB"
  # Several comments, and a profile given on the command line.
  run "$T" compress --icc p.icc -c first -c "second one" card.ppm -o a.jpg
  expect_status 0 "$T" info a.jpg
  expect_in out.txt 'marker COM: 5 bytes "first"'
  expect_in out.txt 'marker COM: 10 bytes "second one"'
  expect_in out.txt 'ICC profile: 252 bytes, "Tessera test RGB"'
  want=$("$CMP" icc a.jpg)
  [ "$want" != "0 00000001" ] || fail "no ICC chunks written"
  # JPEG -> PNG -> JPEG keeps the profile byte for byte.
  run "$T" decompress a.jpg -o a.png
  run "$T" compress a.png -o b.jpg
  [ "$("$CMP" icc b.jpg)" = "$want" ] || fail "the PNG round trip lost the ICC profile"
  # A gray output cannot carry an RGB profile; it is left out, not an error.
  run "$T" decompress -g a.jpg -o g.png
  run "$T" compress g.png -o g.jpg
  [ "$("$CMP" icc g.jpg)" = "0 00000001" ] || fail "a gray PNG carried an RGB profile"
  # Nor does a JPEG made gray from a PNG with an RGB profile.
  run "$T" compress -g a.png -o ag.jpg
  [ "$("$CMP" icc ag.jpg)" = "0 00000001" ] || fail "a gray JPEG carried an RGB profile"
  expect_status 1 "$T" compress --icc card.ppm card.ppm -o x.jpg
  one_line_about "not an ICC profile"
  # Exif orientation: shown by info, honoured by decompress and transform.
  run "$CMP" add-exif a.jpg e6.jpg 6
  expect_status 0 "$T" info e6.jpg
  expect_in out.txt "Exif orientation: 6 (rotate 90 degrees clockwise to view)"
  run "$T" decompress e6.jpg -o stored.ppm
  for o in 1 2 3 4 5 6 7 8; do
    run "$CMP" add-exif a.jpg "e$o.jpg" "$o"
    run "$T" decompress --auto-orient "e$o.jpg" -o "up$o.ppm"
  done
  run "$CMP" psnr up1.ppm stored.ppm 99
  for pair in 2:flip-h 3:rot180 4:flip-v 5:transpose 6:rot90 7:transverse 8:rot270; do
    o=${pair%%:*}
    op=${pair#*:}
    run "$CMP" transformed "up$o.ppm" stored.ppm "$op" 45 >/dev/null
  done
  # transform --auto-orient turns it losslessly (trimmed) and sets the tag to 1.
  run "$T" transform --auto-orient --copy all e6.jpg -o t-up.jpg
  [ "$("$CMP" exif t-up.jpg)" = "1 64 96" ] || fail "auto-orient left Exif $("$CMP" exif t-up.jpg)"
  run "$T" decompress t-up.jpg -o t-up.ppm
  run "$CMP" psnr t-up.ppm up6.ppm 45
  # A plain rotation of the tagged photo keeps it showing the rotated picture.
  run "$T" transform --rotate 90 --copy all e6.jpg -o r90.jpg
  [ "$("$CMP" exif r90.jpg)" = "6 64 96" ] || fail "rotate left Exif $("$CMP" exif r90.jpg)"
  run "$T" transform --flip horizontal --copy all e6.jpg -o fh.jpg
  [ "$("$CMP" exif fh.jpg | cut -d' ' -f1)" = "8" ] || fail "flip of orientation 6 is not 8"
  run "$T" decompress --auto-orient fh.jpg -o fh-up.ppm
  run "$CMP" transformed fh-up.ppm up6.ppm flip-h 45 >/dev/null
  # Without --copy all no Exif goes out, and auto-orient still turns the pixels.
  run "$T" transform --auto-orient e6.jpg -o t-none.jpg
  [ "$("$CMP" exif t-none.jpg)" = "none" ] || fail "Exif copied without --copy all"
  # transform keeps the profile by default (and with --copy icc), not with
  # --copy comments or none.
  for copy in "" "--copy icc" "--copy all"; do
    run "$T" transform $copy --flip h a.jpg -o t-icc.jpg
    [ "$("$CMP" icc t-icc.jpg)" = "$want" ] || fail "transform $copy lost the ICC profile"
  done
  for copy in "--copy comments" "--copy none"; do
    run "$T" transform $copy --flip h a.jpg -o t-icc.jpg
    [ "$("$CMP" icc t-icc.jpg)" = "0 00000001" ] || fail "transform $copy kept the ICC profile"
  done
  # A motion-JPEG frame (no Huffman tables) decodes like the full file.
  run "$CMP" strip-dht a.jpg frame.jpg
  expect_status 0 "$T" decompress frame.jpg -o frame.ppm
  expect_in err.txt "Motion-JPEG frame without Huffman tables"
  run "$T" decompress a.jpg -o full.ppm
  cmp -s frame.ppm full.ppm || fail "the motion-JPEG frame decoded differently"
  ;;

batch)
  card 64x48
  mkdir in
  for i in 1 2 3 4 5 6; do cp card.ppm "in/img$i.ppm"; done
  expect_status 0 "$T" compress -q 95 in/*.ppm --out-dir jpg -j 3
  expect_in err.txt "tessera compress: 6 files into jpg"
  # Each output is the file a single run writes.
  run "$T" compress -q 95 card.ppm -o single.jpg
  run "$T" decompress single.jpg -o single.bmp
  for i in 1 2 3 4 5 6; do cmp -s "jpg/img$i.jpg" single.jpg || fail "jpg/img$i.jpg differs"; done
  run "$CMP" psnr single.jpg card.ppm 25
  expect_status 0 "$T" decompress jpg/*.jpg --out-dir bmp -f bmp
  for i in 1 2 3 4 5 6; do cmp -s "bmp/img$i.bmp" single.bmp || fail "bmp/img$i.bmp differs"; done
  expect_status 0 "$T" transform --rotate 90 jpg/*.jpg --out-dir turned
  run "$CMP" size turned/img4.jpg 48 64 >/dev/null
  # One bad file fails the run; the others are still done.
  printf 'not a jpeg' > jpg/bad.jpg
  expect_status 1 "$T" decompress jpg/img1.jpg jpg/bad.jpg jpg/img2.jpg --out-dir out2 -j 2
  expect_in err.txt "bad.jpg: Not a JPEG file"
  expect_in err.txt "2 files into out2, 1 failed"
  [ -f out2/img1.ppm ] && [ -f out2/img2.ppm ] || fail "good files were not written"
  [ -e out2/bad.ppm ] && fail "a failed file left an output"
  # Usage mistakes are caught before anything is written.
  expect_status 2 "$T" decompress jpg/img1.jpg jpg/img2.jpg
  expect_in err.txt "several input files need --out-dir DIR"
  expect_status 2 "$T" decompress jpg/img1.jpg turned/img1.jpg --out-dir same
  expect_in err.txt "two inputs would both be written to same/img1.ppm"
  expect_status 2 "$T" compress card.ppm -o x.jpg --out-dir d
  expect_status 2 "$T" compress --out-dir d
  expect_status 2 "$T" decompress -j 0 jpg/img1.jpg --out-dir d
  [ -e d ] && fail "a refused run made its directory"
  # The output directory may not hold the inputs themselves.
  expect_status 1 "$T" transform jpg/img1.jpg --out-dir jpg
  expect_in err.txt "img1.jpg: the output would overwrite the input"
  expect_in err.txt "0 files into jpg, 1 failed"
  ;;

*)
  fail "unknown case"
  ;;
esac
exit 0
