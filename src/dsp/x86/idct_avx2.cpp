// AVX2 twins of the full-size inverse DCTs. Each lane carries one column
// (pass 1) or one row (pass 2) through exactly the portable kernel's
// operations: 32-bit wrapping products and sums, arithmetic descaling shifts,
// and the shortcut results blended in where the portable kernel takes them.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "dsp/idct.h"
#include "dsp/idct_steps.h"
#include "dsp/x86/avx2_transpose.h"
#include "dsp/x86/idct_x86.h"

namespace tessera {
namespace {

inline __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
inline __m256i sub(__m256i a, __m256i b) { return _mm256_sub_epi32(a, b); }
inline __m256i mul(__m256i a, int32_t k) { return _mm256_mullo_epi32(a, _mm256_set1_epi32(k)); }

// Dequantized rows of the block (lane c = column c), the rows in `rows` only,
// and the mask of columns whose raw rows in `tested` are all zero.
inline __m256i load_dequantized(const int16_t* block, const int32_t* mult, __m256i x[8],
                                unsigned rows = 0xFF, unsigned tested = 0xFE) {
  __m128i any = _mm_setzero_si128();
  for (int k = 0; k < 8; ++k) {
    if (!(rows & (1u << k))) continue;
    __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * k));
    if (tested & (1u << k)) any = _mm_or_si128(any, raw);
    x[k] = _mm256_mullo_epi32(_mm256_cvtepi16_epi32(raw),
                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mult + 8 * k)));
  }
  return _mm256_cvtepi16_epi32(_mm_cmpeq_epi16(any, _mm_setzero_si128()));
}

// When every input of a step fits in 16 bits, its products can be regrouped
// into pairs that one multiply-add forms exactly (|x| <= 2^15 and constants
// below 2^14 keep each pair below 2^30). All the step's operations are sums
// and products modulo 2^32, so the regrouped step gives the same bits as
// the 32-bit one. Lane c of pair(a, b) holds a_c in its low and b_c in its
// high 16 bits.
inline __m256i pair(__m256i a, __m256i b) {
  return _mm256_blend_epi16(a, _mm256_slli_epi32(b, 16), 0xAA);
}
inline __m256i madd(__m256i p, int32_t ka, int32_t kb) {
  const uint32_t k = (static_cast<uint32_t>(kb) << 16) | (static_cast<uint32_t>(ka) & 0xFFFFu);
  return _mm256_madd_epi16(p, _mm256_set1_epi32(static_cast<int32_t>(k)));
}

// Every lane of the eight vectors lies in -32768..32767.
inline bool fits16(const __m256i x[8]) {
  const __m256i bias = _mm256_set1_epi32(0x8000);
  __m256i any = _mm256_setzero_si256();
  for (int k = 0; k < 8; ++k) any = _mm256_or_si256(any, add(x[k], bias));
  return _mm256_testz_si256(any, _mm256_set1_epi32(static_cast<int32_t>(0xFFFF0000u))) != 0;
}

// The integer kernels' operations for the shared steps: wrapping sums and
// products, the pairs of the regrouped steps, and the fast kernel's
// (x * k) >> 8 (arithmetic, no rounding).
struct int_ops {
  static __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
  static __m256i sub(__m256i a, __m256i b) { return _mm256_sub_epi32(a, b); }
  static __m256i mul(__m256i x, int32_t k) { return tessera::mul(x, k); }
  static __m256i shl13(__m256i x) { return _mm256_slli_epi32(x, 13); }
  static __m256i pair(__m256i a, __m256i b) { return tessera::pair(a, b); }
  static __m256i madd(__m256i p, int32_t ka, int32_t kb) { return tessera::madd(p, ka, kb); }
  static __m256i fmul(__m256i x, int32_t k) { return _mm256_srai_epi32(mul(x, k), 8); }
  static __m256i r1414(__m256i x) { return fmul(x, 362); }
  static __m256i r1847(__m256i x) { return fmul(x, 473); }
  static __m256i r1082(__m256i x) { return fmul(x, 277); }
  static __m256i less_r2613(__m256i z5, __m256i x) { return add(fmul(x, -669), z5); }
};

