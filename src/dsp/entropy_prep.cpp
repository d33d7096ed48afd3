// Portable block preparation for the Huffman encoders, and the tables the
// SIMD versions use to turn natural-order masks into zigzag order.
#include "dsp/entropy_prep.h"

#include "dsp/cpu.h"

namespace tessera {

// Zigzag position of each natural index: the walk of the block's
// anti-diagonals, alternating direction, starting at the top left.
constexpr uint8_t kZigzagPosition[64] = {
    0,  1,  5,  6,  14, 15, 27, 28, 2,  4,  7,  13, 16, 26, 29, 42, 3,  8,  12, 17, 25, 30,
    41, 43, 9,  11, 18, 24, 31, 40, 44, 53, 10, 19, 23, 32, 39, 45, 52, 54, 20, 22, 33, 38,
    46, 51, 55, 60, 21, 34, 37, 47, 50, 56, 59, 61, 35, 36, 48, 49, 57, 58, 62, 63};

namespace {

constexpr zigzag_row_bits make_row_bits() {
  zigzag_row_bits table{};
  for (int r = 0; r < 8; r++)
    for (int b = 0; b < 256; b++) {
      uint64_t bits = 0;
      for (int j = 0; j < 8; j++)
        if ((b >> j) & 1) bits |= uint64_t{1} << kZigzagPosition[8 * r + j];
      table.of_row[r][b] = bits;
    }
  return table;
}

}  // namespace

constexpr zigzag_row_bits kZigzagRowBits = make_row_bits();

namespace {

// The portable kernels test a row at a time and move its bits to zigzag
// order with the row table, which keeps the loops free of data-dependent
// branches and shifts (and lets compilers vectorize the row tests).
inline uint32_t point_magnitude(int16_t c, int32_t al) {
  return static_cast<uint32_t>(c < 0 ? -static_cast<int32_t>(c) : c) >> al;
}

uint64_t zigzag_nonzero_c(const int16_t* block, int32_t al) {
  uint64_t mask = 0;
  for (int32_t r = 0; r < 8; r++) {
    uint32_t bits = 0;
    for (int32_t j = 0; j < 8; j++)
      bits |= uint32_t{point_magnitude(block[8 * r + j], al) != 0} << j;
    mask |= kZigzagRowBits.of_row[r][bits];
  }
  return mask;
}

void zigzag_refine_masks_c(const int16_t* block, int32_t al, uint64_t* masks) {
  uint64_t nonzero = 0, one = 0;
  for (int32_t r = 0; r < 8; r++) {
    uint32_t nonzero_bits = 0, one_bits = 0;
    for (int32_t j = 0; j < 8; j++) {
      const uint32_t m = point_magnitude(block[8 * r + j], al);
      nonzero_bits |= uint32_t{m != 0} << j;
      one_bits |= uint32_t{m == 1} << j;
    }
    nonzero |= kZigzagRowBits.of_row[r][nonzero_bits];
    one |= kZigzagRowBits.of_row[r][one_bits];
  }
  masks[0] = nonzero;
  masks[1] = one;
}

}  // namespace

void init_entropy_prep_kernels(entropy_prep_kernels* table, uint32_t cpu_flags) {
  table->zigzag_nonzero = zigzag_nonzero_c;
  table->zigzag_refine_masks = zigzag_refine_masks_c;
#if TESSERA_ARCH_KERNELS
  init_entropy_prep_kernels_arch(table, cpu_flags);
#else
  (void)cpu_flags;
#endif
}

}  // namespace tessera
