# Every image format in and out gives the same pixels.
requires png
card 97x61  # odd sizes: partial MCUs, BMP row padding
run "$T" compress card.ppm -o c.jpg
# The card's saturated colors and fine detail lose much to 4:2:0 chroma
# at this size; the sharp check is our decoding against stb's.
psnr_at_least c.jpg card.ppm 22
run "$T" decompress c.jpg -o out.ppm
psnr_at_least out.ppm c.jpg 30  # our decoding against stb's
for f in bmp tga png; do
  run "$T" decompress c.jpg -o "out.$f"
  psnr_at_least "out.$f" out.ppm 99  # identical pixels in every format
done
run "$T" decompress -f bmp c.jpg -o out.img
psnr_at_least out.img out.ppm 99
for f in ppm bmp tga png; do
  run "$T" compress "out.$f" -o "re_$f.jpg"
  psnr_at_least "re_$f.jpg" card.ppm 21
done
cmp -s re_ppm.jpg re_bmp.jpg || fail "PPM and BMP input gave different JPEG files"
cmp -s re_ppm.jpg re_tga.jpg || fail "PPM and Targa input gave different JPEG files"
cmp -s re_ppm.jpg re_png.jpg || fail "PPM and PNG input gave different JPEG files"
# Gray files in and out.
run "$T" decompress -f pgm c.jpg -o gray.pgm
for f in bmp tga png; do
  run "$T" decompress -g c.jpg -o "gray.$f"
  psnr_at_least "gray.$f" gray.pgm 99
  run "$T" compress "gray.$f" -o "gray_$f.jpg"
  run "$T" info "gray_$f.jpg" >info.txt
  expect_in info.txt "1 component (grayscale)"
  psnr_at_least "gray_$f.jpg" gray.pgm 30
done
