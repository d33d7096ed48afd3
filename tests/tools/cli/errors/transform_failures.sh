# transform: the same one-line failures, and no output file left behind.
card 64x48
run "$T" compress card.ppm -o good.jpg
: >empty.jpg
size=$(wc -c <good.jpg)
head -c $((size / 2)) good.jpg >cut.jpg
head -c 600 good.jpg >prefix.jpg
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
