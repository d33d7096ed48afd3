# --threads N lets the library use N threads on each image: no byte changes,
# alone or in a batch, and a negative count is a usage mistake.
card 64x48
mkdir in
for i in 1 2 3 4 5 6; do cp card.ppm "in/img$i.ppm"; done
expect_status 2 "$T" compress --threads -1 card.ppm -o x.jpg
for extra in "" "--optimize" "--progressive"; do
  run "$T" compress $extra --threads 1 card.ppm -o t1.jpg
  run "$T" compress $extra --threads 5 card.ppm -o t5.jpg
  cmp -s t1.jpg t5.jpg || fail "compress $extra --threads 5 differs from one thread"
  expect_status 0 "$T" compress $extra --threads 3 -j 2 in/*.ppm --out-dir "jpg$extra"
  for i in 1 2 3 4 5 6; do
    cmp -s "jpg$extra/img$i.jpg" t1.jpg || fail "jpg$extra/img$i.jpg differs"
  done
done
run "$T" transform --rotate 90 --threads 4 t1.jpg -o r4.jpg
run "$T" transform --rotate 90 --threads 1 t1.jpg -o r1.jpg
cmp -s r1.jpg r4.jpg || fail "transform --threads 4 differs from one thread"
# Coefficients written again are coded on the threads too (optimized,
# progressive), and so is the demo's card, both ways.
card 300x200
run "$T" compress -q 90 --threads 1 card.ppm -o big.jpg
for extra in "--optimize --restart 1" "--progressive"; do
  run "$T" transform --transpose $extra --threads 1 big.jpg -o x1.jpg
  run "$T" transform --transpose $extra --threads 6 big.jpg -o x6.jpg
  cmp -s x1.jpg x6.jpg || fail "transform $extra --threads 6 differs from one thread"
done
run "$T" demo --size 300x200 --optimize --threads 1 -o d1.jpg
run "$T" demo --size 300x200 --optimize --threads 4 -o d4.jpg
cmp -s d1.jpg d4.jpg || fail "demo --threads 4 differs from one thread"
expect_status 2 "$T" demo --threads -1
# info reads headers only: it takes the option as every command does.
run "$T" info --threads 3 big.jpg
expect_status 2 "$T" info --threads -1 big.jpg
