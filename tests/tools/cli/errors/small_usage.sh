# Small usage points: an empty file name is refused rather than taken for
# standard input or output, a directory is no input, -q takes 1..100 and
# its value joined (-q80), and a JPEG given to compress points to transform.
card 16x16
run "$T" compress card.ppm -o c.jpg
mkdir dir
try() {  # ARGS...: the exit status and the first line of standard error
  "$T" "$@" >out.txt 2>err.txt
  echo "$*: exit $? $(head -1 err.txt)"
}
try compress -o "" card.ppm
try decompress c.jpg -o ""
try transform c.jpg --output=
try decompress c.jpg --out-dir ""
try compress --icc "" card.ppm -o x.jpg
try compress dir -o x.jpg
try decompress dir -o x.ppm
try transform dir -o x.jpg
try info dir
try compress -q 0 card.ppm -o x.jpg
try compress -q 0,50 card.ppm -o x.jpg
try demo -q 0 --size 16x16
try compress c.jpg -o x.jpg
[ ! -e x.jpg ] && [ ! -e x.ppm ] || fail "a refused run wrote a file"
# -q80 is -q 80: the same file.
run "$T" compress -q80 card.ppm -o joined.jpg
run "$T" compress -q 80 card.ppm -o apart.jpg
cmp -s joined.jpg apart.jpg || fail "-q80 differs from -q 80"
run "$T" decompress -s1/2 c.jpg -o half.ppm
run "$CMP" size half.ppm 8 8
