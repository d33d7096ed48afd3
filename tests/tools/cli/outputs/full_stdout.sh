# A failed write to standard output (here a full disk) is exit status 1
# with one line, for every command that writes there.
[ -c /dev/full ] || { echo "skipped: no /dev/full"; exit 77; }
card 16x16
run "$T" compress card.ppm -o c.jpg
for args in "info c.jpg" "--help" "--version" "compress --help" "info --help" \
  "demo --size 16x16" "decompress c.jpg" "transform c.jpg" "compress card.ppm"; do
  $T $args >/dev/full 2>err.txt
  echo "$args: exit $? $(cat err.txt)"
done
