# Every transform moves the pixels as stb reads them; there and back is the same image.
[ -d "$CORPUS/jpeg" ] || fail "no corpus at $CORPUS"
tower="$CORPUS/jpeg/tower.jpg"  # 512x512 4:4:4: whole iMCUs, every block moves
run "$T" decompress "$tower" -o tower.ppm
# Rotating there and back gives the same coefficients, so the same pixels.
expect_status 0 "$T" transform --rotate 90 "$tower" -o r90.jpg
[ ! -s out.txt ] && [ ! -s err.txt ] || fail "transform printed something on success"
run "$T" transform --rot 270 r90.jpg -o back.jpg
run "$T" decompress back.jpg -o back.ppm
cmp -s tower.ppm back.ppm || fail "rotate 90 then 270 changed the image"
! "$CMP" psnr r90.jpg tower.ppm 30 >/dev/null || fail "rotate 90 left the image as it was"
# stb reads every transformed file as the original's pixels moved.
for t in "flip horizontal:flip-h" "flip vertical:flip-v" "transpose:transpose" \
  "transverse:transverse" "rotate 90:rot90" "rotate 180:rot180" "rotate 270:rot270"; do
  run "$T" transform --${t%%:*} "$tower" -o t.jpg
  psnr=$("$CMP" transformed t.jpg tower.ppm ${t##*:} 50) || fail "--${t%%:*}: $psnr"
done
# Flipping twice restores everything, partial edge iMCUs included, also
# from a progressive file.
for f in video-001.q50.420.jpeg video-001.q50.422.progressive.jpeg; do
  run "$T" decompress "$CORPUS/jpeg/$f" -o src.ppm
  for d in horizontal vertical; do
    run "$T" transform --flip $d "$CORPUS/jpeg/$f" -o once.jpg
    run "$T" transform --flip ${d:0:1} once.jpg -o twice.jpg
    run "$T" decompress twice.jpg -o twice.ppm
    cmp -s src.ppm twice.ppm || fail "$f flipped $d twice is not the original"
  done
done
