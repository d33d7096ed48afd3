# The note that smoothing does not apply to a sampling names the program
# and the file.
card 16x16
"$T" compress --smooth 50 --sample 4x2 card.ppm -o smooth.jpg
