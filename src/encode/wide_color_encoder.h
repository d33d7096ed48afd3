// The 16-bit sample pipeline's color conversion and downsampling (12-bit
// DCT compression), behind the preprocessing buffer the 8-bit rows use: the
// caller's 16-bit rows to component rows (RGB to YCbCr or gray, CMYK to
// YCCK, or the components as given), and box averages of the row groups
// into the main buffer's rows, widened to whole blocks. The rows are the
// 8-bit rows' pointers over storage of two bytes per sample.
#pragma once

#include "encode/color_encoder.h"
#include "encode/downsampler.h"

namespace tessera {

// Checks the color spaces (message 27 for a conversion there is none of)
// and sets obj->color_encoder.
void create_wide_color_encoder(jpeg_compressor* obj);

// Checks the sampling, refuses input smoothing (not available at 12 bits,
// message 143) and sets obj->downsampler.
void create_wide_downsampler(jpeg_compressor* obj);

// Samples per pixel of a 16-bit input row for input_color_space: 3 for RGB
// and YCbCr, 4 for CMYK and YCCK, 1 for gray, input_channels otherwise.
int32_t wide_input_channels(const jpeg_compressor* obj);

}  // namespace tessera
