# The decoder scales by 1/1, 1/2, 1/4 and 1/8 only: another scale is refused
# (exit 2, naming those), never rounded to one of them in silence.
card 16x16
run "$T" compress card.ppm -o c.jpg
for s in 3/4 7/8 1/3 1/16 2/1 3/8; do
  "$T" decompress --scale "$s" c.jpg -o x.ppm 2>err.txt
  echo "$s: exit $? $(head -1 err.txt)"
done
[ ! -e x.ppm ] || fail "a refused scale wrote a file"
# The same ratio written otherwise is the same scale.
run "$T" decompress --scale 2/4 c.jpg -o half.ppm
run "$CMP" size half.ppm 8 8
