# Quantization table and scan script files.
card 64x64
{
  echo "# luminance, all ones but the DC"
  echo "2"
  for i in $(seq 63); do printf '1 '; done
  echo
  echo "# chrominance # with a second comment mark"
  for i in $(seq 64); do printf '%d\n' $((i + 10)); done
} >tables.txt
run "$T" compress --qtables tables.txt -q 50 --sample 1x1 card.ppm -o t.jpg
run "$T" compress -q 50 --sample 1x1 card.ppm -o std.jpg
[ "$(wc -c <t.jpg)" -gt "$(wc -c <std.jpg)" ] || fail "fine tables did not make a larger file"
printf '0 1 2: 0 0 0 0;\n0: 1 63 0 0;\n1: 1 63 0 0;  2: 1 63 0 0;\n' >scans.txt
run "$T" compress --scans scans.txt card.ppm -o sc.jpg
run "$T" info sc.jpg >info.txt
expect_in info.txt "4 scans"
expect_in info.txt "scan 2: components 1, Ss=1 Se=63"
psnr_at_least sc.jpg card.ppm 22
for i in $(seq 10); do printf '1 '; done >short.txt
expect_status 1 "$T" compress --qtables short.txt card.ppm -o x.jpg
[ "$(cat err.txt)" = "Invalid table data in file short.txt" ] || fail "message: $(cat err.txt)"
[ ! -e x.jpg ] || fail "a failed run left its output file"
expect_status 1 "$T" compress --scans missing.txt card.ppm -o x.jpg
[ "$(cat err.txt)" = "Can't open scan definition file missing.txt" ] || fail "message: $(cat err.txt)"
printf '0 1 2 3 4;\n' >five.txt
expect_status 1 "$T" compress --scans five.txt card.ppm -o x.jpg
expect_in err.txt "Too many components in one scan in file five.txt"
