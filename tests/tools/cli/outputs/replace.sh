# A failed run leaves an existing output as it was; a good one replaces it.
card 64x48
run "$T" compress card.ppm -o c.jpg
# A failed run leaves an existing output as it was, and no partial file.
echo "precious" >old.ppm
chmod 640 old.ppm
expect_status 1 "$T" decompress card.ppm -o old.ppm
[ "$(cat old.ppm)" = "precious" ] || fail "a failed run changed the existing output"
size=$(wc -c <c.jpg)
head -c $((size / 2)) c.jpg >cut.jpg
expect_status 1 "$T" decompress --strict cut.jpg -o old.ppm
[ "$(cat old.ppm)" = "precious" ] || fail "a failed decode changed the existing output"
no_temp_files
# A successful run replaces it, keeping its mode; through a link, the
# file the link names is replaced.
run "$T" decompress c.jpg -o old.ppm
run "$CMP" size old.ppm 64 48 >/dev/null
[ "$(stat -c %a old.ppm)" = "640" ] || fail "the replaced output lost its mode"
ln -s old.ppm out-link.ppm
run "$T" decompress c.jpg -o out-link.ppm
[ -L out-link.ppm ] || fail "writing through a link replaced the link"
run "$T" compress card.ppm -o new.jpg
run "$CMP" size new.jpg 64 48 >/dev/null
no_temp_files
run "$T" decompress c.jpg -o /dev/null
