# --lossless with --arithmetic: an SOF11 file that info names, decoded back
# to the very samples.
L="$CORPUS/../lossless"
for p in 1 6; do
  run "$T" compress --lossless $p --arithmetic -o a16.jpg "$L/gray16.pgm"
  run "$T" decompress -o a16.pgm a16.jpg
  cmp -s a16.pgm "$L/gray16.pgm" || fail "16-bit PGM changed by arithmetic predictor $p"
done
run "$T" info a16.jpg >info.txt
expect_in info.txt "lossless arithmetic, predictor 6, 16-bit"
run "$T" compress --lossless 4,1 --arithmetic --restart 1 -o rgb10.jpg "$L/rgb10.ppm"
run "$T" info rgb10.jpg >info.txt
expect_in info.txt "lossless arithmetic, predictor 4, point transform 1, 10-bit"
run "$T" decompress -o rgb10.ppm rgb10.jpg
head -c 2 rgb10.ppm | grep -q "^P6" || fail "no PPM"
