# --out-dir makes the directory with its missing parents (as mkdir -p);
# --quiet leaves out the summary, not the failures.
card 16x16
cp card.ppm a.ppm
cp card.ppm b.ppm
"$T" compress a.ppm b.ppm --out-dir deep/er/dir
ls deep/er/dir
"$T" compress --quiet a.ppm b.ppm --out-dir quiet
echo "quiet: exit $?"
printf 'not an image' >bad.ppm
"$T" compress --quiet a.ppm bad.ppm --out-dir quiet2
echo "quiet with a failure: exit $?"
: >file
"$T" compress a.ppm b.ppm --out-dir file/sub
echo "under a file: exit $?"