// Range-limits the eight result vectors (vector k holds sample k of every
// row) into the output rows. The range-limit table maps v to v as a signed
// 10-bit number plus 128, clamped to 0..255; the same mapping is computed
// here directly: sign-extend the low 10 bits, add 128, pack with saturation.
inline void store_samples(__m256i v[8], uint8_t* const* output, uint32_t column) {
  const __m256i center = _mm256_set1_epi32(128);
  for (int k = 0; k < 8; ++k)
    v[k] = add(_mm256_srai_epi32(_mm256_slli_epi32(v[k], 22), 22), center);
  transpose_8x8_epi32(v);  // now v[r] holds row r
  for (int r = 0; r < 8; r += 4) {
    // packs: [r0 lo4, r1 lo4 | r0 hi4, r1 hi4] -> reorder to [r0 | r1].
    __m256i a = _mm256_permute4x64_epi64(_mm256_packs_epi32(v[r], v[r + 1]), 0xD8);
    __m256i b = _mm256_permute4x64_epi64(_mm256_packs_epi32(v[r + 2], v[r + 3]), 0xD8);
    // packus per 128-bit lane: low lane [r0 | r2], high lane [r1 | r3].
    __m256i bytes = _mm256_packus_epi16(a, b);
    __m128i lo = _mm256_castsi256_si128(bytes), hi = _mm256_extracti128_si256(bytes, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(output[r] + column), lo);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(output[r + 1] + column), hi);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(output[r + 2] + column), _mm_srli_si128(lo, 8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(output[r + 3] + column), _mm_srli_si128(hi, 8));
  }
}

// As store_samples, for values known to lie in -32768..32767 (the accurate
// kernel's results, descaled by 18 bits): packed to 16 bits first and
// transposed there, so the transpose and the level shift work on half as
// many vectors.
inline void store_narrow_samples(const __m256i v[8], uint8_t* const* output, uint32_t column) {
  // Each 128-bit half holds rows 0..3 (low) or 4..7 (high) of two samples.
  const __m256i a = _mm256_packs_epi32(v[0], v[1]), b = _mm256_packs_epi32(v[2], v[3]);
  const __m256i c = _mm256_packs_epi32(v[4], v[5]), d = _mm256_packs_epi32(v[6], v[7]);
  const __m256i ab0 = _mm256_unpacklo_epi16(a, b), ab1 = _mm256_unpackhi_epi16(a, b);
  const __m256i cd0 = _mm256_unpacklo_epi16(c, d), cd1 = _mm256_unpackhi_epi16(c, d);
  // Samples 0..3 (ab) and 4..7 (cd) of rows r, r + 1 per half.
  const __m256i ab01 = _mm256_unpacklo_epi16(ab0, ab1), ab23 = _mm256_unpackhi_epi16(ab0, ab1);
  const __m256i cd01 = _mm256_unpacklo_epi16(cd0, cd1), cd23 = _mm256_unpackhi_epi16(cd0, cd1);
  const __m256i center = _mm256_set1_epi16(128);
  __m256i rows[4] = {_mm256_unpacklo_epi64(ab01, cd01), _mm256_unpackhi_epi64(ab01, cd01),
                     _mm256_unpacklo_epi64(ab23, cd23), _mm256_unpackhi_epi64(ab23, cd23)};
  for (__m256i& r : rows)
    r = _mm256_add_epi16(_mm256_srai_epi16(_mm256_slli_epi16(r, 6), 6), center);
  // Halves: [row 0, row 1 | row 4, row 5] and [row 2, row 3 | row 6, row 7].
  const __m256i bytes01 = _mm256_packus_epi16(rows[0], rows[1]);
  const __m256i bytes23 = _mm256_packus_epi16(rows[2], rows[3]);
  const __m128i r01 = _mm256_castsi256_si128(bytes01), r45 = _mm256_extracti128_si256(bytes01, 1);
  const __m128i r23 = _mm256_castsi256_si128(bytes23), r67 = _mm256_extracti128_si256(bytes23, 1);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(output[0] + column), r01);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(output[1] + column), _mm_unpackhi_epi64(r01, r01));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(output[2] + column), r23);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(output[3] + column), _mm_unpackhi_epi64(r23, r23));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(output[4] + column), r45);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(output[5] + column), _mm_unpackhi_epi64(r45, r45));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(output[6] + column), r67);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(output[7] + column), _mm_unpackhi_epi64(r67, r67));
}

