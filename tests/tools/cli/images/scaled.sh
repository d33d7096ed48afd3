# Scaled decoding: the sizes the tool produces.
requires png
card 200x150
run "$T" compress card.ppm -o c.jpg
for s in "1/1 200 150" "1/2 100 75" "1/4 50 38" "1/8 25 19"; do
  set -- $s
  run "$T" decompress --scale "$1" c.jpg -o "s.png"
  run "$CMP" size s.png "$2" "$3" >/dev/null
done
run "$T" decompress c.jpg -o plain.ppm
run "$T" decompress -s 1/1 c.jpg -o one.ppm
cmp -s plain.ppm one.ppm || fail "scale 1/1 differs from no scaling"
