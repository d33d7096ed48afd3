# An output that is the input is refused, by name or through a link.
card 64x48
run "$T" compress card.ppm -o c.jpg
cp card.ppm card.keep
cp c.jpg c.keep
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
