# Standard input and output, pipes.
requires png
card 80x60
run "$T" compress card.ppm -o file.jpg
"$T" compress <card.ppm >pipe.jpg || fail "compress from standard input"
cmp -s file.jpg pipe.jpg || fail "standard input gave a different file"
cat card.ppm | "$T" compress - >pipe2.jpg || fail "compress from a pipe"
cmp -s file.jpg pipe2.jpg || fail "a pipe gave a different file"
run "$T" decompress file.jpg -o file.ppm
"$T" decompress <pipe.jpg >pipe.ppm || fail "decompress to standard output"
cmp -s file.ppm pipe.ppm || fail "standard output differs from -o"
cat pipe.jpg | "$T" decompress -f png >pipe.png || fail "PNG to standard output"
psnr_at_least pipe.png file.ppm 99
"$T" compress card.ppm | "$T" decompress -f bmp >chain.bmp || fail "compress | decompress"
psnr_at_least chain.bmp file.ppm 99
"$T" info <file.jpg >info.txt || fail "info from standard input"
expect_in info.txt "standard input: JPEG 80x60"
