// SSE twins (SSE2 with the SSSE3 horizontal adds and the SSE4.1 32-bit
// multiply, blend and widening loads) of the inverse DCTs: four lanes carry
// four columns (pass 1) or four rows (pass 2) through exactly the portable
// kernels' arithmetic, 32-bit wrapping integers or single precision in the
// same order.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "dsp/idct.h"
#include "dsp/idct_steps.h"
#include "dsp/x86/idct_x86.h"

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

// Lanes become rows: x[8] holds four rows of eight values as two halves
// (x[k] for columns 0..3 in k = 0..3, columns 4..7 in k = 4..7, one vector
// per row); afterwards x[c] holds column c of the four rows.
inline void transpose4x8(__m128i x[8]) {
  transpose4(x[0], x[1], x[2], x[3]);
  transpose4(x[4], x[5], x[6], x[7]);
}

// Rows 4g..4g+3 of a work array held as halves (work[k][h]: row k,
// columns 4h..4h+3) in the layout transpose4x8 takes.
template <class V>
inline void group_rows(const V work[8][2], int g, V x[8]) {
  for (int i = 0; i < 4; ++i) {
    x[i] = work[4 * g + i][0];
    x[4 + i] = work[4 * g + i][1];
  }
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

// DC x q modulo 2^32, as the portable kernels form it.
inline uint32_t dequantized_dc(const int16_t* block, const int32_t* mult) {
  return static_cast<uint32_t>(block[0]) * static_cast<uint32_t>(mult[0]);
}

// The flat value of a DC-only block for the accurate kernels (see the
// portable kernels: the low 10 bits of (DC x q + 4) >> 3).
inline uint8_t flat_accurate(const int16_t* block, const int32_t* mult, const uint8_t* limit) {
  return limit[(static_cast<int32_t>(dequantized_dc(block, mult) + 4u) >> 3) & 1023];
}

// Low 10 bits as a signed number plus 128: the range-limit table's mapping,
// saturated to 0..255 by the packs that follow.
inline __m128i level_shift(__m128i v) {
  return add(_mm_srai_epi32(_mm_slli_epi32(v, 22), 22), _mm_set1_epi32(128));
}

// Four rows of eight results (halves as in transpose4x8, vector k = sample
// k of the four rows) into output rows first .. first + 3.
inline void store_rows(__m128i y[8], uint8_t* const* output, int first, uint32_t column) {
  for (int k = 0; k < 8; ++k) y[k] = level_shift(y[k]);
  transpose4x8(y);
  for (int i = 0; i < 4; ++i) {
    const __m128i words = _mm_packs_epi32(y[i], y[4 + i]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(output[first + i] + column),
                     _mm_packus_epi16(words, words));
  }
}

// As store_rows, for values known to lie in -32768..32767 (the accurate
// kernel's results, descaled by 18 bits): packed to 16 bits first and
// transposed there, so the transpose and the level shift work on half as
// many vectors.
inline void store_narrow_rows(const __m128i y[8], uint8_t* const* output, int first,
                              uint32_t column) {
  const __m128i a = _mm_packs_epi32(y[0], y[1]), b = _mm_packs_epi32(y[2], y[3]);
  const __m128i c = _mm_packs_epi32(y[4], y[5]), d = _mm_packs_epi32(y[6], y[7]);
  const __m128i ab0 = _mm_unpacklo_epi16(a, b), ab1 = _mm_unpackhi_epi16(a, b);
  const __m128i cd0 = _mm_unpacklo_epi16(c, d), cd1 = _mm_unpackhi_epi16(c, d);
  // Samples 0..3 (ab) and 4..7 (cd) of rows i, i + 1.
  const __m128i ab01 = _mm_unpacklo_epi16(ab0, ab1), ab23 = _mm_unpackhi_epi16(ab0, ab1);
  const __m128i cd01 = _mm_unpacklo_epi16(cd0, cd1), cd23 = _mm_unpackhi_epi16(cd0, cd1);
  const __m128i center = _mm_set1_epi16(128);
  __m128i rows[4] = {_mm_unpacklo_epi64(ab01, cd01), _mm_unpackhi_epi64(ab01, cd01),
                     _mm_unpacklo_epi64(ab23, cd23), _mm_unpackhi_epi64(ab23, cd23)};
  for (__m128i& r : rows) r = _mm_add_epi16(_mm_srai_epi16(_mm_slli_epi16(r, 6), 6), center);
  const __m128i bytes01 = _mm_packus_epi16(rows[0], rows[1]);
  const __m128i bytes23 = _mm_packus_epi16(rows[2], rows[3]);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(output[first] + column), bytes01);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(output[first + 1] + column),
                   _mm_unpackhi_epi64(bytes01, bytes01));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(output[first + 2] + column), bytes23);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(output[first + 3] + column),
                   _mm_unpackhi_epi64(bytes23, bytes23));
}

