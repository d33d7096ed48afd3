// The YCbCr-to-RGB arithmetic of the AVX2 twins, the SSE arithmetic in
// 256-bit lanes, shared by the color-conversion and merged-upsampling
// kernels. Internal to each including file (anonymous namespace), so no
// other file can end up with these copies.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace tessera {
namespace {

inline __m256i load32(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline void store32(uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// The chroma terms of sixteen samples (16-bit lanes holding 0..255), as in
// the SSE twins: constants above 32767 split into a multiple of 65536 and a
// 16-bit rest; (a x + 32768) >> 16 is the high word of a x plus the top bit
// of its low word.
struct chroma_terms {
  __m256i red, green, blue;
};

inline __m256i rounded_high(__m256i x, __m256i factor) {
  return _mm256_add_epi16(_mm256_mulhi_epi16(x, factor),
                          _mm256_srli_epi16(_mm256_mullo_epi16(x, factor), 15));
}

inline chroma_terms terms_of(__m256i cb, __m256i cr) {
  const __m256i center = _mm256_set1_epi16(128);
  const __m256i xb = _mm256_sub_epi16(cb, center);
  const __m256i xr = _mm256_sub_epi16(cr, center);
  chroma_terms t;
  // 91881 = 65536 + 26345; 116130 = 2 x 65536 - 14942.
  t.red = _mm256_add_epi16(xr, rounded_high(xr, _mm256_set1_epi16(26345)));
  t.blue = _mm256_add_epi16(_mm256_add_epi16(xb, xb), rounded_high(xb, _mm256_set1_epi16(-14942)));
  // -22554 xb - 46802 xr + 32768 with 46802 = 65536 - 18734.
  const __m256i green_factors = _mm256_set1_epi32(static_cast<int32_t>((18734u << 16) | 0xA7E6u));
  const __m256i half = _mm256_set1_epi32(32768);
  __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi16(xb, xr), green_factors);
  __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi16(xb, xr), green_factors);
  lo = _mm256_srai_epi32(_mm256_add_epi32(lo, half), 16);
  hi = _mm256_srai_epi32(_mm256_add_epi32(hi, half), 16);
  t.green = _mm256_sub_epi16(_mm256_packs_epi32(lo, hi), xr);
  return t;
}

// The four 32-byte groups of 32 interleaved pixels, in memory order, from
// byte vectors a, b, c, d (pixel bytes 0..3). The unpacks work inside
// 128-bit halves, so the halves are exchanged before storing.
struct pixel_groups {
  __m256i v[4];
};

inline pixel_groups interleave4(__m256i a, __m256i b, __m256i c, __m256i d) {
  const __m256i ab_lo = _mm256_unpacklo_epi8(a, b), ab_hi = _mm256_unpackhi_epi8(a, b);
  const __m256i cd_lo = _mm256_unpacklo_epi8(c, d), cd_hi = _mm256_unpackhi_epi8(c, d);
  // p0: pixels 0..3 | 16..19, p1: 4..7 | 20..23, p2: 8..11 | 24..27, p3: 12..15 | 28..31.
  const __m256i p0 = _mm256_unpacklo_epi16(ab_lo, cd_lo), p1 = _mm256_unpackhi_epi16(ab_lo, cd_lo);
  const __m256i p2 = _mm256_unpacklo_epi16(ab_hi, cd_hi), p3 = _mm256_unpackhi_epi16(ab_hi, cd_hi);
  pixel_groups g;
  g.v[0] = _mm256_permute2x128_si256(p0, p1, 0x20);
  g.v[1] = _mm256_permute2x128_si256(p2, p3, 0x20);
  g.v[2] = _mm256_permute2x128_si256(p0, p1, 0x31);
  g.v[3] = _mm256_permute2x128_si256(p2, p3, 0x31);
  return g;
}

// Thirty-two pixels: blue, green, red from the vectors; the fourth byte as
// the row held it (loaded and put back, never changed).
inline void store_bgrx(uint8_t* out, __m256i b, __m256i g, __m256i r) {
  const __m256i keep = _mm256_set1_epi32(static_cast<int32_t>(0xFF000000u));
  const pixel_groups px = interleave4(b, g, r, _mm256_setzero_si256());
  for (int i = 0; i < 4; ++i) {
    const __m256i old = load32(out + 32 * i);
    store32(out + 32 * i, _mm256_or_si256(px.v[i], _mm256_and_si256(old, keep)));
  }
}

}  // namespace
}  // namespace tessera
