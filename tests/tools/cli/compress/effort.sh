# Effort: --effort 0 is the default encoder byte for byte; higher levels
# (either tuning) make a file smaller than every default one of at least its
# quality, with the same frame; bad levels and tunings are usage errors.
card 128x96
run "$T" compress -q 80 -p card.ppm -o e0.jpg
run "$T" compress -q 80 --effort 0 --tune psnr -p card.ppm -o e0p.jpg
cmp -s e0.jpg e0p.jpg || fail "--effort 0 differs from the default encoder"
psnr_of() { "$CMP" psnr "$1" "$2" 0 | awk '{print $2}'; }
run "$T" decompress --scale 1/8 "$CORPUS"/photo/evening-2560x1600-420.jpg -o photo.ppm
for q in 80 84 88 92 96; do run "$T" compress -q $q -p photo.ppm -o q$q.jpg; done
for tune in ssim psnr; do
  run "$T" compress -q 80 --effort 3 --tune $tune -p photo.ppm -o e3.jpg
  quality=$(psnr_of e3.jpg photo.ppm)
  for q in 80 84 88 92 96; do
    if awk "BEGIN { exit !($(psnr_of q$q.jpg photo.ppm) >= $quality) }"; then
      [ "$(wc -c <e3.jpg)" -lt "$(wc -c <q$q.jpg)" ] ||
        fail "--effort 3 --tune $tune is not smaller than q$q, as good"
    fi
  done
  run "$T" compress -q 80 --effort 3 --tune $tune -p card.ppm -o e3.jpg
  psnr_at_least e3.jpg card.ppm 28
  run "$T" info e3.jpg >info.txt
  expect_in info.txt "JPEG 128x96, 3 components (YCbCr, 4:2:0), progressive"
done
expect_status 2 "$T" compress --effort 4 card.ppm -o x.jpg
expect_in err.txt "effort"
expect_status 2 "$T" compress --tune vmaf card.ppm -o x.jpg
expect_in err.txt "--tune takes ssim or psnr"
# The perceptual tables by name: a finer luminance table, so a larger file
# and a closer picture at the same quality; unknown names are usage errors.
run "$T" compress -q 60 card.ppm -o std.jpg
run "$T" compress -q 60 --quant-table standard card.ppm -o std2.jpg
cmp -s std.jpg std2.jpg || fail "--quant-table standard differs from the default tables"
run "$T" compress -q 60 --quant-table perceptual card.ppm -o perc.jpg
[ "$(wc -c <perc.jpg)" -gt "$(wc -c <std.jpg)" ] || fail "the perceptual tables are not finer"
psnr_at_least perc.jpg card.ppm 28
expect_status 2 "$T" compress --quant-table jnd card.ppm -o x.jpg
expect_in err.txt "--quant-table takes standard or perceptual"
