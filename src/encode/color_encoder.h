// Color encoder: turns caller pixels (BGRX, CMYK, YCbCr, ...) into one
// full-resolution plane per JPEG component, ahead of the downsampler.
#pragma once

#include <cstdint>

#include "tessera/tessera.h"

struct color_encoder {
  void (*setup_pass)(jpeg_compressor* obj);
  // Converts `row_count` caller rows into rows first_row.. of each plane.
  void (*convert_rows)(jpeg_compressor* obj, sample_rows input, sample_planes output,
                       uint32_t first_row, int32_t row_count);

  int32_t* ycc_tables;  // 8 x 256 entries, built by the RGB/CMYK methods
};

namespace tessera {

inline constexpr int32_t COLOR_FRAC_BITS = 16;

// Offsets of the sub-tables inside ycc_tables.
inline constexpr int32_t kYFromR = 0 * 256;
inline constexpr int32_t kYFromG = 1 * 256;
inline constexpr int32_t kYFromB = 2 * 256;
inline constexpr int32_t kCbFromR = 3 * 256;
inline constexpr int32_t kCbFromG = 4 * 256;
inline constexpr int32_t kCbFromB = 5 * 256;  // also Cr from R
inline constexpr int32_t kCrFromR = kCbFromB;
inline constexpr int32_t kCrFromG = 6 * 256;
inline constexpr int32_t kCrFromB = 7 * 256;

void create_color_encoder(jpeg_compressor* obj);

}  // namespace tessera
