# Files over a limit: exit 1, one line naming the option that raises it.
H="$CORPUS/../crashers"
[ -d "$H" ] || fail "no hostile files at $H"
# Each refusal: exit 1, one line naming the limit's option.
for cmd in decompress transform; do
  out=out.ppm
  [ "$cmd" = transform ] && out=out.jpg
  for f in huge-progressive-header huge-sequential-no-data bad-dht-after-huge-header; do
    expect_status 1 "$T" "$cmd" "$H/$f.jpg" -o "$out"
    one_line_about "--max-pixels"
  done
  expect_status 1 "$T" "$cmd" "$H/thousands-of-empty-scans.jpg" -o "$out"
  one_line_about "--max-scans"
  # From standard input the scans are counted while they are read.
  expect_status 1 "$T" "$cmd" <"$H/thousands-of-empty-scans.jpg" -o "$out"
  one_line_about "--max-scans"
  [ ! -e "$out" ] || fail "$cmd: a refused run left an output file"
done
