# Inputs that are no JPEG file or empty: one line naming the file.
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
