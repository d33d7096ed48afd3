# --help wins over every other option, even mistaken ones.
for cmd in compress decompress transform info; do
  expect_status 0 "$T" "$cmd" -f bogus --bogus --help
  expect_in out.txt "usage: tessera $cmd"
done
expect_status 0 "$T" decompress --format bogus -h
expect_in out.txt "--max-memory"
expect_in out.txt "at least 8, or 16 with --onepass"
expect_status 0 "$T" transform --help
expect_in out.txt "--max-scans"
