// Color decoder: converts full-resolution component rows into interleaved
// output pixels (four-byte BGRX for RGB, CMYK from YCCK, grayscale, plain
// interleave), and marks components the conversion does not read as unneeded.
#pragma once

#include <cstdint>

#include "tessera/tessera.h"

struct color_decoder {
  void (*setup_pass)(jpeg_decompressor* obj);
  // Rows input_row .. input_row + num_rows - 1 of every used plane into
  // output[0 .. num_rows - 1], output_width pixels each.
  void (*convert_rows)(jpeg_decompressor* obj, sample_planes input, uint32_t input_row,
                       sample_rows output, int32_t num_rows);
};

namespace tessera {

// Validates the file's color space, chooses the conversion, sets
// output_color_channels and output_channels.
void create_color_decoder(jpeg_decompressor* obj);

// The YCbCr tables (16 fraction bits), shared with the merged upsampler so that
// both paths round alike. Each points at 256 entries from the per-image pool.
struct ycc_rgb_tables {
  int32_t* red_from_cr;
  int32_t* blue_from_cb;
  int32_t* green_from_cr;
  int32_t* green_from_cb;
};
ycc_rgb_tables build_ycc_rgb_tables(jpeg_decompressor* obj);

}  // namespace tessera
