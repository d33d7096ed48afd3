# Batches: each output is the file a single run writes.
card 64x48
mkdir in
for i in 1 2 3 4 5 6; do cp card.ppm "in/img$i.ppm"; done
expect_status 0 "$T" compress -q 95 in/*.ppm --out-dir jpg -j 3
expect_in err.txt "tessera compress: 6 files into jpg"
run "$T" compress -q 95 card.ppm -o single.jpg
run "$T" decompress single.jpg -o single.bmp
for i in 1 2 3 4 5 6; do cmp -s "jpg/img$i.jpg" single.jpg || fail "jpg/img$i.jpg differs"; done
run "$CMP" psnr single.jpg card.ppm 25
expect_status 0 "$T" decompress jpg/*.jpg --out-dir bmp -f bmp
for i in 1 2 3 4 5 6; do cmp -s "bmp/img$i.bmp" single.bmp || fail "bmp/img$i.bmp differs"; done
expect_status 0 "$T" transform --rotate 90 jpg/*.jpg --out-dir turned
run "$CMP" size turned/img4.jpg 48 64 >/dev/null
