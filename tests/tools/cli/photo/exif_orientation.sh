# Exif orientation: shown by info, honoured by decompress and transform.
requires png
card 96x64
run "$CMP" make-icc p.icc "Tessera test RGB"
# Several comments, and a profile given on the command line.
run "$T" compress --icc p.icc -c first -c "second one" card.ppm -o a.jpg
expect_status 0 "$T" info a.jpg
run "$CMP" add-exif a.jpg e6.jpg 6
expect_status 0 "$T" info e6.jpg
expect_in out.txt "Exif orientation: 6 (rotate 90 degrees clockwise to view)"
run "$T" decompress e6.jpg -o stored.ppm
for o in 1 2 3 4 5 6 7 8; do
  run "$CMP" add-exif a.jpg "e$o.jpg" "$o"
  run "$T" decompress --auto-orient "e$o.jpg" -o "up$o.ppm"
done
run "$CMP" psnr up1.ppm stored.ppm 99
for pair in 2:flip-h 3:rot180 4:flip-v 5:transpose 6:rot90 7:transverse 8:rot270; do
  o=${pair%%:*}
  op=${pair#*:}
  run "$CMP" transformed "up$o.ppm" stored.ppm "$op" 45 >/dev/null
done
# transform --auto-orient turns it losslessly (trimmed) and sets the tag to 1.
run "$T" transform --auto-orient --copy all e6.jpg -o t-up.jpg
[ "$("$CMP" exif t-up.jpg)" = "1 64 96" ] || fail "auto-orient left Exif $("$CMP" exif t-up.jpg)"
run "$T" decompress t-up.jpg -o t-up.ppm
run "$CMP" psnr t-up.ppm up6.ppm 45
# A plain rotation of the tagged photo keeps it showing the rotated picture.
run "$T" transform --rotate 90 --copy all e6.jpg -o r90.jpg
[ "$("$CMP" exif r90.jpg)" = "6 64 96" ] || fail "rotate left Exif $("$CMP" exif r90.jpg)"
run "$T" transform --flip horizontal --copy all e6.jpg -o fh.jpg
[ "$("$CMP" exif fh.jpg | cut -d' ' -f1)" = "8" ] || fail "flip of orientation 6 is not 8"
run "$T" decompress --auto-orient fh.jpg -o fh-up.ppm
run "$CMP" transformed fh-up.ppm up6.ppm flip-h 45 >/dev/null
# The default copy keeps the Exif block, rewritten as with --copy all.
run "$T" transform --auto-orient e6.jpg -o t-default.jpg
[ "$("$CMP" exif t-default.jpg)" = "1 64 96" ] || fail "default copy left Exif $("$CMP" exif t-default.jpg)"
cmp -s t-up.jpg t-default.jpg || fail "the default copy and --copy all differ"
# --copy icc drops it, and auto-orient still turns the pixels.
run "$T" transform --auto-orient --copy icc e6.jpg -o t-none.jpg
[ "$("$CMP" exif t-none.jpg)" = "none" ] || fail "--copy icc kept the Exif block"
run "$T" decompress t-none.jpg -o t-none.ppm
run "$CMP" psnr t-none.ppm up6.ppm 45
