# ICC chunks are held only for an output that carries them (PNG), and info
# gives the profile's size from its chunks without holding it: 100 chunks
# (6.5 MB) pass a 3 MB memory limit for PPM output and for info.
card 16x16
run "$T" compress card.ppm -o c.jpg
chunk_data=$(head -c 65519 /dev/zero | tr '\0' 'p')
{
  printf '\377\330'
  for i in $(seq 100); do
    printf '\377\342\377\377ICC_PROFILE\0'"\\$(printf %03o "$i")"'\144'
    printf '%s' "$chunk_data"
  done
  tail -c +3 c.jpg
} >many-icc.jpg
"$T" decompress --max-memory 3M many-icc.jpg -o out.ppm
echo "ppm: exit $?"
"$T" info --max-memory 3M many-icc.jpg | grep "ICC profile"
echo "info: exit ${PIPESTATUS[0]}"
"$T" decompress --max-memory 3M many-icc.jpg -o out.bmp
echo "bmp: exit $?"
