# transform keeps the profile by default and with --copy icc.
requires png
card 96x64
run "$CMP" make-icc p.icc "Tessera test RGB"
# Several comments, and a profile given on the command line.
run "$T" compress --icc p.icc -c first -c "second one" card.ppm -o a.jpg
expect_status 0 "$T" info a.jpg
want=$("$CMP" icc a.jpg)
# transform keeps the profile by default (and with --copy icc), not with
# --copy comments or none.
for copy in "" "--copy icc" "--copy all"; do
  run "$T" transform $copy --flip h a.jpg -o t-icc.jpg
  [ "$("$CMP" icc t-icc.jpg)" = "$want" ] || fail "transform $copy lost the ICC profile"
done
for copy in "--copy comments" "--copy none"; do
  run "$T" transform $copy --flip h a.jpg -o t-icc.jpg
  [ "$("$CMP" icc t-icc.jpg)" = "0 00000001" ] || fail "transform $copy kept the ICC profile"
done
