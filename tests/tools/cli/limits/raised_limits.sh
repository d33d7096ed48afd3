# Raised limits let a file through; a small memory limit is the library's refusal.
H="$CORPUS/../crashers"
[ -d "$H" ] || fail "no hostile files at $H"
expect_status 1 "$T" decompress --max-pixels 0 --max-memory 50M "$H/huge-progressive-header.jpg" -o out.ppm
one_line_about "--max-memory"
expect_in err.txt "limit"
JPEGMEM=50M expect_status 1 "$T" decompress --max-pixels 0 "$H/huge-progressive-header.jpg" -o out.ppm
one_line_about "the limit is 50000000"
expect_status 0 "$T" decompress --max-scans 5000 "$H/thousands-of-empty-scans.jpg" -o scans.pgm
run "$CMP" size scans.pgm 4096 4096 >/dev/null
expect_status 1 "$T" decompress --max-scans 3 "$CORPUS/jpeg/tower_progressive.jpg" -o p.ppm
one_line_about "--max-scans"
expect_status 1 "$T" decompress --max-work 1000 "$CORPUS/jpeg/tower_progressive.jpg" -o p.ppm
one_line_about "--max-work"
