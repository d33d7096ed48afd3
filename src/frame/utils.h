// Small shared routines and the zigzag table used by both directions.
#pragma once

#include <cstdint>

#include "tessera/tessera.h"

namespace tessera {

// Zigzag position -> natural (row-major) index, plus 16 guard entries of 63
// so that a corrupt run past position 63 still lands inside the table.
extern const int32_t natural_order[BLOCK_AREA + 16];

inline int32_t div_round_up(int32_t a, int32_t b) { return (a + b - 1) / b; }
inline int32_t round_up(int32_t a, int32_t b) {
  int32_t c = a + b - 1;
  return c - (c % b);
}

// A color space field as the caller stored it: any int may be there, which
// need not be a valid value of the C++ enumeration.
int32_t stored_color_space(const color_space& field);

// Samples per pixel of a 16-bit row in `space` (the 12-bit pipeline's rows):
// 1 for gray, 3 for RGB and YCbCr, 4 for CMYK and YCCK, `otherwise` for any
// other space.
int32_t wide_samples_per_pixel(int32_t space, int32_t otherwise);

void copy_sample_rows(sample_rows src, int32_t src_row, sample_rows dst,
                      int32_t dst_row, int32_t row_count, uint32_t columns);
void copy_block_row(block_row src, block_row dst, uint32_t block_count);
void zero_fill(void* target, size_t bytes);

}  // namespace tessera
