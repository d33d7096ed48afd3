# Usage mistakes of compress: exit 2, the complaint, the usage line.
card 16x16
check_usage compress --bogus card.ppm
expect_in err.txt "unknown option '--bogus'"
check_usage compress --s 1 card.ppm
expect_in err.txt "ambiguous"
check_usage compress card.ppm --quality
expect_in err.txt "needs a value"
check_usage compress -q 101 card.ppm
check_usage compress -q abc card.ppm
check_usage compress --restart x card.ppm
check_usage compress --sample 5x5 card.ppm
expect_in err.txt "JPEG sampling factors must be 1..4"
check_usage compress --qslots 7 card.ppm
expect_in err.txt "JPEG quantization tables are numbered 0..3"
check_usage compress --grayscale=yes card.ppm
check_usage compress card.ppm card.ppm