// Dequantized rows k of the columns in half h (columns 4h..4h+3), the rows
// in `rows` only, and the mask of those columns whose raw rows in `tested`
// are all zero.
inline __m128i load_half(const int16_t* block, const int32_t* mult, int h, unsigned rows,
                         unsigned tested, __m128i x[8]) {
  __m128i any = _mm_setzero_si128();
  for (int k = 0; k < 8; ++k) {
    if (!(rows & (1u << k))) {
      x[k] = _mm_setzero_si128();
      continue;
    }
    __m128i raw = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(block + 8 * k + 4 * h));
    if (tested & (1u << k)) any = _mm_or_si128(any, raw);
    x[k] = _mm_mullo_epi32(_mm_cvtepi16_epi32(raw),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(mult + 8 * k + 4 * h)));
  }
  return _mm_cvtepi16_epi32(_mm_cmpeq_epi16(any, _mm_setzero_si128()));
}

// When every input of a step fits in 16 bits, its products can be regrouped
// into pairs that one multiply-add forms exactly (|x| <= 2^15 and constants
// below 2^15 keep each pair below 2^31). The steps are sums and products
// modulo 2^32, so the regrouped step gives the portable step's bits. Lane c
// of pair(a, b) holds a_c in its low and b_c in its high 16 bits.
inline __m128i pair(__m128i a, __m128i b) {
  return _mm_blend_epi16(a, _mm_slli_epi32(b, 16), 0xAA);
}
inline __m128i madd(__m128i p, int32_t ka, int32_t kb) {
  const uint32_t k = (static_cast<uint32_t>(kb) << 16) | (static_cast<uint32_t>(ka) & 0xFFFFu);
  return _mm_madd_epi16(p, _mm_set1_epi32(static_cast<int32_t>(k)));
}

// Every lane of the eight vectors lies in -32768..32767.
inline bool fits16(const __m128i x[8]) {
  const __m128i bias = _mm_set1_epi32(0x8000);
  __m128i any = _mm_setzero_si128();
  for (int k = 0; k < 8; ++k) any = _mm_or_si128(any, add(x[k], bias));
  return _mm_testz_si128(any, _mm_set1_epi32(static_cast<int32_t>(0xFFFF0000u))) != 0;
}

