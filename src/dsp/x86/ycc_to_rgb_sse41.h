// The YCbCr-to-RGB arithmetic of the SSE twins in 16-bit lanes, shared by
// the color-conversion and merged-upsampling kernels. Internal to each
// including file (anonymous namespace), so no other file can end up with
// these copies.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace tessera {
namespace {

inline __m128i load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// The chroma terms of eight samples (16-bit lanes holding 0..255). The
// table entries are (c x + 32768) >> 16 with x = sample - 128; constants
// above 32767 are split into a multiple of 65536 (a whole multiple of x) and
// a 16-bit rest. (a x + 32768) >> 16 is the high word of a x plus the top bit
// of its low word.
struct chroma_terms {
  __m128i red, green, blue;
};

inline __m128i rounded_high(__m128i x, __m128i factor) {
  return _mm_add_epi16(_mm_mulhi_epi16(x, factor), _mm_srli_epi16(_mm_mullo_epi16(x, factor), 15));
}

inline chroma_terms terms_of(__m128i cb, __m128i cr) {
  const __m128i center = _mm_set1_epi16(128);
  const __m128i xb = _mm_sub_epi16(cb, center);
  const __m128i xr = _mm_sub_epi16(cr, center);
  chroma_terms t;
  // 91881 = 65536 + 26345.
  t.red = _mm_add_epi16(xr, rounded_high(xr, _mm_set1_epi16(26345)));
  // 116130 = 2 x 65536 - 14942.
  t.blue = _mm_add_epi16(_mm_add_epi16(xb, xb), rounded_high(xb, _mm_set1_epi16(-14942)));
  // -22554 xb - 46802 xr + 32768, with 46802 = 65536 - 18734: pairs (xb, xr)
  // times (-22554, 18734) in 32 bits, then -xr.
  const __m128i green_factors = _mm_set1_epi32(static_cast<int32_t>((18734u << 16) | 0xA7E6u));
  const __m128i half = _mm_set1_epi32(32768);
  __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(xb, xr), green_factors);
  __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi16(xb, xr), green_factors);
  lo = _mm_srai_epi32(_mm_add_epi32(lo, half), 16);
  hi = _mm_srai_epi32(_mm_add_epi32(hi, half), 16);
  t.green = _mm_sub_epi16(_mm_packs_epi32(lo, hi), xr);
  return t;
}

// Sixteen pixels, four per 16 bytes: blue, green, red from the vectors, the
// fourth byte as the row held it (loaded and put back, never changed).
inline void store_bgrx(uint8_t* out, __m128i b, __m128i g, __m128i r) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i keep = _mm_set1_epi32(static_cast<int32_t>(0xFF000000u));
  const __m128i bg_lo = _mm_unpacklo_epi8(b, g);
  const __m128i bg_hi = _mm_unpackhi_epi8(b, g);
  const __m128i r_lo = _mm_unpacklo_epi8(r, zero);
  const __m128i r_hi = _mm_unpackhi_epi8(r, zero);
  const __m128i px[4] = {_mm_unpacklo_epi16(bg_lo, r_lo), _mm_unpackhi_epi16(bg_lo, r_lo),
                         _mm_unpacklo_epi16(bg_hi, r_hi), _mm_unpackhi_epi16(bg_hi, r_hi)};
  for (int i = 0; i < 4; ++i) {
    const __m128i old = load16(out + 16 * i);
    store16(out + 16 * i, _mm_or_si128(px[i], _mm_and_si128(old, keep)));
  }
}

}  // namespace
}  // namespace tessera
