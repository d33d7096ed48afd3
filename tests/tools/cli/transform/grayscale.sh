# transform --grayscale: the luminance alone, unchanged.
[ -d "$CORPUS/jpeg" ] || fail "no corpus at $CORPUS"
f="$CORPUS/jpeg/video-001.q50.420.jpeg"  # 150x103 in iMCUs of 16x16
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