// The float flow graph's operations, one single-precision operation per
// portable operation (no fused multiply-add), so every lane rounds as the
// scalar kernel does.
struct float_ops {
  static __m256 add(__m256 a, __m256 b) { return _mm256_add_ps(a, b); }
  static __m256 sub(__m256 a, __m256 b) { return _mm256_sub_ps(a, b); }
  static __m256 mul(__m256 x, float k) { return _mm256_mul_ps(x, _mm256_set1_ps(k)); }
  static __m256 r1414(__m256 x) { return mul(x, 1.414213562f); }
  static __m256 r1847(__m256 x) { return mul(x, 1.847759065f); }
  static __m256 r1082(__m256 x) { return mul(x, 1.082392200f); }
  static __m256 less_r2613(__m256 z5, __m256 x) { return sub(z5, mul(x, 2.613125930f)); }
};

inline void transpose_ps(__m256 v[8]) {
  __m256i i[8];
  for (int k = 0; k < 8; ++k) i[k] = _mm256_castps_si256(v[k]);
  transpose_8x8_epi32(i);
  for (int k = 0; k < 8; ++k) v[k] = _mm256_castsi256_ps(i[k]);
}

// True when coefficients 1..63 are all zero (the whole block in four loads).
inline bool ac_zero(const int16_t* block) {
  const auto* p = reinterpret_cast<const __m256i*>(block);
  const __m256i no_dc =
      _mm256_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  __m256i any = _mm256_and_si256(_mm256_loadu_si256(p), no_dc);
  any = _mm256_or_si256(any, _mm256_loadu_si256(p + 1));
  any = _mm256_or_si256(any, _mm256_or_si256(_mm256_loadu_si256(p + 2), _mm256_loadu_si256(p + 3)));
  return _mm256_testz_si256(any, any) != 0;
}

// An 8 x 8 square of one value.
inline void fill_8x8(uint8_t* const* output, uint32_t column, uint8_t v) {
  const __m128i row = _mm_set1_epi8(static_cast<char>(v));
  for (int r = 0; r < 8; ++r) _mm_storel_epi64(reinterpret_cast<__m128i*>(output[r] + column), row);
}

// DC x q modulo 2^32, as the portable kernels form it.
inline uint32_t dequantized_dc(const int16_t* block, const int32_t* mult) {
  return static_cast<uint32_t>(block[0]) * static_cast<uint32_t>(mult[0]);
}

// What a block holds beyond its DC coefficient, from one pass over it.
enum class block_shape { dc_only, low_2x2, low_4x4, full };

inline block_shape classify(const int16_t* block) {
  const auto* p = reinterpret_cast<const __m256i*>(block);
  const __m256i r01 = _mm256_loadu_si256(p), r23 = _mm256_loadu_si256(p + 1);
  const __m256i high_columns =
      _mm256_setr_epi16(0, 0, 0, 0, -1, -1, -1, -1, 0, 0, 0, 0, -1, -1, -1, -1);
  const __m256i outside =
      _mm256_or_si256(_mm256_and_si256(_mm256_or_si256(r01, r23), high_columns),
                      _mm256_or_si256(_mm256_loadu_si256(p + 2), _mm256_loadu_si256(p + 3)));
  if (!_mm256_testz_si256(outside, outside)) return block_shape::full;
  const __m256i no_dc =
      _mm256_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i ac = _mm256_or_si256(_mm256_and_si256(r01, no_dc), r23);
  if (_mm256_testz_si256(ac, ac)) return block_shape::dc_only;
  const __m256i beyond_2x2 =
      _mm256_setr_epi16(0, 0, -1, -1, -1, -1, -1, -1, 0, 0, -1, -1, -1, -1, -1, -1);
  const __m256i wide = _mm256_or_si256(_mm256_and_si256(r01, beyond_2x2), r23);
  return _mm256_testz_si256(wide, wide) ? block_shape::low_2x2 : block_shape::low_4x4;
}

