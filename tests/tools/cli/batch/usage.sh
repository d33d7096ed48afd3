# Batch usage mistakes are caught before anything is written.
card 64x48
mkdir in
for i in 1 2 3 4 5 6; do cp card.ppm "in/img$i.ppm"; done
expect_status 0 "$T" compress -q 95 in/*.ppm --out-dir jpg -j 3
mkdir turned
cp jpg/img1.jpg turned/
expect_status 2 "$T" decompress jpg/img1.jpg jpg/img2.jpg
expect_in err.txt "several input files need --out-dir DIR"
expect_status 2 "$T" decompress jpg/img1.jpg turned/img1.jpg --out-dir same
expect_in err.txt "two inputs would both be written to same/img1.ppm"
expect_status 2 "$T" compress card.ppm -o x.jpg --out-dir d
expect_status 2 "$T" compress --out-dir d
expect_status 2 "$T" decompress -j 0 jpg/img1.jpg --out-dir d
[ ! -e d ] || fail "a refused run made its directory"
# The output directory may not hold the inputs themselves.
expect_status 1 "$T" transform jpg/img1.jpg --out-dir jpg
expect_in err.txt "img1.jpg: the output would overwrite the input"
expect_in err.txt "0 files into jpg, 1 failed"
