# Grayscale JPEG files in and out.
card 120x90
run "$T" compress -g card.ppm -o g.jpg
run "$T" info g.jpg >info.txt
expect_in info.txt "1 component (grayscale)"
run "$T" compress card.ppm -o c.jpg
run "$T" decompress -g c.jpg -o from_color.pgm
run "$T" decompress g.jpg -o from_gray.pgm
head -c 2 from_gray.pgm | grep -q P5 || fail "a grayscale JPEG is not written as PGM"
psnr_at_least from_color.pgm from_gray.pgm 30
psnr_at_least g.jpg from_gray.pgm 30
