// Small shared routines and the zigzag table used by both directions.
#include "frame/utils.h"

#include <cstring>

namespace tessera {

// Entry k is the row-major index of the k-th coefficient of the zigzag
// scan (walking the anti-diagonals of the 8x8 block alternately up and
// down); the 16 trailing 63s catch runs that overshoot on corrupt data.
const int32_t natural_order[BLOCK_AREA + 16] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33,
    40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36,
    29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54,
    47, 55, 62, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63};

void copy_sample_rows(sample_rows src, int32_t src_row, sample_rows dst, int32_t dst_row,
                      int32_t row_count, uint32_t columns) {
  for (int32_t i = 0; i < row_count; ++i) std::memcpy(dst[dst_row + i], src[src_row + i], columns);
}

void copy_block_row(block_row src, block_row dst, uint32_t block_count) {
  std::memcpy(dst, src, size_t{block_count} * sizeof(coef_block));
}

void zero_fill(void* target, size_t bytes) { std::memset(target, 0, bytes); }

int32_t stored_color_space(const color_space& field) {
  static_assert(sizeof field == sizeof(int32_t));
  int32_t value;
  std::memcpy(&value, &field, sizeof value);
  return value;
}

int32_t wide_samples_per_pixel(int32_t space, int32_t otherwise) {
  switch (space) {
    case CS_GRAY:
      return 1;
    case CS_RGB:
    case CS_YCC:
      return 3;
    case CS_CMYK:
    case CS_YCCK:
      return 4;
    default:
      return otherwise;
  }
}

}  // namespace tessera