// The integer kernels' operations for the shared steps: wrapping sums and
// products, the pairs of the regrouped steps, and the fast kernel's
// (x * k) >> 8 (arithmetic, no rounding).
struct int_ops {
  static __m128i add(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
  static __m128i sub(__m128i a, __m128i b) { return _mm_sub_epi32(a, b); }
  static __m128i mul(__m128i x, int32_t k) { return tessera::mul(x, k); }
  static __m128i shl13(__m128i x) { return _mm_slli_epi32(x, 13); }
  static __m128i pair(__m128i a, __m128i b) { return tessera::pair(a, b); }
  static __m128i madd(__m128i p, int32_t ka, int32_t kb) { return tessera::madd(p, ka, kb); }
  static __m128i fmul(__m128i x, int32_t k) { return _mm_srai_epi32(mul(x, k), 8); }
  static __m128i r1414(__m128i x) { return fmul(x, 362); }
  static __m128i r1847(__m128i x) { return fmul(x, 473); }
  static __m128i r1082(__m128i x) { return fmul(x, 277); }
  static __m128i less_r2613(__m128i z5, __m128i x) { return add(fmul(x, -669), z5); }
};

// Where the twins drop the portable kernels' shortcuts, the full arithmetic
// provably gives the same bits:
// - A zero row in pass 2 of the integer kernels: the step on (w0, 0, ..., 0)
//   yields w0 shifted left (accurate designs) or w0 itself (fast), whose
//   descaled low 10 bits are those of the flat value.
// - A zero column in pass 1 of the fast and float kernels: the step passes
//   (x0, 0, ..., 0) through unchanged. In the accurate designs the same holds
//   while the left-shifted x0 does not wrap, which the 16-bit paths
//   guarantee; the 32-bit paths keep the blend.

// ---- Accurate 8 x 8 ----

// Coefficients only in rows and columns 0..3 (the commonest shape after
// DC-only).
inline bool low_4x4_only(const int16_t* block) {
  const auto* p = reinterpret_cast<const __m128i*>(block);
  const __m128i high_columns = _mm_setr_epi16(0, 0, 0, 0, -1, -1, -1, -1);
  __m128i low_rows = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(p), _mm_loadu_si128(p + 1)),
                                  _mm_or_si128(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3)));
  __m128i outside = _mm_and_si128(low_rows, high_columns);
  for (int k = 4; k < 8; ++k) outside = _mm_or_si128(outside, _mm_loadu_si128(p + k));
  return _mm_testz_si128(outside, outside) != 0;
}

inline bool fits16_first4(const __m128i x[4]) {
  const __m128i bias = _mm_set1_epi32(0x8000);
  const __m128i any = _mm_or_si128(_mm_or_si128(add(x[0], bias), add(x[1], bias)),
                                   _mm_or_si128(add(x[2], bias), add(x[3], bias)));
  return _mm_testz_si128(any, _mm_set1_epi32(static_cast<int32_t>(0xFFFF0000u))) != 0;
}

// The accurate kernel for a block with coefficients in rows and columns
// 0..3 only: pass 1 on columns 0..3 (columns 4..7 of the work array stay
// zero), pass 2 on four inputs. False when a dequantized value does not fit
// in 16 bits; nothing is written then.
inline bool accurate_low_4x4(const int16_t* block, const int32_t* mult, uint8_t* const* output,
                             uint32_t column) {
  __m128i x[4], work[8];
  for (int k = 0; k < 4; ++k) {
    const __m128i raw = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(block + 8 * k));
    x[k] = _mm_mullo_epi32(_mm_cvtepi16_epi32(raw),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(mult + 8 * k)));
  }
  if (!fits16_first4(x)) return false;
  accurate_idct_step16_low<__m128i, int_ops>(x, work);
  const __m128i bias1 = _mm_set1_epi32(1024);
  for (int k = 0; k < 8; ++k) work[k] = _mm_srai_epi32(add(work[k], bias1), 11);
  const __m128i bias2 = _mm_set1_epi32(131072);
  for (int g = 0; g < 2; ++g) {
    __m128i v[8], y[8];
    for (int i = 0; i < 4; ++i) v[i] = work[4 * g + i];
    transpose4(v[0], v[1], v[2], v[3]);
    if (fits16_first4(v)) {
      accurate_idct_step16_low<__m128i, int_ops>(v, y);
    } else {
      v[4] = v[5] = v[6] = v[7] = _mm_setzero_si128();
      accurate_idct_step<__m128i, int_ops>(v, y);
    }
    for (int k = 0; k < 8; ++k) y[k] = _mm_srai_epi32(add(y[k], bias2), 18);
    store_narrow_rows(y, output, 4 * g, column);
  }
  return true;
}

