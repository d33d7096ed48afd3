# Outputs that cannot be written: one line naming the output.
card 64x48
run "$T" compress card.ppm -o good.jpg
expect_status 1 "$T" decompress good.jpg -o /nonexistent/dir/x.ppm
one_line_about "/nonexistent/dir/x.ppm"
# A failed run removes its half-written output file, but never a device.
expect_status 1 "$T" decompress card.ppm -o /dev/null
[ -c /dev/null ] || fail "a failed run removed /dev/null"
if [ -c /dev/full ]; then  # a full disk: the message names the output
  expect_status 1 "$T" compress card.ppm -o /dev/full
  one_line_about "/dev/full: Output file write error"
  ! "$T" decompress good.jpg >/dev/full 2>err.txt || fail "writing to a full disk succeeded"
  one_line_about "standard output: Write error on output file"
fi
