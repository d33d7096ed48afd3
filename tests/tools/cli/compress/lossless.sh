# Lossless files and samples above 8 bits: 16-bit PGM/PPM and PNG (with
# sBIT) in and out unchanged, info names the process, --depth 8 on request,
# and the mistakes named.
requires png
L="$CORPUS/../lossless"
for p in 1 4 7; do
  run "$T" compress --lossless $p -o g16.jpg "$L/gray16.pgm"
  run "$T" decompress -o g16.pgm g16.jpg
  cmp -s g16.pgm "$L/gray16.pgm" || fail "16-bit PGM changed by predictor $p"
done
run "$T" compress --lossless 5 --restart 2 -o rgb10.jpg "$L/rgb10.ppm"
run "$T" info rgb10.jpg >info.txt
expect_in info.txt "lossless, predictor 5, 10-bit"
run "$T" decompress -o rgb10.png rgb10.jpg
run "$T" compress --lossless 2 -o again.jpg rgb10.png
run "$T" decompress -o again.ppm again.jpg
cmp -s again.ppm "$L/rgb10.ppm" || fail "10-bit PPM changed through PNG with sBIT"
run "$T" decompress --depth 8 -o rgb8.ppm rgb10.jpg
head -c 2 rgb8.ppm | grep -q "^P6" || fail "no 8-bit PPM"
psnr_at_least rgb8.ppm rgb10.png 40
run "$T" compress --lossless 1,4 --precision 14 -o g14.jpg "$L/gray12.pgm"
run "$T" info g14.jpg >info.txt
expect_in info.txt "lossless, predictor 1, point transform 4, 14-bit"
expect_status 2 "$T" compress --precision 10 -o x.jpg "$L/gray12.pgm"
expect_in err.txt "--precision other than 8 or 12 needs --lossless"
expect_status 2 "$T" compress --lossless 8 -o x.jpg "$L/gray12.pgm"
expect_status 1 "$T" compress --lossless 1 --precision 10 -o x.jpg "$L/gray12.pgm"
one_line_about "does not fit 10 bits"
expect_status 1 "$T" decompress -o x.bmp g16.jpg
one_line_about "a lossless image is written as a PGM/PPM or PNG file"
expect_status 1 "$T" decompress --depth 16 -o x.ppm "$CORPUS/jpeg/tower.jpg"
one_line_about "--depth 16 needs an image above 8 bits per sample"
