// The YCbCr-to-RGB arithmetic of the AVX-512 twins, the AVX2 arithmetic in
// 512-bit lanes, shared by the color-conversion and merged-upsampling
// kernels. Rows are walked in steps of 64 pixels whose last step is masked,
// so no scalar tail is needed and nothing past a row is read or written.
// Internal to each including file (anonymous namespace).
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/x86/avx512_intrinsics.h"

namespace tessera {
namespace {

// Bit i set for i < n (n <= 64).
inline __mmask64 first_bytes(uint32_t n) {
  return n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
}

// n bytes (the rest of the 64 zero).
inline __m512i load64(const uint8_t* p, uint32_t n) {
  return _mm512_maskz_loadu_epi8(first_bytes(n), p);
}

// n bytes widened to 16-bit lanes (n <= 32).
inline __m512i load32_words(const uint8_t* p, uint32_t n) {
  return _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(static_cast<__mmask32>(first_bytes(n)), p));
}

// The chroma terms of 32 samples (16-bit lanes holding 0..255), exactly as
// the SSE and AVX2 twins compute them.
struct chroma_terms {
  __m512i red, green, blue;
};

inline __m512i rounded_high(__m512i x, __m512i factor) {
  return _mm512_add_epi16(_mm512_mulhi_epi16(x, factor),
                          _mm512_srli_epi16(_mm512_mullo_epi16(x, factor), 15));
}

inline chroma_terms terms_of(__m512i cb, __m512i cr) {
  const __m512i center = _mm512_set1_epi16(128);
  const __m512i xb = _mm512_sub_epi16(cb, center);
  const __m512i xr = _mm512_sub_epi16(cr, center);
  chroma_terms t;
  // 91881 = 65536 + 26345; 116130 = 2 x 65536 - 14942.
  t.red = _mm512_add_epi16(xr, rounded_high(xr, _mm512_set1_epi16(26345)));
  t.blue = _mm512_add_epi16(_mm512_add_epi16(xb, xb), rounded_high(xb, _mm512_set1_epi16(-14942)));
  // -22554 xb - 46802 xr + 32768 with 46802 = 65536 - 18734.
  const __m512i green_factors = _mm512_set1_epi32(static_cast<int32_t>((18734u << 16) | 0xA7E6u));
  const __m512i half = _mm512_set1_epi32(32768);
  __m512i lo = _mm512_madd_epi16(_mm512_unpacklo_epi16(xb, xr), green_factors);
  __m512i hi = _mm512_madd_epi16(_mm512_unpackhi_epi16(xb, xr), green_factors);
  lo = _mm512_srai_epi32(_mm512_add_epi32(lo, half), 16);
  hi = _mm512_srai_epi32(_mm512_add_epi32(hi, half), 16);
  t.green = _mm512_sub_epi16(_mm512_packs_epi32(lo, hi), xr);
  return t;
}

// The four 64-byte groups of 64 interleaved pixels, in memory order, from
// byte vectors a, b, c, d (pixel bytes 0..3). The unpacks work inside
// 128-bit lanes; a 4 x 4 transpose of the lanes puts them in order.
struct pixel_groups {
  __m512i v[4];
};

inline pixel_groups interleave4(__m512i a, __m512i b, __m512i c, __m512i d) {
  const __m512i ab_lo = _mm512_unpacklo_epi8(a, b), ab_hi = _mm512_unpackhi_epi8(a, b);
  const __m512i cd_lo = _mm512_unpacklo_epi8(c, d), cd_hi = _mm512_unpackhi_epi8(c, d);
  // Lane k of p0 holds pixels 16k..16k+3, of p1 16k+4.., p2 16k+8.., p3 16k+12..
  const __m512i p0 = _mm512_unpacklo_epi16(ab_lo, cd_lo), p1 = _mm512_unpackhi_epi16(ab_lo, cd_lo);
  const __m512i p2 = _mm512_unpacklo_epi16(ab_hi, cd_hi), p3 = _mm512_unpackhi_epi16(ab_hi, cd_hi);
  const __m512i t0 = _mm512_shuffle_i64x2(p0, p1, 0x44), t1 = _mm512_shuffle_i64x2(p2, p3, 0x44);
  const __m512i t2 = _mm512_shuffle_i64x2(p0, p1, 0xEE), t3 = _mm512_shuffle_i64x2(p2, p3, 0xEE);
  pixel_groups g;
  g.v[0] = _mm512_shuffle_i64x2(t0, t1, 0x88);
  g.v[1] = _mm512_shuffle_i64x2(t0, t1, 0xDD);
  g.v[2] = _mm512_shuffle_i64x2(t2, t3, 0x88);
  g.v[3] = _mm512_shuffle_i64x2(t2, t3, 0xDD);
  return g;
}

// The first n of 64 pixels: group i holds pixels 16i..16i+15; `keep` masks
// the bytes of each pixel that are written.
inline void store_pixels(uint8_t* out, const pixel_groups& px, uint32_t n, uint64_t keep) {
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t count = n > 16 * i ? n - 16 * i : 0;
    if (count == 0) return;
    _mm512_mask_storeu_epi8(out + 64 * i, first_bytes(4 * (count < 16 ? count : 16)) & keep,
                            px.v[i]);
  }
}

// Blue, green, red of the first n of 64 pixels; the fourth byte of each
// pixel is never written.
inline void store_bgrx(uint8_t* out, __m512i b, __m512i g, __m512i r, uint32_t n) {
  store_pixels(out, interleave4(b, g, r, _mm512_setzero_si512()), n, 0x7777777777777777ull);
}

}  // namespace
}  // namespace tessera
