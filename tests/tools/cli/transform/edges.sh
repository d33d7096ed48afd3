# --trim and partial edge iMCUs.
[ -d "$CORPUS/jpeg" ] || fail "no corpus at $CORPUS"
f="$CORPUS/jpeg/video-001.q50.420.jpeg"  # 150x103 in iMCUs of 16x16
run "$T" decompress "$f" -o src.ppm
# --trim drops the partial iMCUs a transform cannot move; what remains is
# the transform of the top-left part, as stb reads it.
for t in "flip horizontal:flip-h:144:103" "flip vertical:flip-v:150:96" \
  "transpose:transpose:103:150" "transverse:transverse:96:144" "rotate 90:rot90:96:150" \
  "rotate 180:rot180:144:96" "rotate 270:rot270:103:144"; do
  IFS=: read -r option op w h <<<"$t"
  run "$T" transform --trim --$option "$f" -o t.jpg
  run "$CMP" size t.jpg "$w" "$h" >/dev/null
  psnr=$("$CMP" transformed t.jpg src.ppm $op 45) || fail "--trim --$option: $psnr"
  run "$T" transform --$option "$f" -o u.jpg  # untrimmed: the full size
  case $op in flip-* | rot180) want="150 103" ;; *) want="103 150" ;; esac
  run "$CMP" size u.jpg $want >/dev/null
done
