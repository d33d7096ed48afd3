# info names the sampling as people do (4:2:0), estimates the quality from
# the quantization tables, gives the density with its unit and the file
# size, and takes several files.
card 48x32
run "$T" compress -q 85 card.ppm -o q85.jpg
run "$T" compress -q 60 --sample 2x1 card.ppm -o s422.jpg
run "$T" compress -q 30 -g card.ppm -o gray.jpg
run "$T" compress -q 95 --sample 1x2 card.ppm -o s440.jpg
# Tables that are not the standard ones scaled: the nearest quality.
{ for i in $(seq 64); do printf '%d ' $((i / 2 + 3)); done; echo; } >tables.txt
run "$T" compress --qtables tables.txt card.ppm -o custom.jpg
# A JFIF density in dots per cm (units 2, 118x118).
cp q85.jpg cm.jpg
printf '\002\000\166\000\166' | dd of=cm.jpg bs=1 seek=13 conv=notrunc 2>/dev/null
# No unit, 600x300: only the pixels' shape, 2:1.
cp q85.jpg wide.jpg
printf '\000\002\130\001\054' | dd of=wide.jpg bs=1 seek=13 conv=notrunc 2>/dev/null
"$T" info q85.jpg s422.jpg gray.jpg s440.jpg custom.jpg cm.jpg wide.jpg "$CORPUS/jpeg/tower.jpg" |
  grep -E ": JPEG|quality|  JFIF"
