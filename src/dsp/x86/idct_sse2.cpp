// SSE twins (SSE2 with the SSE4.1 32-bit multiply and blend) of the accurate
// inverse DCTs: four lanes carry four columns (pass 1) or four rows (pass 2)
// through exactly the portable kernel's 32-bit wrapping arithmetic.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "dsp/idct.h"

namespace tessera {
namespace {

inline __m128i add(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
inline __m128i sub(__m128i a, __m128i b) { return _mm_sub_epi32(a, b); }
inline __m128i mul(__m128i a, int32_t k) { return _mm_mullo_epi32(a, _mm_set1_epi32(k)); }

inline void transpose4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpackhi_epi32(a, b);
  __m128i t2 = _mm_unpacklo_epi32(c, d), t3 = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(t0, t2);
  b = _mm_unpackhi_epi64(t0, t2);
  c = _mm_unpacklo_epi64(t1, t3);
  d = _mm_unpackhi_epi64(t1, t3);
}

// True when coefficients 1..63 are all zero.
inline bool ac_zero(const int16_t* block) {
  const auto* p = reinterpret_cast<const __m128i*>(block);
  __m128i any = _mm_and_si128(_mm_loadu_si128(p), _mm_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1));
  for (int k = 1; k < 8; ++k) any = _mm_or_si128(any, _mm_loadu_si128(p + k));
  return _mm_testz_si128(any, any) != 0;
}

inline void fill(uint8_t* const* output, uint32_t column, int n, uint8_t v) {
  const uint64_t row = 0x0101010101010101ull * v;
  for (int r = 0; r < n; ++r) std::memcpy(output[r] + column, &row, static_cast<size_t>(n));
}

// The flat value of a DC-only block for the accurate kernels (see the
// portable kernels: the low 10 bits of (DC x q + 4) >> 3).
inline uint8_t flat_accurate(const int16_t* block, const int32_t* mult, const uint8_t* limit) {
  const uint32_t dc = static_cast<uint32_t>(block[0]) * static_cast<uint32_t>(mult[0]);
  return limit[(static_cast<int32_t>(dc + 4u) >> 3) & 1023];
}

// Low 10 bits as a signed number plus 128: the range-limit table's mapping,
// saturated to 0..255 by the packs that follow.
inline __m128i level_shift(__m128i v) {
  return add(_mm_srai_epi32(_mm_slli_epi32(v, 22), 22), _mm_set1_epi32(128));
}

// Dequantized rows k of the columns in half h (columns 4h..4h+3), and the
// mask of those columns whose raw rows in `rows_mask` are all zero.
inline __m128i load_half(const int16_t* block, const int32_t* mult, int h, unsigned rows_mask,
                         __m128i x[8]) {
  __m128i any = _mm_setzero_si128();
  for (int k = 0; k < 8; ++k) {
    __m128i raw = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(block + 8 * k + 4 * h));
    if (rows_mask & (1u << k)) any = _mm_or_si128(any, raw);
    x[k] = _mm_mullo_epi32(_mm_cvtepi16_epi32(raw),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(mult + 8 * k + 4 * h)));
  }
  return _mm_cvtepi16_epi32(_mm_cmpeq_epi16(any, _mm_setzero_si128()));
}

// ---- Accurate 8 x 8 ----

inline void accurate_step(const __m128i x[8], __m128i y[8]) {
  __m128i z1 = mul(add(x[2], x[6]), 4433);
  __m128i t2 = sub(z1, mul(x[6], 15137));
  __m128i t3 = add(z1, mul(x[2], 6270));
  __m128i t0 = _mm_slli_epi32(add(x[0], x[4]), 13);
  __m128i t1 = _mm_slli_epi32(sub(x[0], x[4]), 13);
  __m128i e0 = add(t0, t3), e3 = sub(t0, t3), e1 = add(t1, t2), e2 = sub(t1, t2);

  __m128i a = x[7], b = x[5], c = x[3], d = x[1];
  z1 = add(a, d);
  __m128i z2 = add(b, c), z3 = add(a, c), z4 = add(b, d);
  __m128i z5 = mul(add(z3, z4), 9633);
  a = mul(a, 2446);
  b = mul(b, 16819);
  c = mul(c, 25172);
  d = mul(d, 12299);
  z1 = mul(z1, -7373);
  z2 = mul(z2, -20995);
  z3 = add(mul(z3, -16069), z5);
  z4 = add(mul(z4, -3196), z5);
  __m128i o0 = add(add(a, z1), z3), o1 = add(add(b, z2), z4);
  __m128i o2 = add(add(c, z2), z3), o3 = add(add(d, z1), z4);

  y[0] = add(e0, o3);
  y[7] = sub(e0, o3);
  y[1] = add(e1, o2);
  y[6] = sub(e1, o2);
  y[2] = add(e2, o1);
  y[5] = sub(e2, o1);
  y[3] = add(e3, o0);
  y[4] = sub(e3, o0);
}

