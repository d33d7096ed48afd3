# --strict makes damaged data an error; limit values that make no sense.
card 64x48
run "$T" compress card.ppm -o good.jpg
size=$(wc -c <good.jpg)
head -c $((size / 2)) good.jpg >cut.jpg
expect_status 0 "$T" decompress cut.jpg -o cut.ppm
expect_status 1 "$T" decompress --strict cut.jpg -o strict.ppm
one_line_about "--strict"
[ ! -e strict.ppm ] || fail "--strict left an output file"
check_usage decompress --max-memory 3G good.jpg
expect_in err.txt "0 removes the limit"
check_usage decompress --max-memory lots good.jpg
check_usage transform --max-scans -1 good.jpg
expect_status 0 "$T" decompress --max-memory 2047M good.jpg -o ok.ppm
