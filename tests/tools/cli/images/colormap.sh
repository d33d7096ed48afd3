# Reduced to the colors of a map file.
card 96x72
run "$T" compress card.ppm -o c.jpg
printf 'P3 4 2 255\n0 0 0  255 255 255  255 0 0  0 255 0\n0 0 255  255 255 0  0 255 255  255 0 255\n' >map.ppm
run "$T" decompress --map map.ppm c.jpg -o mapped.ppm
run "$CMP" colors mapped.ppm 8 >/dev/null
# The same colors as a binary PPM, which stb can read for the check.
printf 'P6 8 1 255\n\0\0\0\377\377\377\377\0\0\0\377\0\0\0\377\377\377\0\0\377\377\377\0\377' >map6.ppm
run "$CMP" subset mapped.ppm map6.ppm
run "$T" decompress --map map6.ppm -f bmp c.jpg -o mapped.bmp
run "$CMP" subset mapped.bmp map6.ppm
psnr_at_least mapped.bmp mapped.ppm 99
run "$T" decompress -c 12 c.jpg -o twelve.gif
run "$T" decompress --map twelve.gif --dither none c.jpg -o mapped.gif
run "$CMP" colors mapped.gif 16 >/dev/null
run "$CMP" subset mapped.gif twelve.gif
run "$T" compress -g card.ppm -o g.jpg
expect_status 1 "$T" decompress --map map.ppm g.jpg -o x.ppm
one_line_about "g.jpg"
printf 'BM nonsense' >bad.map
expect_status 1 "$T" decompress --map bad.map c.jpg -o x.ppm
one_line_about "bad.map"
expect_in err.txt "Colormap file must be a GIF or PPM image"
