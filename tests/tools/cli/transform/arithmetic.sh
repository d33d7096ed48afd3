# Arithmetic coding: compress writes it, info names it, transform moves
# between the codings without changing a pixel, and the file is smaller.
tower="$CORPUS/jpeg/tower.jpg"
run "$T" decompress "$tower" -o tower.ppm
run "$T" transform --arithmetic "$tower" -o seq.jpg
run "$T" info seq.jpg >info.txt
expect_in info.txt "arithmetic sequential, 8-bit"
[ "$(wc -c <seq.jpg)" -lt "$(wc -c <"$tower")" ] || fail "arithmetic is not smaller"
run "$T" transform --progressive seq.jpg -o prog.jpg
run "$T" info prog.jpg >info.txt
expect_in info.txt "arithmetic progressive, 8-bit"
run "$T" transform --huffman prog.jpg -o back.jpg
run "$T" info back.jpg >info.txt
expect_in info.txt "baseline"
for f in seq prog back; do
  run "$T" decompress $f.jpg -o $f.ppm
  cmp -s tower.ppm $f.ppm || fail "$f.jpg decodes to other pixels"
done
# compress --arithmetic decodes pixel for pixel like the Huffman file (which
# stb_image reads; it has no arithmetic decoder).
card 96x64
run "$T" compress --arithmetic --restart 1 card.ppm -o card.jpg
run "$T" info card.jpg >info.txt
expect_in info.txt "arithmetic sequential"
run "$T" compress --restart 1 card.ppm -o card-huffman.jpg
psnr_at_least card.ppm card-huffman.jpg 25
run "$T" decompress card.jpg -o card-arith.ppm
run "$T" decompress card-huffman.jpg -o card-huffman.ppm
cmp -s card-arith.ppm card-huffman.ppm || fail "compress --arithmetic decodes to other pixels"
