# Every corpus file: info and decompress; PNG files of another program.
requires png
[ -d "$CORPUS/jpeg" ] || fail "no corpus at $CORPUS"
for f in "$CORPUS"/jpeg/*.jp*g "$CORPUS"/photo/evening-2560x1600-420.jpg; do
  name=$(basename "$f")
  expect_status 0 "$T" info "$f"
  expect_in out.txt "JPEG"
  expect_status 0 "$T" decompress "$f" -o "$name.png"
  psnr_at_least "$name.png" "$f" 28
done
for f in "$CORPUS"/jpeg/*.png; do  # PNG files made by another program
  name=$(basename "$f")
  expect_status 0 "$T" compress -q 90 "$f" -o "$name.jpg"
  psnr_at_least "$name.jpg" "$f" 30
done
