# JPEG has no transparency: transparent PNG pixels are put on white (with a
# warning) or on the --background color, never shown in the colors hidden
# under them.
requires png
run "$CMP" make-rgba rgba.png on-white.ppm ffffff
run "$CMP" make-rgba rgba.png on-black.ppm 000000
run "$CMP" make-rgba rgba.png on-blue.ppm 2040c0
"$T" compress -q 95 --sample 1x1 rgba.png -o white.jpg
run "$CMP" psnr white.jpg on-white.ppm 35
run "$T" compress -q 95 --sample 1x1 --background black rgba.png -o black.jpg
run "$CMP" psnr black.jpg on-black.ppm 35
run "$T" compress -q 95 --sample 1x1 --background '#2040C0' rgba.png -o blue.jpg
run "$CMP" psnr blue.jpg on-blue.ppm 35
# Gray, from the same color.
run "$T" compress -g --background '#ffffff' rgba.png -o gray.jpg
run "$T" decompress gray.jpg -o gray.pgm
run "$T" decompress -g white.jpg -o white.pgm
run "$CMP" psnr gray.pgm white.pgm 30
check_usage compress --background pink rgba.png