// The accurate kernel for a block whose coefficients all lie in rows and
// columns 0 and 1. The step on inputs (x0, x1, 0, ..., 0) is, modulo 2^32,
// x0 << 13 plus or minus x1 times one constant per output (the sums of the
// step's products that x1 reaches), so each pass is one multiply per output
// pair: pass 1 forms work columns 0 and 1 directly as lanes (rows 0..7), and
// pass 2 every output column from them. The shortcuts of the portable kernel
// (a zero column, a zero row) give the same bits as this arithmetic while
// x0 << 13 does not wrap, so the four dequantized values must fit in 16
// bits; false otherwise, and nothing is written then.
inline bool accurate_low_2x2(const int16_t* block, const int32_t* mult, uint8_t* const* output,
                             uint32_t column) {
  int32_t x[4];  // rows 0 and 1 of columns 0 and 1
  const int positions[4] = {0, 8, 1, 9};
  for (int i = 0; i < 4; ++i) {
    const uint32_t product =
        static_cast<uint32_t>(block[positions[i]]) * static_cast<uint32_t>(mult[positions[i]]);
    x[i] = static_cast<int32_t>(product);
    if (x[i] < -32768 || x[i] > 32767) return false;
  }
  const __m256i by_output = _mm256_setr_epi32(11363, 9633, 6437, 2260, -2260, -6437, -9633, -11363);
  const __m256i bias1 = _mm256_set1_epi32(1024);
  auto pass1 = [&](int32_t x0, int32_t x1) {
    const __m256i even = _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(x0) << 13));
    const __m256i odd = _mm256_mullo_epi32(by_output, _mm256_set1_epi32(x1));
    return _mm256_srai_epi32(add(add(even, odd), bias1), 11);
  };
  const __m256i w0 = pass1(x[0], x[1]), w1 = pass1(x[2], x[3]);
  const __m256i even = add(_mm256_slli_epi32(w0, 13), _mm256_set1_epi32(131072));
  const int32_t odd_factors[4] = {11363, 9633, 6437, 2260};
  __m256i v[8];
  for (int k = 0; k < 4; ++k) {
    const __m256i odd = mul(w1, odd_factors[k]);
    v[k] = _mm256_srai_epi32(add(even, odd), 18);
    v[7 - k] = _mm256_srai_epi32(sub(even, odd), 18);
  }
  store_narrow_samples(v, output, column);
  return true;
}

inline bool fits16_first4(const __m256i x[4]) {
  const __m256i bias = _mm256_set1_epi32(0x8000);
  const __m256i any = _mm256_or_si256(_mm256_or_si256(add(x[0], bias), add(x[1], bias)),
                                      _mm256_or_si256(add(x[2], bias), add(x[3], bias)));
  return _mm256_testz_si256(any, _mm256_set1_epi32(static_cast<int32_t>(0xFFFF0000u))) != 0;
}

