# Broken image files for compress.
card 64x48
run "$T" compress card.ppm -o good.jpg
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