void accurate_8x8(const int16_t* block, const void* multipliers, const uint8_t* limit,
                  uint8_t* const* output, uint32_t column) {
  const auto* mult = static_cast<const int32_t*>(multipliers);
  if (ac_zero(block)) {
    fill(output, column, 8, flat_accurate(block, mult, limit));
    return;
  }
  // work[k][h]: row k of the work array, columns 4h..4h+3.
  __m128i work[8][2];
  for (int h = 0; h < 2; ++h) {
    __m128i x[8], y[8];
    const __m128i zero_columns = load_half(block, mult, h, 0xFE, x);
    accurate_step(x, y);
    const __m128i dc_only = _mm_slli_epi32(x[0], 2);
    for (int k = 0; k < 8; ++k)
      work[k][h] = _mm_blendv_epi8(_mm_srai_epi32(add(y[k], _mm_set1_epi32(1024)), 11), dc_only,
                                   zero_columns);
  }
  // Pass 2 on rows 4g..4g+3 at a time: lanes become rows.
  for (int g = 0; g < 2; ++g) {
    __m128i x[8], y[8];
    for (int h = 0; h < 2; ++h) {
      x[4 * h] = work[4 * g][h];
      x[4 * h + 1] = work[4 * g + 1][h];
      x[4 * h + 2] = work[4 * g + 2][h];
      x[4 * h + 3] = work[4 * g + 3][h];
      transpose4(x[4 * h], x[4 * h + 1], x[4 * h + 2], x[4 * h + 3]);
    }
    __m128i any = _mm_or_si128(_mm_or_si128(x[1], x[2]), _mm_or_si128(x[3], x[4]));
    any = _mm_or_si128(any, _mm_or_si128(_mm_or_si128(x[5], x[6]), x[7]));
    const __m128i zero_rows = _mm_cmpeq_epi32(any, _mm_setzero_si128());
    const __m128i flat = _mm_srai_epi32(add(x[0], _mm_set1_epi32(16)), 5);
    accurate_step(x, y);
    for (int k = 0; k < 8; ++k)
      y[k] = level_shift(_mm_blendv_epi8(_mm_srai_epi32(add(y[k], _mm_set1_epi32(131072)), 18),
                                         flat, zero_rows));
    transpose4(y[0], y[1], y[2], y[3]);
    transpose4(y[4], y[5], y[6], y[7]);
    for (int i = 0; i < 4; ++i) {
      const __m128i words = _mm_packs_epi32(y[i], y[4 + i]);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(output[4 * g + i] + column),
                       _mm_packus_epi16(words, words));
    }
  }
}

// ---- Reduced 4 x 4 ----

inline void step4(const __m128i x[8], __m128i y[4]) {
  __m128i t0 = _mm_slli_epi32(x[0], 14);
  __m128i t2 = sub(mul(x[2], 15137), mul(x[6], 6270));
  __m128i e0 = add(t0, t2), e2 = sub(t0, t2);
  __m128i o0 = add(sub(add(mul(x[7], -1730), mul(x[5], 11893)), mul(x[3], 17799)), mul(x[1], 8697));
  __m128i o2 = add(add(sub(mul(x[7], -4176), mul(x[5], 4926)), mul(x[3], 7373)), mul(x[1], 20995));
  y[0] = add(e0, o2);
  y[3] = sub(e0, o2);
  y[1] = add(e2, o0);
  y[2] = sub(e2, o0);
}

void reduced_4x4(const int16_t* block, const void* multipliers, const uint8_t* limit,
                 uint8_t* const* output, uint32_t column) {
  const auto* mult = static_cast<const int32_t*>(multipliers);
  if (ac_zero(block)) {
    fill(output, column, 4, flat_accurate(block, mult, limit));
    return;
  }
  // Pass 1 on all eight columns (column 4 is computed but never read); the
  // zero test looks at rows 1, 2, 3, 5, 6, 7 only.
  __m128i x[8], y[4];
  __m128i cols[8];  // cols[c]: work rows 0..3 of column c, after transposing
  for (int h = 0; h < 2; ++h) {
    const __m128i zero_columns = load_half(block, mult, h, 0xEE, x);
    step4(x, y);
    const __m128i dc_only = _mm_slli_epi32(x[0], 2);
    for (int k = 0; k < 4; ++k)
      y[k] = _mm_blendv_epi8(_mm_srai_epi32(add(y[k], _mm_set1_epi32(2048)), 12), dc_only,
                             zero_columns);
    transpose4(y[0], y[1], y[2], y[3]);
    for (int k = 0; k < 4; ++k) cols[4 * h + k] = y[k];
  }
  // Pass 2: lanes are the four rows.
  __m128i any = _mm_or_si128(_mm_or_si128(cols[1], cols[2]), _mm_or_si128(cols[3], cols[5]));
  any = _mm_or_si128(any, _mm_or_si128(cols[6], cols[7]));
  const __m128i zero_rows = _mm_cmpeq_epi32(any, _mm_setzero_si128());
  const __m128i flat = _mm_srai_epi32(add(cols[0], _mm_set1_epi32(16)), 5);
  step4(cols, y);
  for (int k = 0; k < 4; ++k)
    y[k] = level_shift(
        _mm_blendv_epi8(_mm_srai_epi32(add(y[k], _mm_set1_epi32(262144)), 19), flat, zero_rows));
  transpose4(y[0], y[1], y[2], y[3]);
  for (int r = 0; r < 4; ++r) {
    const __m128i words = _mm_packs_epi32(y[r], y[r]);
    const int32_t bytes = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
    std::memcpy(output[r] + column, &bytes, 4);
  }
}

}  // namespace

void init_idct_kernels_sse2(idct_kernels* table) {
  table->accurate_8x8 = accurate_8x8;
  table->reduced_4x4 = reduced_4x4;
}

}  // namespace tessera