// The accurate kernel for a block whose coefficients all lie in rows and
// columns 0..3 (the commonest shape after DC-only). Pass 1 leaves columns
// 4..7 of the work array zero, so pass 2 has four inputs as well. False when
// a value does not fit in 16 bits; nothing is written then.
inline bool accurate_low_4x4(const int16_t* block, const int32_t* mult, uint8_t* const* output,
                             uint32_t column) {
  __m256i x[4], y[8];
  for (int k = 0; k < 4; ++k) {
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * k));
    x[k] = _mm256_mullo_epi32(_mm256_cvtepi16_epi32(raw),
                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mult + 8 * k)));
  }
  if (!fits16_first4(x)) return false;
  accurate_idct_step16_low<__m256i, int_ops>(x, y);
  const __m256i bias1 = _mm256_set1_epi32(1024);
  for (int k = 0; k < 8; ++k) y[k] = _mm256_srai_epi32(add(y[k], bias1), 11);

  // Work columns 0..3 become lanes (rows 0..7): row k and row k + 4 side by
  // side, then a 4 x 4 transpose within each half.
  __m256i v[8];
  for (int k = 0; k < 4; ++k)
    v[k] = _mm256_inserti128_si256(y[k], _mm256_castsi256_si128(y[k + 4]), 1);
  const __m256i t0 = _mm256_unpacklo_epi32(v[0], v[1]), t1 = _mm256_unpackhi_epi32(v[0], v[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(v[2], v[3]), t3 = _mm256_unpackhi_epi32(v[2], v[3]);
  v[0] = _mm256_unpacklo_epi64(t0, t2);
  v[1] = _mm256_unpackhi_epi64(t0, t2);
  v[2] = _mm256_unpacklo_epi64(t1, t3);
  v[3] = _mm256_unpackhi_epi64(t1, t3);
  if (fits16_first4(v)) {
    accurate_idct_step16_low<__m256i, int_ops>(v, y);
  } else {
    v[4] = v[5] = v[6] = v[7] = _mm256_setzero_si256();
    accurate_idct_step<__m256i, int_ops>(v, y);
  }
  const __m256i bias2 = _mm256_set1_epi32(131072);
  for (int k = 0; k < 8; ++k) y[k] = _mm256_srai_epi32(add(y[k], bias2), 18);
  store_narrow_samples(y, output, column);
  return true;
}

// Where the twins drop the portable kernels' shortcuts, the full arithmetic
// provably gives the same bits, so no blend is needed:
// - A zero row in pass 2 of the integer kernels: the step on (w0, 0, ..., 0)
//   yields w0 << 13 (accurate) or w0 (fast) in every output, whose descaled
//   low 10 bits are those of the flat value.
// - A zero column in pass 1 of the fast and float kernels: the step passes
//   (x0, 0, ..., 0) through unchanged. In the accurate kernel the same holds
//   while x0 << 13 does not wrap, which the 16-bit path guarantees; the
//   32-bit path keeps the blend.

void accurate_8x8(const int16_t* block, const void* multipliers, const uint8_t* limit,
                  uint8_t* const* output, uint32_t column) {
  const auto* mult = static_cast<const int32_t*>(multipliers);
  const block_shape shape = classify(block);
  if (shape == block_shape::dc_only) {
    const uint32_t dc = dequantized_dc(block, mult);
    fill_8x8(output, column, limit[(static_cast<int32_t>(dc + 4u) >> 3) & 1023]);
    return;
  }
  if (shape == block_shape::low_2x2 && accurate_low_2x2(block, mult, output, column)) return;
  if (shape != block_shape::full && accurate_low_4x4(block, mult, output, column)) return;
  __m256i x[8], y[8];
  const __m256i zero_columns = load_dequantized(block, mult, x);
  const __m256i bias1 = _mm256_set1_epi32(1024);
  // Dequantized values of real images fit in 16 bits; hostile ones take the
  // 32-bit products.
  if (fits16(x)) {
    accurate_idct_step16<__m256i, int_ops>(x, y);
    for (int k = 0; k < 8; ++k) y[k] = _mm256_srai_epi32(add(y[k], bias1), 11);
  } else {
    accurate_idct_step<__m256i, int_ops>(x, y);
    const __m256i dc_only = _mm256_slli_epi32(x[0], 2);
    for (int k = 0; k < 8; ++k)
      y[k] = _mm256_blendv_epi8(_mm256_srai_epi32(add(y[k], bias1), 11), dc_only, zero_columns);
  }

  // Rows of the work array become lanes.
  transpose_8x8_epi32(y);
  if (fits16(y)) {
    accurate_idct_step16<__m256i, int_ops>(y, x);
  } else {
    accurate_idct_step<__m256i, int_ops>(y, x);
  }
  const __m256i bias2 = _mm256_set1_epi32(131072);
  for (int k = 0; k < 8; ++k) x[k] = _mm256_srai_epi32(add(x[k], bias2), 18);
  store_narrow_samples(x, output, column);
}

void fast_8x8(const int16_t* block, const void* multipliers, const uint8_t* limit,
              uint8_t* const* output, uint32_t column) {
  const auto* mult = static_cast<const int32_t*>(multipliers);
  if (ac_zero(block)) {
    const uint32_t dc = dequantized_dc(block, mult);
    fill_8x8(output, column, limit[(static_cast<int32_t>(dc) >> 5) & 1023]);
    return;
  }
  __m256i x[8], y[8];
  load_dequantized(block, mult, x);
  aan_idct_step<__m256i, int_ops>(x, y);
  transpose_8x8_epi32(y);
  aan_idct_step<__m256i, int_ops>(y, x);
  for (int k = 0; k < 8; ++k) x[k] = _mm256_srai_epi32(x[k], 5);
  store_samples(x, output, column);
}

// Same clamp as the portable conversion (NaN to the lower bound), then round
// to nearest even.
inline __m256i round_even(__m256 v) {
  const __m256 lo = _mm256_set1_ps(-1073741824.0f), hi = _mm256_set1_ps(1073741824.0f);
  return _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(v, lo), hi));
}

