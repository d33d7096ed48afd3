// Windows and OS/2 BMP images: 8-bit colormapped, 24-bit and 32-bit input
// (uncompressed); 8-bit (gray or colormapped) and 24-bit output.
#pragma once

#include <cstdio>

#include "imagefile/image_io.h"

namespace tessera {

image_reader* create_bmp_reader(jpeg_compressor* obj, FILE* in);
image_writer* create_bmp_writer(jpeg_decompressor* obj, FILE* out);

}  // namespace tessera
