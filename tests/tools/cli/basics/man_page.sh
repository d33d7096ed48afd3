# The man page documents every option that a command's --help lists.
man="$CORPUS/../../../docs/tessera.1"
[ -f "$man" ] || fail "no man page at $man"
for cmd in compress decompress transform info demo; do
  "$T" "$cmd" --help | sed -n 's/^  \(-., \)\{0,1\} *--\([a-z-]*\).*/\2/p' >options.txt
  [ -s options.txt ] || fail "no options read from $cmd --help"
  while read -r name; do
    grep -qF -- "\\fB\\-\\-${name//-/\\-}\\fR" "$man" || echo "$cmd --$name is not in the man page"
  done <options.txt
done
grep -q '^\.SH OPTIONS' "$man" || echo "the man page has no OPTIONS section"
