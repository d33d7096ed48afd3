// Colormap files: the colors of a GIF or PPM image, used as an external
// colormap for quantized decompression.
#pragma once

#include <cstdio>

#include "imagefile/image_io.h"

namespace tessera {

// Reads the file's colors into `palette` (GIF: its color table; PPM/PGM:
// each distinct pixel color, at most 256).
void read_colormap_file(jpeg_decompressor* obj, FILE* in, image_palette* palette);

}  // namespace tessera