void accurate_8x8(const int16_t* block, const void* multipliers, const uint8_t* limit,
                  uint8_t* const* output, uint32_t column) {
  const auto* mult = static_cast<const int32_t*>(multipliers);
  if (ac_zero(block)) {
    fill(output, column, 8, flat_accurate(block, mult, limit));
    return;
  }
  if (low_4x4_only(block) && accurate_low_4x4(block, mult, output, column)) return;
  // work[k][h]: row k of the work array, columns 4h..4h+3.
  __m128i work[8][2];
  const __m128i bias1 = _mm_set1_epi32(1024);
  for (int h = 0; h < 2; ++h) {
    __m128i x[8], y[8];
    const __m128i zero_columns = load_half(block, mult, h, 0xFF, 0xFE, x);
    if (fits16(x)) {
      accurate_idct_step16<__m128i, int_ops>(x, y);
      for (int k = 0; k < 8; ++k) work[k][h] = _mm_srai_epi32(add(y[k], bias1), 11);
    } else {
      accurate_idct_step<__m128i, int_ops>(x, y);
      const __m128i dc_only = _mm_slli_epi32(x[0], 2);
      for (int k = 0; k < 8; ++k)
        work[k][h] = _mm_blendv_epi8(_mm_srai_epi32(add(y[k], bias1), 11), dc_only, zero_columns);
    }
  }
  // Pass 2 on rows 4g..4g+3 at a time: lanes become rows.
  const __m128i bias2 = _mm_set1_epi32(131072);
  for (int g = 0; g < 2; ++g) {
    __m128i x[8], y[8];
    group_rows(work, g, x);
    transpose4x8(x);
    if (fits16(x)) {
      accurate_idct_step16<__m128i, int_ops>(x, y);
    } else {
      accurate_idct_step<__m128i, int_ops>(x, y);
    }
    for (int k = 0; k < 8; ++k) y[k] = _mm_srai_epi32(add(y[k], bias2), 18);
    store_narrow_rows(y, output, 4 * g, column);
  }
}

// ---- Fast 8 x 8 ----

void fast_8x8(const int16_t* block, const void* multipliers, const uint8_t* limit,
              uint8_t* const* output, uint32_t column) {
  const auto* mult = static_cast<const int32_t*>(multipliers);
  if (ac_zero(block)) {
    fill(output, column, 8, limit[(static_cast<int32_t>(dequantized_dc(block, mult)) >> 5) & 1023]);
    return;
  }
  __m128i work[8][2];
  for (int h = 0; h < 2; ++h) {
    __m128i x[8], y[8];
    load_half(block, mult, h, 0xFF, 0, x);
    aan_idct_step<__m128i, int_ops>(x, y);
    for (int k = 0; k < 8; ++k) work[k][h] = y[k];
  }
  for (int g = 0; g < 2; ++g) {
    __m128i x[8], y[8];
    group_rows(work, g, x);
    transpose4x8(x);
    aan_idct_step<__m128i, int_ops>(x, y);
    for (int k = 0; k < 8; ++k) y[k] = _mm_srai_epi32(y[k], 5);
    store_rows(y, output, 4 * g, column);
  }
}

// ---- Float 8 x 8 ----

// The float flow graph's operations, one single-precision operation per
// portable operation (no fused multiply-add), so every lane rounds as the
// scalar kernel does.
struct float_ops {
  static __m128 add(__m128 a, __m128 b) { return _mm_add_ps(a, b); }
  static __m128 sub(__m128 a, __m128 b) { return _mm_sub_ps(a, b); }
  static __m128 mul(__m128 x, float k) { return _mm_mul_ps(x, _mm_set1_ps(k)); }
  static __m128 r1414(__m128 x) { return mul(x, 1.414213562f); }
  static __m128 r1847(__m128 x) { return mul(x, 1.847759065f); }
  static __m128 r1082(__m128 x) { return mul(x, 1.082392200f); }
  static __m128 less_r2613(__m128 z5, __m128 x) { return sub(z5, mul(x, 2.613125930f)); }
};

// Same clamp as the portable conversion (NaN to the lower bound), then round
// to nearest even.
inline __m128i round_even(__m128 v) {
  const __m128 lo = _mm_set1_ps(-1073741824.0f), hi = _mm_set1_ps(1073741824.0f);
  return _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(v, lo), hi));
}

