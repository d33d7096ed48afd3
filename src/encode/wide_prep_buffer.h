// The 16-bit sample pipeline's preprocessing (12-bit DCT compression):
// converts the caller's 16-bit rows to component rows (RGB to YCbCr or
// gray, CMYK to YCCK, or the components as given), replicates edge rows and
// columns, and downsamples row groups by box averages into the main
// buffer's rows. It stands in for the color encoder, the downsampler and
// the 8-bit preprocessing buffer; its rows are the 8-bit rows' pointers over
// storage of two bytes per sample.
#pragma once

#include "encode/encoder_prep_buffer.h"

namespace tessera {

// Checks the color spaces and the sampling, and refuses input smoothing
// (not available at 12 bits).
void create_wide_prep_buffer(jpeg_compressor* obj);

// Samples per pixel of a 16-bit input row for in_color_space: 3 for RGB and
// YCbCr, 4 for CMYK and YCCK, 1 for gray, input_channels otherwise.
int32_t wide_input_channels(const jpeg_compressor* obj);

}  // namespace tessera
