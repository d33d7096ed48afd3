# Effort: --effort 0 is the default encoder byte for byte; higher levels
# (either tuning) make a smaller file with the same frame; bad levels and
# tunings are usage errors.
card 128x96
run "$T" compress -q 80 -p card.ppm -o e0.jpg
run "$T" compress -q 80 --effort 0 --tune psnr -p card.ppm -o e0p.jpg
cmp -s e0.jpg e0p.jpg || fail "--effort 0 differs from the default encoder"
for tune in ssim psnr; do
  run "$T" compress -q 80 --effort 3 --tune $tune -p card.ppm -o e3.jpg
  [ "$(wc -c <e3.jpg)" -lt "$(wc -c <e0.jpg)" ] || fail "--effort 3 --tune $tune is not smaller"
  psnr_at_least e3.jpg card.ppm 28
  run "$T" info e3.jpg >info.txt
  expect_in info.txt "JPEG 128x96, 3 components (YCbCr, 4:2:0), progressive"
done
expect_status 2 "$T" compress --effort 4 card.ppm -o x.jpg
expect_in err.txt "effort"
expect_status 2 "$T" compress --tune vmaf card.ppm -o x.jpg
expect_in err.txt "--tune takes ssim or psnr"
