# info fails (exit 1, saying why) on a file with no image or cut short, so
# that scripts can check files with it; with several files each is told.
card 16x16
run "$T" compress card.ppm -o c.jpg
printf '\377\330\377\331' >soi-eoi.jpg
head -c 100 c.jpg >cut-header.jpg
size=$(wc -c <c.jpg)
head -c $((size - 40)) c.jpg >cut-data.jpg
# SOI, the DQT segment of both tables after the JFIF marker, EOI: tables only.
{ printf '\377\330'; tail -c +21 c.jpg | head -c 134; printf '\377\331'; } >tables.jpg
for f in soi-eoi cut-header cut-data tables c; do
  "$T" info "$f.jpg" >out.txt 2>err.txt
  echo "$f: exit $? $(grep -v ': warning: ' err.txt)"
done
"$T" info c.jpg cut-header.jpg c.jpg >out.txt 2>err.txt
echo "several: exit $?, $(grep -c ': JPEG' out.txt) described"
grep -v ': warning: ' err.txt
