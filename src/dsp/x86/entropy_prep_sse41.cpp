// SSE4.1-level block preparation for the Huffman encoders (the SSSE3
// absolute value is the only instruction above SSE2 it needs): per-row masks
// from 16-bit compares, moved to zigzag order through the row tables.
#include <immintrin.h>

#include <cstdint>

#include "dsp/entropy_prep.h"
#include "dsp/x86/entropy_prep_x86.h"

namespace tessera {
namespace {

// The 16 sign bits of two registers of 0 / -1 lanes: bits 0..7 from `a`,
// 8..15 from `b`.
inline uint32_t lane_signs(__m128i a, __m128i b) {
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(a, b)));
}

// Two rows' natural-order bits (row 2p in the low byte) into zigzag order.
inline uint64_t rows_to_zigzag(uint32_t bits, int32_t p) {
  return kZigzagRowBits.of_row[2 * p][bits & 0xFF] | kZigzagRowBits.of_row[2 * p + 1][bits >> 8];
}

// |c| >> al of one row, as an unsigned lane (|-32768| is 0x8000).
inline __m128i point_row(const int16_t* row, __m128i shift) {
  return _mm_srl_epi16(_mm_abs_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row))),
                       shift);
}

uint64_t zigzag_nonzero(const int16_t* block, int32_t al) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i shift = _mm_cvtsi32_si128(al);
  uint64_t mask = 0;
  for (int32_t p = 0; p < 4; p++) {
    const __m128i a = point_row(block + 16 * p, shift);
    const __m128i b = point_row(block + 16 * p + 8, shift);
    const uint32_t zeros = lane_signs(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
    mask |= rows_to_zigzag(~zeros & 0xFFFF, p);
  }
  return mask;
}

void zigzag_refine_masks(const int16_t* block, int32_t al, uint64_t* masks) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi16(1);
  const __m128i shift = _mm_cvtsi32_si128(al);
  uint64_t nonzero = 0, ones = 0;
  for (int32_t p = 0; p < 4; p++) {
    const __m128i a = point_row(block + 16 * p, shift);
    const __m128i b = point_row(block + 16 * p + 8, shift);
    const uint32_t zeros = lane_signs(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
    nonzero |= rows_to_zigzag(~zeros & 0xFFFF, p);
    ones |= rows_to_zigzag(lane_signs(_mm_cmpeq_epi16(a, one), _mm_cmpeq_epi16(b, one)), p);
  }
  masks[0] = nonzero;
  masks[1] = ones;
}

}  // namespace

void init_entropy_prep_kernels_sse41(entropy_prep_kernels* table) {
  table->zigzag_nonzero = zigzag_nonzero;
  table->zigzag_refine_masks = zigzag_refine_masks;
}

}  // namespace tessera
