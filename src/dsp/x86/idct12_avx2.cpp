// AVX2 twin of the 12-bit accurate inverse DCT: each lane carries one column
// (pass 1) or one row (pass 2) through the portable kernel's operations,
// 32-bit wrapping products and sums and arithmetic descaling shifts. The
// portable kernel's shortcuts give what its full passes give, so only the
// whole-block one is taken here (for speed).
#include <immintrin.h>

#include <cstdint>

#include "dsp/idct_steps.h"
#include "dsp/x86/avx2_transpose.h"
#include "dsp/x86/idct12_x86.h"

namespace tessera {
namespace {

struct lane_ops {
  static __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
  static __m256i sub(__m256i a, __m256i b) { return _mm256_sub_epi32(a, b); }
  static __m256i mul(__m256i x, int32_t k) { return _mm256_mullo_epi32(x, _mm256_set1_epi32(k)); }
  static __m256i shl13(__m256i x) { return _mm256_slli_epi32(x, 13); }
};

inline uint16_t clamp12(int32_t v) {
  v += 2048;
  return static_cast<uint16_t>(v < 0 ? 0 : v > 4095 ? 4095 : v);
}

void accurate_8x8(const int16_t* block, const void* multipliers, const uint8_t*,
                  uint8_t* const* output, uint32_t column) {
  const auto* mult = static_cast<const int32_t*>(multipliers);
  __m128i raw[8];
  for (int k = 0; k < 8; ++k)
    raw[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * k));
  // Coefficients 1..63 all zero (row 0 without its first word, rows 1..7
  // whole): the block is flat (the portable kernel's value, from the same
  // wrapping arithmetic).
  __m128i any = _mm_andnot_si128(_mm_cvtsi32_si128(0xFFFF), raw[0]);
  for (int k = 1; k < 8; ++k) any = _mm_or_si128(any, raw[k]);
  if (_mm_testz_si128(any, any)) {
    const uint32_t dc = static_cast<uint32_t>(block[0]) * static_cast<uint32_t>(mult[0]);
    const uint32_t w = static_cast<uint32_t>(static_cast<int32_t>((dc << 13) + 2048u) >> 12);
    const __m128i v = _mm_set1_epi16(
        static_cast<int16_t>(clamp12(static_cast<int32_t>((w << 13) + 65536u) >> 17)));
    for (int r = 0; r < 8; ++r)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(reinterpret_cast<uint16_t*>(output[r]) + column),
                       v);
    return;
  }
  __m256i x[8], y[8];
  for (int k = 0; k < 8; ++k)
    x[k] = _mm256_mullo_epi32(_mm256_cvtepi16_epi32(raw[k]),
                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mult + 8 * k)));
  // Pass 1: lane c is column c; rows k are the step's inputs.
  accurate_idct_step<__m256i, lane_ops>(x, y);
  const __m256i round1 = _mm256_set1_epi32(2048);
  for (int k = 0; k < 8; ++k) x[k] = _mm256_srai_epi32(_mm256_add_epi32(y[k], round1), 12);
  // Pass 2: lane r is row r.
  transpose_8x8_epi32(x);
  accurate_idct_step<__m256i, lane_ops>(x, y);
  const __m256i round2 = _mm256_set1_epi32(65536);
  const __m256i centre = _mm256_set1_epi32(2048);
  for (int c = 0; c < 8; ++c)
    y[c] = _mm256_add_epi32(_mm256_srai_epi32(_mm256_add_epi32(y[c], round2), 17), centre);
  transpose_8x8_epi32(y);  // back to rows
  const __m256i top = _mm256_set1_epi32(4095);
  for (int r = 0; r < 8; r += 2) {
    // packus clamps below at 0; the upper bound is the 12-bit maximum.
    const __m256i a = _mm256_min_epi32(y[r], top), b = _mm256_min_epi32(y[r + 1], top);
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(reinterpret_cast<uint16_t*>(output[r]) + column),
                     _mm256_castsi256_si128(packed));
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(reinterpret_cast<uint16_t*>(output[r + 1]) + column),
        _mm256_extracti128_si256(packed, 1));
  }
}

}  // namespace

void init_idct12_kernels_avx2(idct_kernels* table) {
  table->accurate_8x8 = accurate_8x8;
  table->fast_8x8 = accurate_8x8;
  table->float_8x8 = accurate_8x8;
}

}  // namespace tessera
