// AVX2 twins of the full-size inverse DCTs. Each lane carries one column
// (pass 1) or one row (pass 2) through exactly the portable kernel's
// operations: 32-bit wrapping products and sums, arithmetic descaling shifts,
// and the shortcut results blended in where the portable kernel takes them.
#include <immintrin.h>

#include <cstdint>

#include "dsp/idct.h"

namespace tessera {
namespace {

inline __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
inline __m256i sub(__m256i a, __m256i b) { return _mm256_sub_epi32(a, b); }
inline __m256i mul(__m256i a, int32_t k) {
  return _mm256_mullo_epi32(a, _mm256_set1_epi32(k));
}

inline void transpose(__m256i v[8]) {
  __m256i t0 = _mm256_unpacklo_epi32(v[0], v[1]), t1 = _mm256_unpackhi_epi32(v[0], v[1]);
  __m256i t2 = _mm256_unpacklo_epi32(v[2], v[3]), t3 = _mm256_unpackhi_epi32(v[2], v[3]);
  __m256i t4 = _mm256_unpacklo_epi32(v[4], v[5]), t5 = _mm256_unpackhi_epi32(v[4], v[5]);
  __m256i t6 = _mm256_unpacklo_epi32(v[6], v[7]), t7 = _mm256_unpackhi_epi32(v[6], v[7]);
  __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  v[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  v[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  v[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  v[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  v[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  v[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  v[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  v[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// Dequantized rows of the block (lane c = column c) and the mask of columns
// whose rows 1..7 are all zero in the raw coefficients.
inline __m256i load_dequantized(const int16_t* block, const int32_t* mult, __m256i x[8]) {
  __m128i any = _mm_setzero_si128();
  for (int k = 0; k < 8; ++k) {
    __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * k));
    if (k != 0) any = _mm_or_si128(any, raw);
    x[k] = _mm256_mullo_epi32(_mm256_cvtepi16_epi32(raw),
                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mult + 8 * k)));
  }
  return _mm256_cvtepi16_epi32(_mm_cmpeq_epi16(any, _mm_setzero_si128()));
}

// Lanes whose inputs 1..7 are all zero.
inline __m256i lanes_ac_zero(const __m256i x[8]) {
  __m256i any =
      _mm256_or_si256(_mm256_or_si256(_mm256_or_si256(x[1], x[2]), _mm256_or_si256(x[3], x[4])),
                      _mm256_or_si256(_mm256_or_si256(x[5], x[6]), x[7]));
  return _mm256_cmpeq_epi32(any, _mm256_setzero_si256());
}

inline void accurate_step(const __m256i x[8], __m256i y[8]) {
  __m256i z1 = mul(add(x[2], x[6]), 4433);
  __m256i t2 = sub(z1, mul(x[6], 15137));
  __m256i t3 = add(z1, mul(x[2], 6270));
  __m256i t0 = _mm256_slli_epi32(add(x[0], x[4]), 13);
  __m256i t1 = _mm256_slli_epi32(sub(x[0], x[4]), 13);
  __m256i e0 = add(t0, t3), e3 = sub(t0, t3), e1 = add(t1, t2), e2 = sub(t1, t2);

  __m256i a = x[7], b = x[5], c = x[3], d = x[1];
  z1 = add(a, d);
  __m256i z2 = add(b, c), z3 = add(a, c), z4 = add(b, d);
  __m256i z5 = mul(add(z3, z4), 9633);
  a = mul(a, 2446);
  b = mul(b, 16819);
  c = mul(c, 25172);
  d = mul(d, 12299);
  z1 = mul(z1, -7373);
  z2 = mul(z2, -20995);
  z3 = add(mul(z3, -16069), z5);
  z4 = add(mul(z4, -3196), z5);
  __m256i o0 = add(add(a, z1), z3), o1 = add(add(b, z2), z4);
  __m256i o2 = add(add(c, z2), z3), o3 = add(add(d, z1), z4);

  y[0] = add(e0, o3);
  y[7] = sub(e0, o3);
  y[1] = add(e1, o2);
  y[6] = sub(e1, o2);
  y[2] = add(e2, o1);
  y[5] = sub(e2, o1);
  y[3] = add(e3, o0);
  y[4] = sub(e3, o0);
}

// (x * k) >> 8, arithmetic, no rounding.
inline __m256i fmul(__m256i x, int32_t k) { return _mm256_srai_epi32(mul(x, k), 8); }

inline void fast_step(const __m256i x[8], __m256i y[8]) {
  __m256i s10 = add(x[0], x[4]), s11 = sub(x[0], x[4]);
  __m256i s13 = add(x[2], x[6]);
  __m256i s12 = sub(fmul(sub(x[2], x[6]), 362), s13);
  __m256i e0 = add(s10, s13), e3 = sub(s10, s13), e1 = add(s11, s12), e2 = sub(s11, s12);

  __m256i z13 = add(x[5], x[3]), z10 = sub(x[5], x[3]);
  __m256i z11 = add(x[1], x[7]), z12 = sub(x[1], x[7]);
  __m256i o7 = add(z11, z13);
  __m256i r11 = fmul(sub(z11, z13), 362);
  __m256i z5 = fmul(add(z10, z12), 473);
  __m256i r10 = sub(fmul(z12, 277), z5);
  __m256i r12 = add(fmul(z10, -669), z5);
  __m256i o6 = sub(r12, o7);
  __m256i o5 = sub(r11, o6);
  __m256i o4 = add(r10, o5);

  y[0] = add(e0, o7);
  y[7] = sub(e0, o7);
  y[1] = add(e1, o6);
  y[6] = sub(e1, o6);
  y[2] = add(e2, o5);
  y[5] = sub(e2, o5);
  y[4] = add(e3, o4);
  y[3] = sub(e3, o4);
}

// Range-limits the eight result vectors (vector k holds sample k of every
// row) into the output rows. The range-limit table maps v to v as a signed
// 10-bit number plus 128, clamped to 0..255; the same mapping is computed
// here directly: sign-extend the low 10 bits, add 128, pack with saturation.
inline void store_samples(__m256i v[8], uint8_t* const* output, uint32_t column) {
  const __m256i center = _mm256_set1_epi32(128);
  for (int k = 0; k < 8; ++k)
    v[k] = add(_mm256_srai_epi32(_mm256_slli_epi32(v[k], 22), 22), center);
  transpose(v);  // now v[r] holds row r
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

inline __m256 fadd(__m256 a, __m256 b) { return _mm256_add_ps(a, b); }
inline __m256 fsub(__m256 a, __m256 b) { return _mm256_sub_ps(a, b); }
inline __m256 fmulc(__m256 a, float k) { return _mm256_mul_ps(a, _mm256_set1_ps(k)); }

// The float flow graph, one single-precision operation per scalar operation
// and in the same order (no fused multiply-add), so every lane rounds as the
// scalar kernel does.
inline void float_step(const __m256 x[8], __m256 y[8]) {
  __m256 s10 = fadd(x[0], x[4]), s11 = fsub(x[0], x[4]);
  __m256 s13 = fadd(x[2], x[6]);
  __m256 s12 = fsub(fmulc(fsub(x[2], x[6]), 1.414213562f), s13);
  __m256 e0 = fadd(s10, s13), e3 = fsub(s10, s13), e1 = fadd(s11, s12), e2 = fsub(s11, s12);

  __m256 z13 = fadd(x[5], x[3]), z10 = fsub(x[5], x[3]);
  __m256 z11 = fadd(x[1], x[7]), z12 = fsub(x[1], x[7]);
  __m256 o7 = fadd(z11, z13);
  __m256 r11 = fmulc(fsub(z11, z13), 1.414213562f);
  __m256 z5 = fmulc(fadd(z10, z12), 1.847759065f);
  __m256 r10 = fsub(fmulc(z12, 1.082392200f), z5);
  __m256 r12 = fsub(z5, fmulc(z10, 2.613125930f));
  __m256 o6 = fsub(r12, o7);
  __m256 o5 = fsub(r11, o6);
  __m256 o4 = fadd(r10, o5);

  y[0] = fadd(e0, o7);
  y[7] = fsub(e0, o7);
  y[1] = fadd(e1, o6);
  y[6] = fsub(e1, o6);
  y[2] = fadd(e2, o5);
  y[5] = fsub(e2, o5);
  y[4] = fadd(e3, o4);
  y[3] = fsub(e3, o4);
}

inline void transpose_ps(__m256 v[8]) {
  __m256i i[8];
  for (int k = 0; k < 8; ++k) i[k] = _mm256_castps_si256(v[k]);
  transpose(i);
  for (int k = 0; k < 8; ++k) v[k] = _mm256_castsi256_ps(i[k]);
}

// True when coefficients 1..63 are all zero (the whole block in four loads).
inline bool ac_zero(const int16_t* block) {
  const auto* p = reinterpret_cast<const __m256i*>(block);
  const __m256i no_dc =
      _mm256_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  __m256i any = _mm256_and_si256(_mm256_loadu_si256(p), no_dc);
  any = _mm256_or_si256(any, _mm256_loadu_si256(p + 1));
  any = _mm256_or_si256(any,
                        _mm256_or_si256(_mm256_loadu_si256(p + 2), _mm256_loadu_si256(p + 3)));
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

void accurate_8x8(const int16_t* block, const void* multipliers, const uint8_t* limit,
                  uint8_t* const* output, uint32_t column) {
  const auto* mult = static_cast<const int32_t*>(multipliers);
  if (ac_zero(block)) {
    const uint32_t dc = dequantized_dc(block, mult);
    fill_8x8(output, column, limit[(static_cast<int32_t>(dc + 4u) >> 3) & 1023]);
    return;
  }
  __m256i x[8], y[8];
  const __m256i zero_columns = load_dequantized(block, mult, x);
  accurate_step(x, y);
  const __m256i dc_only = _mm256_slli_epi32(x[0], 2);
  const __m256i bias1 = _mm256_set1_epi32(1024);
  for (int k = 0; k < 8; ++k)
    y[k] = _mm256_blendv_epi8(_mm256_srai_epi32(add(y[k], bias1), 11), dc_only, zero_columns);

  // Rows of the work array become lanes.
  transpose(y);
  const __m256i zero_rows = lanes_ac_zero(y);
  const __m256i flat = _mm256_srai_epi32(add(y[0], _mm256_set1_epi32(16)), 5);
  accurate_step(y, x);
  const __m256i bias2 = _mm256_set1_epi32(131072);
  for (int k = 0; k < 8; ++k)
    x[k] = _mm256_blendv_epi8(_mm256_srai_epi32(add(x[k], bias2), 18), flat, zero_rows);
  store_samples(x, output, column);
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
  const __m256i zero_columns = load_dequantized(block, mult, x);
  fast_step(x, y);
  for (int k = 0; k < 8; ++k) y[k] = _mm256_blendv_epi8(y[k], x[0], zero_columns);

  transpose(y);
  const __m256i zero_rows = lanes_ac_zero(y);
  const __m256i flat = _mm256_srai_epi32(y[0], 5);
  fast_step(y, x);
  for (int k = 0; k < 8; ++k)
    x[k] = _mm256_blendv_epi8(_mm256_srai_epi32(x[k], 5), flat, zero_rows);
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
  __m128i any = _mm_setzero_si128();
  for (int k = 0; k < 8; ++k) {
    __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * k));
    if (k != 0) any = _mm_or_si128(any, raw);
    x[k] = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(raw)),
                         _mm256_loadu_ps(mult + 8 * k));
  }
  const __m256 zero_columns =
      _mm256_castsi256_ps(_mm256_cvtepi16_epi32(_mm_cmpeq_epi16(any, _mm_setzero_si128())));
  float_step(x, y);
  for (int k = 0; k < 8; ++k) y[k] = _mm256_blendv_ps(y[k], x[0], zero_columns);

  // No zero-row shortcut in pass 2, as in the portable kernel.
  transpose_ps(y);
  float_step(y, x);
  const __m256i four = _mm256_set1_epi32(4);
  __m256i n[8];
  for (int k = 0; k < 8; ++k) n[k] = _mm256_srai_epi32(add(round_even(x[k]), four), 3);
  store_samples(n, output, column);
}

}  // namespace

void init_idct_kernels_avx2(idct_kernels* table) {
  table->accurate_8x8 = accurate_8x8;
  table->fast_8x8 = fast_8x8;
  table->float_8x8 = float_8x8;
}

}  // namespace tessera
