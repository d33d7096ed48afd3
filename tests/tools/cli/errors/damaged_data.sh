# Damaged entropy-coded data and every prefix of the header.
card 64x48
run "$T" compress card.ppm -o good.jpg
# Damaged entropy-coded data decodes with warnings, never a crash.
size=$(wc -c <good.jpg)
head -c $((size / 2)) good.jpg >cut.jpg
expect_status 0 "$T" decompress cut.jpg -o cut.ppm
expect_in err.txt "warning"
run "$CMP" size cut.ppm 64 48 >/dev/null
{ head -c $((size - 300)) good.jpg; head -c 200 /dev/zero | tr '\0' '\377'; tail -c 100 good.jpg; } >smashed.jpg
"$T" decompress smashed.jpg -o smashed.ppm 2>err.txt
[ $? -le 1 ] || fail "damaged file crashed the decoder"
# Every prefix of the header: a clear message or warnings, no crash.
for n in 1 2 3 10 20 50 100 150 200 300 400 500 600; do
  head -c $n good.jpg >prefix.jpg
  "$T" decompress prefix.jpg -o prefix.ppm 2>err.txt
  status=$?
  [ $status -le 1 ] || fail "a $n-byte prefix ended with status $status"
  if [ $status -eq 1 ]; then one_line_about "prefix.jpg"; fi
done
