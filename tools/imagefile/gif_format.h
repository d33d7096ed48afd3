// GIF: an LZW-compressed writer for colormapped (or gray) output, a reader
// that reports GIF input as unsupported, and colormap extraction.
#pragma once

#include <cstdio>

#include "imagefile/image_io.h"

namespace tessera {

// Its start_input raises gif_input: compressing GIF images is not supported.
image_reader* create_gif_reader(jpeg_compressor* obj, FILE* in);
image_writer* create_gif_writer(jpeg_decompressor* obj, FILE* out);

// Reads the global color table of a GIF file, or the local table of its
// first image when there is no global one.
void read_gif_colormap(jpeg_object_header* obj, FILE* in, image_palette* palette);

}  // namespace tessera
