// Targa images: colormapped, true-color and grayscale, uncompressed or
// run-length encoded on input; uncompressed on output.
#pragma once

#include <cstdio>

#include "imagefile/image_io.h"

namespace tessera {

image_reader* create_targa_reader(jpeg_compressor* obj, FILE* in);
image_writer* create_targa_writer(jpeg_decompressor* obj, FILE* out);

}  // namespace tessera