void float_8x8(const int16_t* block, const void* multipliers, const uint8_t* limit,
               uint8_t* const* output, uint32_t column) {
  const auto* mult = static_cast<const float*>(multipliers);
  if (ac_zero(block)) {
    // Every work row is (DC x m, 0, ..., 0), which the flow graph passes
    // through unchanged.
    const __m256 dc = _mm256_set1_ps(static_cast<float>(block[0]) * mult[0]);
    const auto n = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(round_even(dc))));
    fill_8x8(output, column, limit[(static_cast<int32_t>(n + 4u) >> 3) & 1023]);
    return;
  }
  __m256 x[8], y[8];
  for (int k = 0; k < 8; ++k) {
    __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * k));
    x[k] = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(raw)),
                         _mm256_loadu_ps(mult + 8 * k));
  }
  aan_idct_step<__m256, float_ops>(x, y);
  transpose_ps(y);
  aan_idct_step<__m256, float_ops>(y, x);
  const __m256i four = _mm256_set1_epi32(4);
  __m256i n[8];
  for (int k = 0; k < 8; ++k) n[k] = _mm256_srai_epi32(add(round_even(x[k]), four), 3);
  store_samples(n, output, column);
}

// ---- Reduced sizes: pass 1 on all eight columns at once ----

inline __m128i add4(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
inline __m128i sub4(__m128i a, __m128i b) { return _mm_sub_epi32(a, b); }
inline void transpose4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpackhi_epi32(a, b);
  __m128i t2 = _mm_unpacklo_epi32(c, d), t3 = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(t0, t2);
  b = _mm_unpackhi_epi64(t0, t2);
  c = _mm_unpacklo_epi64(t1, t3);
  d = _mm_unpackhi_epi64(t1, t3);
}
// Low 10 bits of 16-bit values as a signed number, plus 128, packed to bytes
// with saturation: the range-limit mapping.
inline __m128i narrow_to_samples(__m128i words) {
  words = _mm_add_epi16(_mm_srai_epi16(_mm_slli_epi16(words, 6), 6), _mm_set1_epi16(128));
  return _mm_packus_epi16(words, words);
}

// The 4-point step (x4 never used), in 32-bit products or, when the inputs
// fit in 16 bits, regrouped into exact pairs.
inline void step4(const __m256i x[8], __m256i y[4]) {
  __m256i t0 = _mm256_slli_epi32(x[0], 14);
  __m256i t2 = sub(mul(x[2], 15137), mul(x[6], 6270));
  __m256i e0 = add(t0, t2), e2 = sub(t0, t2);
  __m256i o0 = add(sub(add(mul(x[7], -1730), mul(x[5], 11893)), mul(x[3], 17799)), mul(x[1], 8697));
  __m256i o2 = add(add(sub(mul(x[7], -4176), mul(x[5], 4926)), mul(x[3], 7373)), mul(x[1], 20995));
  y[0] = add(e0, o2);
  y[3] = sub(e0, o2);
  y[1] = add(e2, o0);
  y[2] = sub(e2, o0);
}

inline void step4_16(const __m256i x[8], __m256i y[4]) {
  __m256i t0 = _mm256_slli_epi32(x[0], 14);
  __m256i t2 = madd(pair(x[2], x[6]), 15137, -6270);
  __m256i e0 = add(t0, t2), e2 = sub(t0, t2);
  const __m256i p75 = pair(x[7], x[5]), p31 = pair(x[3], x[1]);
  __m256i o0 = add(madd(p75, -1730, 11893), madd(p31, -17799, 8697));
  __m256i o2 = add(madd(p75, -4176, -4926), madd(p31, 7373, 20995));
  y[0] = add(e0, o2);
  y[3] = sub(e0, o2);
  y[1] = add(e2, o0);
  y[2] = sub(e2, o0);
}

