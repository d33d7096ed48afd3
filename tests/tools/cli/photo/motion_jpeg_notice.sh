# The standard-tables notice of a motion-JPEG frame names the program and
# the file, like the warnings: one line per file, from every command that
# decodes the frame, on one worker or several, and it is no damage to --strict.
card 32x16
run "$T" compress card.ppm -o a.jpg
run "$CMP" strip-dht a.jpg frame.jpg
cp frame.jpg second.jpg
"$T" decompress --strict frame.jpg -o frame.ppm
"$T" transform --rotate 90 frame.jpg -o turned.jpg
"$T" decompress -j 1 frame.jpg second.jpg --out-dir out
