# --version, --help and -h of every command, abbreviated commands.
expect_status 0 "$T" --version
expect_in out.txt "tessera "
for cmd in compress decompress transform info demo; do
  expect_status 0 "$T" "$cmd" --help
  expect_in out.txt "usage: tessera $cmd"
  expect_status 0 "$T" "$cmd" -h
done
expect_status 2 "$T"
expect_in err.txt "usage: tessera COMMAND"
expect_status 0 "$T" decomp --help  # commands abbreviate too
expect_in out.txt "usage: tessera decompress"