void float_8x8(const int16_t* block, const void* multipliers, const uint8_t* limit,
               uint8_t* const* output, uint32_t column) {
  const auto* mult = static_cast<const float*>(multipliers);
  if (ac_zero(block)) {
    // Every work row is (DC x m, 0, ..., 0), which the flow graph passes
    // through unchanged.
    const auto n = static_cast<uint32_t>(
        _mm_cvtsi128_si32(round_even(_mm_set1_ps(static_cast<float>(block[0]) * mult[0]))));
    fill(output, column, 8, limit[(static_cast<int32_t>(n + 4u) >> 3) & 1023]);
    return;
  }
  __m128 work[8][2];
  for (int h = 0; h < 2; ++h) {
    __m128 x[8], y[8];
    for (int k = 0; k < 8; ++k) {
      const __m128i raw = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(block + 8 * k + 4 * h));
      x[k] =
          _mm_mul_ps(_mm_cvtepi32_ps(_mm_cvtepi16_epi32(raw)), _mm_loadu_ps(mult + 8 * k + 4 * h));
    }
    aan_idct_step<__m128, float_ops>(x, y);
    for (int k = 0; k < 8; ++k) work[k][h] = y[k];
  }
  const __m128i four = _mm_set1_epi32(4);
  for (int g = 0; g < 2; ++g) {
    __m128 x[8], y[8];
    group_rows(work, g, x);
    _MM_TRANSPOSE4_PS(x[0], x[1], x[2], x[3]);
    _MM_TRANSPOSE4_PS(x[4], x[5], x[6], x[7]);
    aan_idct_step<__m128, float_ops>(x, y);
    __m128i n[8];
    for (int k = 0; k < 8; ++k) n[k] = _mm_srai_epi32(add(round_even(y[k]), four), 3);
    store_rows(n, output, 4 * g, column);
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

inline void step4_16(const __m128i x[8], __m128i y[4]) {
  __m128i t0 = _mm_slli_epi32(x[0], 14);
  __m128i t2 = madd(pair(x[2], x[6]), 15137, -6270);
  __m128i e0 = add(t0, t2), e2 = sub(t0, t2);
  const __m128i p75 = pair(x[7], x[5]), p31 = pair(x[3], x[1]);
  __m128i o0 = add(madd(p75, -1730, 11893), madd(p31, -17799, 8697));
  __m128i o2 = add(madd(p75, -4176, -4926), madd(p31, 7373, 20995));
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
  // Pass 1 on all eight columns (column 4 is computed but never read); row
  // 4 is neither loaded nor tested.
  __m128i x[8], y[4];
  __m128i cols[8];  // cols[c]: work rows 0..3 of column c, after transposing
  const __m128i bias1 = _mm_set1_epi32(2048);
  for (int h = 0; h < 2; ++h) {
    const __m128i zero_columns = load_half(block, mult, h, 0xEF, 0xEE, x);
    if (fits16(x)) {
      step4_16(x, y);
      for (int k = 0; k < 4; ++k) y[k] = _mm_srai_epi32(add(y[k], bias1), 12);
    } else {
      step4(x, y);
      const __m128i dc_only = _mm_slli_epi32(x[0], 2);
      for (int k = 0; k < 4; ++k)
        y[k] = _mm_blendv_epi8(_mm_srai_epi32(add(y[k], bias1), 12), dc_only, zero_columns);
    }
    transpose4(y[0], y[1], y[2], y[3]);
    for (int k = 0; k < 4; ++k) cols[4 * h + k] = y[k];
  }
  // Pass 2: lanes are the four rows.
  cols[4] = _mm_setzero_si128();
  if (fits16(cols)) {
    step4_16(cols, y);
  } else {
    step4(cols, y);
  }
  const __m128i bias2 = _mm_set1_epi32(262144);
  for (int k = 0; k < 4; ++k) y[k] = level_shift(_mm_srai_epi32(add(y[k], bias2), 19));
  transpose4(y[0], y[1], y[2], y[3]);
  for (int r = 0; r < 4; ++r) {
    const __m128i words = _mm_packs_epi32(y[r], y[r]);
    const int32_t bytes = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
    std::memcpy(output[r] + column, &bytes, 4);
  }
}

// ---- Reduced 2 x 2 ----

void reduced_2x2(const int16_t* block, const void* multipliers, const uint8_t* limit,
                 uint8_t* const* output, uint32_t column) {
  const auto* mult = static_cast<const int32_t*>(multipliers);
  if (ac_zero(block)) {
    fill(output, column, 2, flat_accurate(block, mult, limit));
    return;
  }
  // Pass 1 on rows 0, 1, 3, 5, 7 of all eight columns (columns 2, 4, 6 are
  // computed but never read); w[r][h]: work row r, columns 4h..4h+3.
  __m128i w[2][2];
  const __m128i bias1 = _mm_set1_epi32(4096);
  for (int h = 0; h < 2; ++h) {
    __m128i x[8];
    const __m128i zero_columns = load_half(block, mult, h, 0xAB, 0xAA, x);
    const __m128i e = _mm_slli_epi32(x[0], 15);
    if (fits16(x)) {
      // A zero column gives x0 << 15, which descales to the shortcut's
      // x0 << 2 while it does not wrap.
      const __m128i o =
          add(madd(pair(x[7], x[5]), -5906, 6967), madd(pair(x[3], x[1]), -10426, 29692));
      w[0][h] = _mm_srai_epi32(add(add(e, o), bias1), 13);
      w[1][h] = _mm_srai_epi32(add(sub(e, o), bias1), 13);
    } else {
      const __m128i o =
          add(add(mul(x[7], -5906), mul(x[5], 6967)), add(mul(x[3], -10426), mul(x[1], 29692)));
      const __m128i dc_only = _mm_slli_epi32(x[0], 2);
      w[0][h] = _mm_blendv_epi8(_mm_srai_epi32(add(add(e, o), bias1), 13), dc_only, zero_columns);
      w[1][h] = _mm_blendv_epi8(_mm_srai_epi32(add(sub(e, o), bias1), 13), dc_only, zero_columns);
    }
  }
  // Pass 2 along the two work rows: the odd sum across columns 1, 3, 5, 7.
  const __m128i k_lo = _mm_setr_epi32(0, 29692, 0, -10426);
  const __m128i k_hi = _mm_setr_epi32(0, 6967, 0, -5906);
  const __m128i m0 = add(_mm_mullo_epi32(w[0][0], k_lo), _mm_mullo_epi32(w[0][1], k_hi));
  const __m128i m1 = add(_mm_mullo_epi32(w[1][0], k_lo), _mm_mullo_epi32(w[1][1], k_hi));
  __m128i odd = _mm_hadd_epi32(m0, m1);
  odd = _mm_hadd_epi32(odd, odd);  // [row 0, row 1, row 0, row 1]
  const __m128i even = _mm_slli_epi32(_mm_unpacklo_epi32(w[0][0], w[1][0]), 15);
  const __m128i bias2 = _mm_set1_epi32(524288);
  const __m128i plus = _mm_srai_epi32(add(add(even, odd), bias2), 20);
  const __m128i minus = _mm_srai_epi32(add(sub(even, odd), bias2), 20);
  const __m128i samples = level_shift(_mm_unpacklo_epi32(plus, minus));  // row 0: 0, 1; row 1
  const __m128i words = _mm_packs_epi32(samples, samples);
  const auto bytes = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(words, words)));
  const auto r0 = static_cast<uint16_t>(bytes), r1 = static_cast<uint16_t>(bytes >> 16);
  std::memcpy(output[0] + column, &r0, 2);
  std::memcpy(output[1] + column, &r1, 2);
}

}  // namespace

void init_idct_kernels_sse41(idct_kernels* table) {
  table->accurate_8x8 = accurate_8x8;
  table->fast_8x8 = fast_8x8;
  table->float_8x8 = float_8x8;
  table->reduced_4x4 = reduced_4x4;
  table->reduced_2x2 = reduced_2x2;
}

}  // namespace tessera
