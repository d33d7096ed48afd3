# Compression options, abbreviations and --name=value.
card 128x96
run "$T" compress --progressive --optimize --restart 1 --dct fast --smooth 10 \
  --sample 1x1,1x1,1x1 --qslots 0,1,1 -q 90,60 --comment "made by e2e" card.ppm -o p.jpg
run "$T" info p.jpg >info.txt
expect_in info.txt "progressive"
expect_in info.txt "restart interval: 16 MCUs"
expect_in info.txt 'marker COM: 11 bytes "made by e2e"'
expect_in info.txt "sampling 1x1, quantization table 1"
psnr_at_least p.jpg card.ppm 28
run "$T" decompress --dct float --nofancy --nosmooth p.jpg -o p.ppm
psnr_at_least p.ppm card.ppm 28
# Abbreviations, single-dash long names and --name=value.
run "$T" compress --prog --opt --qual=80 -baseline -restart 5B card.ppm -o a.jpg
run "$T" info a.jpg >info.txt
expect_in info.txt "progressive"
expect_in info.txt "restart interval: 5 MCUs"
run "$T" compress -q 10 card.ppm -o low.jpg
run "$T" compress -q 95 card.ppm -o high.jpg
[ "$(wc -c <low.jpg)" -lt "$(wc -c <high.jpg)" ] || fail "quality 10 is not smaller than 95"
# One quality per table slot: coarser chroma tables alone make a smaller file.
run "$T" compress -q 95,95 card.ppm -o q9595.jpg
run "$T" compress -q 95,20 card.ppm -o q9520.jpg
cmp -s q9595.jpg high.jpg || fail "-q 95,95 differs from -q 95"
[ "$(wc -c <q9520.jpg)" -lt "$(wc -c <q9595.jpg)" ] || fail "-q 95,20 is not smaller than -q 95,95"
run "$T" compress -q 95 --sample 2x1 card.ppm -o s21.jpg
run "$T" info s21.jpg >info.txt
expect_in info.txt "sampling 2x1"
