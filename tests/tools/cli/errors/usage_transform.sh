# Usage mistakes of transform, and an unknown command.
card 16x16
run "$T" compress card.ppm -o c.jpg
check_usage transform --flip sideways c.jpg
expect_in err.txt "--flip must be horizontal or vertical"
check_usage transform --rotate 45 c.jpg
expect_in err.txt "--rotate must be 90, 180 or 270"
check_usage transform --rotate 90 --flip h c.jpg
expect_in err.txt "cannot be combined"
check_usage transform --transpose --transverse c.jpg
check_usage transform --tr c.jpg  # --transpose, --transverse or --trim
expect_in err.txt "ambiguous"
check_usage transform --copy some c.jpg
check_usage transform --restart 1x c.jpg
check_usage transform --trim=yes c.jpg
check_usage transform c.jpg c.jpg
[ ! -e x.jpg ] || fail "a usage error wrote a file"
expect_status 2 "$T" frobnicate
expect_in err.txt "unknown command"