inline void fill(uint8_t* const* output, uint32_t column, int n, uint8_t v) {
  const uint32_t row = 0x01010101u * v;
  for (int r = 0; r < n; ++r) std::memcpy(output[r] + column, &row, static_cast<size_t>(n));
}

// The flat value of a DC-only block for the accurate kernels over the plain
// table: the low 10 bits of (DC x q + 4) >> 3.
inline uint8_t flat_accurate(const int16_t* block, const int32_t* mult, const uint8_t* limit) {
  return limit[(static_cast<int32_t>(dequantized_dc(block, mult) + 4u) >> 3) & 1023];
}

void reduced_4x4(const int16_t* block, const void* multipliers, const uint8_t* limit,
                 uint8_t* const* output, uint32_t column) {
  const auto* mult = static_cast<const int32_t*>(multipliers);
  if (ac_zero(block)) {
    fill(output, column, 4, flat_accurate(block, mult, limit));
    return;
  }
  // Pass 1: all eight columns (column 4 is computed but never read); row 4
  // is neither loaded nor tested.
  __m256i x[8], y[4];
  x[4] = _mm256_setzero_si256();
  const __m256i zero_columns = load_dequantized(block, mult, x, 0xEF, 0xEE);
  const __m256i bias1 = _mm256_set1_epi32(2048);
  if (fits16(x)) {
    // A zero column gives x0 << 14 in every output, which descales to the
    // shortcut's x0 << 2 while it does not wrap.
    step4_16(x, y);
    for (int k = 0; k < 4; ++k) y[k] = _mm256_srai_epi32(add(y[k], bias1), 12);
  } else {
    step4(x, y);
    const __m256i dc_only = _mm256_slli_epi32(x[0], 2);
    for (int k = 0; k < 4; ++k)
      y[k] = _mm256_blendv_epi8(_mm256_srai_epi32(add(y[k], bias1), 12), dc_only, zero_columns);
  }
  // Columns become lanes (rows 0..3): low halves hold columns 0..3, high
  // halves columns 4..7.
  __m256i t0 = _mm256_unpacklo_epi32(y[0], y[1]), t1 = _mm256_unpackhi_epi32(y[0], y[1]);
  __m256i t2 = _mm256_unpacklo_epi32(y[2], y[3]), t3 = _mm256_unpackhi_epi32(y[2], y[3]);
  const __m256i c04 = _mm256_unpacklo_epi64(t0, t2), c15 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i c26 = _mm256_unpacklo_epi64(t1, t3), c37 = _mm256_unpackhi_epi64(t1, t3);
  // Pass 2 in the low halves (rows 0..3 as lanes), high halves zero.
  const __m256i zero = _mm256_setzero_si256();
  __m256i w[8];
  w[0] = _mm256_blend_epi32(c04, zero, 0xF0);
  w[1] = _mm256_blend_epi32(c15, zero, 0xF0);
  w[2] = _mm256_blend_epi32(c26, zero, 0xF0);
  w[3] = _mm256_blend_epi32(c37, zero, 0xF0);
  w[4] = zero;
  w[5] = _mm256_permute2x128_si256(c15, c15, 0x81);
  w[6] = _mm256_permute2x128_si256(c26, c26, 0x81);
  w[7] = _mm256_permute2x128_si256(c37, c37, 0x81);

  // No zero-row blend: the step on (w0, 0, ...) gives w0 << 14, whose
  // descaled low 10 bits are the flat value's.
  __m256i t[4];
  if (fits16(w)) {
    step4_16(w, t);
  } else {
    step4(w, t);
  }
  __m128i s[4];
  for (int k = 0; k < 4; ++k) s[k] = _mm256_castsi256_si128(t[k]);
  const __m128i bias2 = _mm_set1_epi32(262144);
  for (int k = 0; k < 4; ++k) s[k] = _mm_srai_epi32(add4(s[k], bias2), 19);
  transpose4(s[0], s[1], s[2], s[3]);  // s[r]: row r
  const __m128i rows01 = narrow_to_samples(_mm_packs_epi32(s[0], s[1]));
  const __m128i rows23 = narrow_to_samples(_mm_packs_epi32(s[2], s[3]));
  const int32_t r0 = _mm_cvtsi128_si32(rows01), r1 = _mm_extract_epi32(rows01, 1);
  const int32_t r2 = _mm_cvtsi128_si32(rows23), r3 = _mm_extract_epi32(rows23, 1);
  std::memcpy(output[0] + column, &r0, 4);
  std::memcpy(output[1] + column, &r1, 4);
  std::memcpy(output[2] + column, &r2, 4);
  std::memcpy(output[3] + column, &r3, 4);
}

