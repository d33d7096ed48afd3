# The progress indicator: on a terminal only.
card 1600x1300  # large enough for the indicator
expect_status 0 "$T" compress card.ppm -o big.jpg
[ ! -s err.txt ] || fail "progress written although standard error is no terminal"
if command -v script >/dev/null 2>&1; then  # a pseudo-terminal as standard error
  script -qec "'$T' decompress big.jpg -o big.ppm" /dev/null >tty.txt 2>&1 ||
    fail "decompress on a terminal failed"
  expect_in tty.txt "decompressing big.jpg"
  expect_in tty.txt "%"
  run "$CMP" size big.ppm 1600 1300 >/dev/null
fi
