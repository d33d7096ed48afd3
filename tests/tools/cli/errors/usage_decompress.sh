# Usage mistakes of decompress and info.
card 16x16
check_usage decompress --format xyz
# A named output must say its format: never a PPM under another name.
check_usage decompress card.ppm -o out.unknown
expect_in err.txt "cannot tell the output format"
[ ! -e out.unknown ] || fail "a refused output was created"
check_usage decompress card.ppm -o photo.jpeg
check_usage decompress --scale 0/1
check_usage decompress --colors 1
check_usage decompress --dither sideways
check_usage info --frobnicate
