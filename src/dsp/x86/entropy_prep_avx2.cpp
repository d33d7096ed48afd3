// AVX2 block preparation for the Huffman encoders: two rows per register;
// the in-lane pack leaves the rows of a pair of registers in the order
// 0, 2, 1, 3, which the table lookups follow.
#include <immintrin.h>

#include <cstdint>

#include "dsp/entropy_prep.h"
#include "dsp/x86/entropy_prep_x86.h"

namespace tessera {
namespace {

inline uint32_t lane_signs(__m256i a, __m256i b) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_packs_epi16(a, b)));
}

// Bytes of `bits` are rows 4h, 4h + 2, 4h + 1, 4h + 3.
inline uint64_t rows_to_zigzag(uint32_t bits, int32_t h) {
  const auto& t = kZigzagRowBits.of_row;
  return t[4 * h][bits & 0xFF] | t[4 * h + 2][(bits >> 8) & 0xFF] |
         t[4 * h + 1][(bits >> 16) & 0xFF] | t[4 * h + 3][bits >> 24];
}

// |c| >> al of two rows, as unsigned lanes (|-32768| is 0x8000).
inline __m256i point_rows(const int16_t* rows, __m128i shift) {
  return _mm256_srl_epi16(
      _mm256_abs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows))), shift);
}

uint64_t zigzag_nonzero(const int16_t* block, int32_t al) {
  const __m256i zero = _mm256_setzero_si256();
  const __m128i shift = _mm_cvtsi32_si128(al);
  uint64_t mask = 0;
  for (int32_t h = 0; h < 2; h++) {
    const __m256i a = point_rows(block + 32 * h, shift);
    const __m256i b = point_rows(block + 32 * h + 16, shift);
    mask |=
        rows_to_zigzag(~lane_signs(_mm256_cmpeq_epi16(a, zero), _mm256_cmpeq_epi16(b, zero)), h);
  }
  return mask;
}

void zigzag_refine_masks(const int16_t* block, int32_t al, uint64_t* masks) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi16(1);
  const __m128i shift = _mm_cvtsi32_si128(al);
  uint64_t nonzero = 0, ones = 0;
  for (int32_t h = 0; h < 2; h++) {
    const __m256i a = point_rows(block + 32 * h, shift);
    const __m256i b = point_rows(block + 32 * h + 16, shift);
    nonzero |=
        rows_to_zigzag(~lane_signs(_mm256_cmpeq_epi16(a, zero), _mm256_cmpeq_epi16(b, zero)), h);
    ones |= rows_to_zigzag(lane_signs(_mm256_cmpeq_epi16(a, one), _mm256_cmpeq_epi16(b, one)), h);
  }
  masks[0] = nonzero;
  masks[1] = ones;
}

}  // namespace

void init_entropy_prep_kernels_avx2(entropy_prep_kernels* table) {
  table->zigzag_nonzero = zigzag_nonzero;
  table->zigzag_refine_masks = zigzag_refine_masks;
}

}  // namespace tessera
