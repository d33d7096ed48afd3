# The note on tables too coarse for baseline names the program and the file.
card 16x16
"$T" compress -q 10 card.ppm -o low.jpg
