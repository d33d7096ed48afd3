// PPM and PGM images (binary P5/P6 and plain P2/P3, maxval up to 65535,
// scaled to 8 bits) read for compression and written after decompression.
#pragma once

#include <cstdio>

#include "imagefile/image_io.h"

namespace tessera {

image_reader* create_ppm_reader(jpeg_compressor* obj, FILE* in);
image_writer* create_ppm_writer(jpeg_decompressor* obj, FILE* out);

// The header and pixels of a PPM/PGM file as RGB triples, one row at a time;
// shared with the colormap-file reader.
struct ppm_scanner {
  FILE* in;
  int format;  // '2', '3', '5' or '6'
  uint32_t width;
  uint32_t height;
  uint32_t maxval;
  int channels;            // 1 for PGM, 3 for PPM
  const uint8_t* rescale;  // maxval + 1 entries mapping samples to 0..255
  uint8_t* raw;            // one binary row as stored
};

// Reads the header after the caller has seen nothing of the file yet.
void start_ppm_scanner(jpeg_object_header* obj, ppm_scanner* scan, FILE* in);
// Reads one row of width x channels samples (R, G, B or gray), scaled to 8 bits.
void read_ppm_row(jpeg_object_header* obj, ppm_scanner* scan, uint8_t* samples);

}  // namespace tessera
