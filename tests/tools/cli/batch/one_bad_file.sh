# One bad file fails the run; the others are still done.
card 64x48
mkdir in
for i in 1 2 3 4 5 6; do cp card.ppm "in/img$i.ppm"; done
expect_status 0 "$T" compress -q 95 in/*.ppm --out-dir jpg -j 3
printf 'not a jpeg' > jpg/bad.jpg
expect_status 1 "$T" decompress jpg/img1.jpg jpg/bad.jpg jpg/img2.jpg --out-dir out2 -j 2
expect_in err.txt "bad.jpg: Not a JPEG file"
expect_in err.txt "2 files into out2, 1 failed"
[ -f out2/img1.ppm ] && [ -f out2/img2.ppm ] || fail "good files were not written"
[ ! -e out2/bad.ppm ] || fail "a failed file left an output"
