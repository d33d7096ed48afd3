# No image format written keeps an Exif orientation: decompress says so and
# names --auto-orient, unless the photo is upright or is turned.
card 32x16
run "$T" compress card.ppm -o a.jpg
for o in 1 3 6 8; do run "$CMP" add-exif a.jpg "e$o.jpg" "$o"; done
for o in 1 3 6 8; do "$T" decompress "e$o.jpg" -o "e$o.ppm"; done
"$T" decompress --auto-orient e6.jpg -o up.ppm
"$T" decompress a.jpg -o plain.ppm