void reduced_2x2(const int16_t* block, const void* multipliers, const uint8_t* limit,
                 uint8_t* const* output, uint32_t column) {
  const auto* mult = static_cast<const int32_t*>(multipliers);
  if (ac_zero(block)) {
    fill(output, column, 2, flat_accurate(block, mult, limit));
    return;
  }
  // Pass 1 on rows 0, 1, 3, 5, 7 of all eight columns (columns 2, 4, 6 are
  // computed but never read).
  __m256i x[8];
  x[2] = x[4] = x[6] = _mm256_setzero_si256();
  const __m256i zero_columns = load_dequantized(block, mult, x, 0xAB, 0xAA);
  const __m256i e = _mm256_slli_epi32(x[0], 15);
  const __m256i bias1 = _mm256_set1_epi32(4096);
  __m256i w0, w1;
  if (fits16(x)) {
    // A zero column gives x0 << 15, which descales to the shortcut's x0 << 2
    // while it does not wrap.
    const __m256i o =
        add(madd(pair(x[7], x[5]), -5906, 6967), madd(pair(x[3], x[1]), -10426, 29692));
    w0 = _mm256_srai_epi32(add(add(e, o), bias1), 13);
    w1 = _mm256_srai_epi32(add(sub(e, o), bias1), 13);
  } else {
    const __m256i o =
        add(add(mul(x[7], -5906), mul(x[5], 6967)), add(mul(x[3], -10426), mul(x[1], 29692)));
    const __m256i dc_only = _mm256_slli_epi32(x[0], 2);
    w0 = _mm256_blendv_epi8(_mm256_srai_epi32(add(add(e, o), bias1), 13), dc_only, zero_columns);
    w1 = _mm256_blendv_epi8(_mm256_srai_epi32(add(sub(e, o), bias1), 13), dc_only, zero_columns);
  }
  // Pass 2 along the two work rows: the odd sum across lanes 1, 3, 5, 7
  // (no zero-row blend: with a zero odd sum the full step descales to the
  // flat value's low 10 bits).
  const __m256i k = _mm256_setr_epi32(0, 29692, 0, -10426, 0, 6967, 0, -5906);
  __m256i h = _mm256_hadd_epi32(_mm256_mullo_epi32(w0, k), _mm256_mullo_epi32(w1, k));
  h = _mm256_hadd_epi32(h, h);  // each half: [row 0, row 1, row 0, row 1]
  const __m128i odd = add4(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
  const __m128i even = _mm_slli_epi32(_mm256_castsi256_si128(_mm256_unpacklo_epi32(w0, w1)), 15);
  const __m128i bias2 = _mm_set1_epi32(524288);
  const __m128i plus = _mm_srai_epi32(add4(add4(even, odd), bias2), 20);
  const __m128i minus = _mm_srai_epi32(add4(sub4(even, odd), bias2), 20);
  const __m128i samples = _mm_unpacklo_epi32(plus, minus);  // row 0: 0, 1; row 1: 0, 1
  const auto bytes = static_cast<uint32_t>(
      _mm_cvtsi128_si32(narrow_to_samples(_mm_packs_epi32(samples, samples))));
  const auto r0 = static_cast<uint16_t>(bytes), r1 = static_cast<uint16_t>(bytes >> 16);
  std::memcpy(output[0] + column, &r0, 2);
  std::memcpy(output[1] + column, &r1, 2);
}

}  // namespace

void init_idct_kernels_avx2(idct_kernels* table) {
  table->accurate_8x8 = accurate_8x8;
  table->fast_8x8 = fast_8x8;
  table->float_8x8 = float_8x8;
  table->reduced_4x4 = reduced_4x4;
  table->reduced_2x2 = reduced_2x2;
}

}  // namespace tessera
