# Which markers transform copies with each --copy.
card 64x48
run "$T" compress --comment "keep me" card.ppm -o c.jpg
for copy in "" "--copy comments" "--copy c" "--copy all"; do
  run "$T" transform $copy --flip h c.jpg -o t.jpg
  run "$T" info t.jpg >info.txt
  expect_in info.txt 'marker COM: 7 bytes "keep me"'
done
run "$T" transform --copy none --flip h c.jpg -o none.jpg
run "$T" info none.jpg >info.txt
expect_not_in info.txt "marker COM"
# Application markers only with --copy all; the JFIF marker is the
# destination's own, never a second copy of the source's.
xmp="$CORPUS/jpeg/tower_progressive.jpg"  # JFIF, Exif and XMP markers
run "$T" transform --copy all "$xmp" -o all.jpg
run "$T" info all.jpg >info.txt
expect_in info.txt "marker APP1: 6354 bytes (Exif)"
expect_in info.txt "marker APP1: 3281 bytes (http://ns.adobe.com/xap/1.0/)"
[ "$(grep -c 'marker APP0' info.txt)" -eq 1 ] || fail "--copy all doubled the JFIF marker"
# By default the Exif block goes with the picture, other APP1 markers (XMP)
# do not; --copy comments, icc or none drops it.
run "$T" transform --rotate 180 "$xmp" -o default.jpg
run "$T" info default.jpg >info.txt
expect_in info.txt "marker APP1: 6354 bytes (Exif)"
expect_not_in info.txt "http://ns.adobe.com/xap/1.0/"
for copy in comments icc none; do
  run "$T" transform --copy $copy "$xmp" -o dropped.jpg
  run "$T" info dropped.jpg >info.txt
  expect_not_in info.txt "marker APP1"
done
