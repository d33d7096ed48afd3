# ICC profiles and several comments, through PNG and JPEG.
requires png
card 96x64
run "$CMP" make-icc p.icc "Tessera test RGB"
# Several comments, and a profile given on the command line.
run "$T" compress --icc p.icc -c first -c "second one" card.ppm -o a.jpg
expect_status 0 "$T" info a.jpg
expect_in out.txt 'marker COM: 5 bytes "first"'
expect_in out.txt 'marker COM: 10 bytes "second one"'
expect_in out.txt 'ICC profile: 252 bytes, "Tessera test RGB"'
want=$("$CMP" icc a.jpg)
[ "$want" != "0 00000001" ] || fail "no ICC chunks written"
# JPEG -> PNG -> JPEG keeps the profile byte for byte.
run "$T" decompress a.jpg -o a.png
run "$T" compress a.png -o b.jpg
[ "$("$CMP" icc b.jpg)" = "$want" ] || fail "the PNG round trip lost the ICC profile"
# A gray output cannot carry an RGB profile; it is left out, not an error.
run "$T" decompress -g a.jpg -o g.png
run "$T" compress g.png -o g.jpg
[ "$("$CMP" icc g.jpg)" = "0 00000001" ] || fail "a gray PNG carried an RGB profile"
# Nor does a JPEG made gray from a PNG with an RGB profile.
run "$T" compress -g a.png -o ag.jpg
[ "$("$CMP" icc ag.jpg)" = "0 00000001" ] || fail "a gray JPEG carried an RGB profile"
expect_status 1 "$T" compress --icc card.ppm card.ppm -o x.jpg
one_line_about "not an ICC profile"
