// Color encoder: turns caller pixels (BGRX, CMYK, YCbCr, ...) into one
// full-resolution plane per JPEG component, ahead of the downsampler.
#pragma once

#include <cstdint>

#include "dsp/color_encode.h"
#include "tessera/tessera.h"

struct color_encoder {
  void (*setup_pass)(jpeg_compressor* obj);
  // Converts `row_count` caller rows into rows first_row.. of each plane.
  void (*convert_rows)(jpeg_compressor* obj, sample_rows input, sample_planes output,
                       uint32_t first_row, int32_t row_count);

  int32_t* ycc_tables;  // 8 x 256 entries, built by the RGB/CMYK methods

  // The row kernel of this conversion and CPU, picked when the pass starts
  // (`extract_kernel` for single channels and unusual component counts).
  bool needs_ycc_tables;
  tessera::color_encode_row row_kernel;
  tessera::color_extract_row extract_kernel;
};

namespace tessera {

void create_color_encoder(jpeg_compressor* obj);

// Picks the row kernels of the given CPU level (setup_pass uses
// cpu_flags(); tests lower the level to compare whole images).
void select_color_encoder_kernels(jpeg_compressor* obj, uint32_t cpu_flags);

}  // namespace tessera
