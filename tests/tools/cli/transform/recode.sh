# The entropy coding may change; the image does not. Pipes and --verbose.
[ -d "$CORPUS/jpeg" ] || fail "no corpus at $CORPUS"
card 128x96
run "$T" compress card.ppm -o card.jpg
run "$T" transform --rotate 180 card.jpg -o plain.jpg
run "$T" decompress plain.jpg -o plain.ppm
psnr=$("$CMP" transformed plain.jpg card.ppm rot180 26) || fail "4:2:0 rotate 180: $psnr"
printf '0: 0 0 0 0;\n1 2: 0 0 0 0;\n0: 1 63 0 0;\n1: 1 63 0 0;\n2: 1 63 0 0;\n' >scans.txt
run "$T" transform --rotate 180 --optimize card.jpg -o opt.jpg
[ "$(wc -c <opt.jpg)" -lt "$(wc -c <plain.jpg)" ] || fail "--optimize is not smaller"
run "$T" transform --rotate 180 --progressive card.jpg -o prog.jpg
run "$T" info prog.jpg >info.txt
expect_in info.txt "progressive"
run "$T" transform --rotate 180 --restart 2 card.jpg -o rst.jpg
run "$T" info rst.jpg >info.txt
expect_in info.txt "restart interval: 16 MCUs"
run "$T" transform --rotate 180 --restart 5B card.jpg -o rstb.jpg
run "$T" info rstb.jpg >info.txt
expect_in info.txt "restart interval: 5 MCUs"
run "$T" transform --rotate 180 --scans scans.txt card.jpg -o sc.jpg
run "$T" info sc.jpg >info.txt
expect_in info.txt "5 scans"
expect_in info.txt "scan 2: components 2 3, Ss=0 Se=0"
for f in opt prog rst rstb sc; do
  run "$T" decompress $f.jpg -o $f.ppm
  cmp -s plain.ppm $f.ppm || fail "$f.jpg holds another image"
done
# Standard input and output, and what --verbose says.
"$T" transform --rotate 180 <card.jpg >pipe.jpg || fail "transform through a pipe"
cmp -s plain.jpg pipe.jpg || fail "standard input and output gave another file"
expect_status 0 "$T" transform -v --rotate 90 "$CORPUS/jpeg/video-001.q50.420.jpeg" -o v.jpg
expect_in err.txt "rotated 90 degrees, 150x103 -> 103x150, written to v.jpg"
expect_in err.txt "the right 7 columns were not moved (--trim drops them)"
