# Reduced colors: the quantizers and dithering.
requires png
card 160x120
run "$T" compress card.ppm -o c.jpg
run "$T" decompress c.jpg -o full.ppm
run "$T" decompress --colors 16 c.jpg -o q16.gif
run "$CMP" colors q16.gif 16 >/dev/null
psnr_at_least q16.gif full.ppm 15
run "$T" decompress c.jpg -o auto.gif  # GIF output reduces to 256 colors
run "$CMP" colors auto.gif 256 >/dev/null
psnr_at_least auto.gif full.ppm 25
run "$T" decompress --onepass --dither ordered -c 100 c.jpg -o one.bmp
run "$CMP" colors one.bmp 100 >/dev/null
run "$T" decompress --dither none -c 32 c.jpg -o plain.png
run "$CMP" colors plain.png 32 >/dev/null
run "$T" decompress -g -c 8 c.jpg -o g8.tga
run "$CMP" colors g8.tga 8 >/dev/null
run "$T" decompress -c 64 -s 1/2 c.jpg -o qs.ppm
run "$CMP" size qs.ppm 80 60 >/dev/null
run "$CMP" colors qs.ppm 64 >/dev/null
