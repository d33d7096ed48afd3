# info describes any hostile file at once and in little memory.
H="$CORPUS/../crashers"
[ -d "$H" ] || fail "no hostile files at $H"
for f in huge-progressive-header huge-sequential-no-data thousands-of-empty-scans; do
  expect_status 0 "$T" info "$H/$f.jpg"
  expect_in out.txt "JPEG"
done
expect_in out.txt "3001 scans"
# ... in a few megabytes: under a 100 MB address-space limit (not with a
# sanitizer, whose shadow memory needs far more address space).
if ! ldd "$T" | grep -qE 'lib[at]san'; then
  for f in huge-progressive-header huge-sequential-no-data bad-dht-after-first-scan-of-huge-header; do
    (ulimit -v 100000; "$T" info "$H/$f.jpg" >/dev/null 2>&1; [ $? -le 1 ]) ||
      fail "info of $f needed more than 100 MB"
    (ulimit -v 100000; "$T" decompress "$H/$f.jpg" -o out.ppm >/dev/null 2>&1; [ $? -eq 1 ]) ||
      fail "the refusal of $f needed more than 100 MB"
  done
fi
# Two million empty comments before an image: refused by info's memory
# limit, at once, or described in a hundred lines.
{ printf '\377\330'; head -c 2000000 /dev/zero | sed 's/\x00/\xff\xfe\x00\x02/g'; tail -c +3 "$CORPUS/jpeg/tower.jpg"; } >markers.jpg
expect_status 1 "$T" info markers.jpg
one_line_about "--max-memory"
expect_status 1 "$T" info --max-memory 50M markers.jpg
one_line_about "the limit is 50000000"
expect_status 0 "$T" info --max-memory 200M markers.jpg
expect_in out.txt "(1999903 more markers)"  # the image's own APP markers too
expect_status 1 "$T" info "$H/bad-dht-after-huge-header.jpg"
one_line_about "Bogus DHT index"
expect_status 1 "$T" info "$H/bad-dht-after-first-scan-of-huge-header.jpg"
one_line_about "bad Huffman table index 37"
expect_in out.txt "49157x27397"
# Without the pixel limit the memory limit refuses it, before decoding.
expect_status 1 "$T" decompress --max-pixels 0 "$H/bad-dht-after-first-scan-of-huge-header.jpg" -o out.ppm
one_line_about "--max-memory"
