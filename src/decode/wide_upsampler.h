// The 16-bit sample pipeline's upsampler (12-bit DCT images): expands each
// needed component of a row group to full output size (full size,
// replication, the 2:1 triangle filters) and converts the rows to
// interleaved 16-bit pixels in the same module. Sample rows are the 8-bit
// pipeline's row pointers over storage of two bytes per sample.
#pragma once

#include "decode/upsampler.h"

namespace tessera {

// Validates the file's color space against the output color space, sets
// output_color_channels and output_channels and marks the components the
// conversion never reads as unneeded (the color decoder's part), then
// chooses each component's expansion. Conversions: YCbCr to RGB (R,G,B) or
// gray, YCCK to CMYK, gray to RGB, and every color space to itself.
void create_wide_upsampler(jpeg_decompressor* obj);

// Output samples per pixel for a 16-bit output color space: 3 for RGB.
int32_t wide_output_channels(const jpeg_decompressor* obj);

}  // namespace tessera
