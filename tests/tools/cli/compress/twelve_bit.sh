# 12-bit DCT files: compress --precision 12 from 16-bit PGM/PPM and PNG,
# info names the process and the precision, decompress writes maxval 4095
# (or 8-bit files with --depth 8, or a scaled image) close to the source.
requires png
L="$CORPUS/../lossless"
run "$T" compress --precision 12 -q 95 -o g12.jpg "$L/gray12.pgm"
run "$T" info g12.jpg >info.txt
expect_in info.txt "extended sequential, 12-bit"
run "$T" decompress -o g12.pgm g12.jpg
head -c 15 g12.pgm | grep -q "4095" || fail "no maxval 4095"
# The source as a 16-bit PNG (a lossless round trip), which the checker
# reads at 8 bits, beside our 8-bit rendering.
run "$T" compress --lossless 1 -o source.jpg "$L/gray12.pgm"
run "$T" decompress -o source.png source.jpg
run "$T" decompress --depth 8 -o g8.pgm g12.jpg
psnr_at_least g8.pgm source.png 40
run "$T" compress --precision 12 --progressive --arithmetic -q 95 -o rgb12.jpg "$L/rgb10.ppm"
run "$T" info rgb12.jpg >info.txt
expect_in info.txt "arithmetic progressive, 12-bit"
run "$T" decompress -o rgb12.png rgb12.jpg
run "$T" decompress --depth 8 -o rgb8.ppm rgb12.jpg
psnr_at_least rgb8.ppm rgb12.png 40
run "$T" decompress --scale 1/2 -o half.ppm rgb12.jpg
head -c 12 half.ppm | grep -q "11 8" || fail "not scaled to 11x8"
expect_status 1 "$T" decompress -o x.bmp g12.jpg
one_line_about "a 12-bit image is written as a PGM/PPM or PNG file"
# Transcoding keeps every coefficient: the same pixels after a round trip.
run "$T" transform --huffman -o huffman.jpg rgb12.jpg
run "$T" transform --arithmetic -o back.jpg huffman.jpg
run "$T" info huffman.jpg >info.txt
expect_in info.txt "12-bit"
run "$T" decompress -o back.ppm back.jpg
run "$T" decompress -o first.ppm rgb12.jpg
cmp -s back.ppm first.ppm || fail "pixels changed by transcoding a 12-bit file"
