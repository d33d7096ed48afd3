# The demo command: a test card through both directions.
expect_status 0 "$T" demo --size 320x240 -o demo.jpg --card card.ppm
expect_in out.txt "320x240 test card"
expect_in out.txt "ratio"
expect_in out.txt "PSNR"
psnr=$(sed -n 's/.*PSNR \([0-9.]*\) dB.*/\1/p' out.txt)
awk -v p="$psnr" 'BEGIN { exit !(p >= 30) }' || fail "demo PSNR $psnr below 30 dB"
psnr_at_least demo.jpg card.ppm 30
expect_status 0 "$T" demo --size 64x48 --progressive --optimize -q 95
expect_in out.txt "progressive, optimized"
