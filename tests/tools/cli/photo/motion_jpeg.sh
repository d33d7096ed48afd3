# A motion-JPEG frame (no Huffman tables) decodes like the full file.
requires png
card 96x64
run "$CMP" make-icc p.icc "Tessera test RGB"
# Several comments, and a profile given on the command line.
run "$T" compress --icc p.icc -c first -c "second one" card.ppm -o a.jpg
run "$CMP" strip-dht a.jpg frame.jpg
expect_status 0 "$T" decompress frame.jpg -o frame.ppm
expect_in err.txt "Motion-JPEG frame without Huffman tables"
run "$T" decompress a.jpg -o full.ppm
cmp -s frame.ppm full.ppm || fail "the motion-JPEG frame decoded differently"
