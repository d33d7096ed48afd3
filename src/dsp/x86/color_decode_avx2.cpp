// AVX2 twins of the color-conversion kernels: 32 pixels per step, the same
// arithmetic as the SSE file in 256-bit lanes. Identical bytes to
// dsp/color_decode.cpp.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/color_decode.h"

namespace tessera {
namespace {

// The chroma terms of sixteen samples (16-bit lanes holding 0..255), as in
// the SSE file: constants above 32767 split into a multiple of 65536 and a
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

inline __m256i load32(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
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

// Blue, green, red from the vectors; the fourth byte as the row held it
// (loaded and put back, never changed).
inline void store_bgrx(uint8_t* out, __m256i b, __m256i g, __m256i r) {
  const __m256i keep = _mm256_set1_epi32(static_cast<int32_t>(0xFF000000u));
  const pixel_groups px = interleave4(b, g, r, _mm256_setzero_si256());
  for (int i = 0; i < 4; ++i) {
    __m256i* at = reinterpret_cast<__m256i*>(out + 32 * i);
    const __m256i old = _mm256_loadu_si256(at);
    _mm256_storeu_si256(at, _mm256_or_si256(px.v[i], _mm256_and_si256(old, keep)));
  }
}

inline void store_all(uint8_t* out, const pixel_groups& px) {
  for (int i = 0; i < 4; ++i)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * i), px.v[i]);
}

void ycc_to_bgrx(const ycc_tables* t, const uint8_t* const* planes, uint8_t* out, uint32_t width) {
  const uint8_t* y = planes[0];
  const uint8_t* cb = planes[1];
  const uint8_t* cr = planes[2];
  const __m256i zero = _mm256_setzero_si256();
  uint32_t col = 0;
  for (; col + 32 <= width; col += 32) {
    const __m256i yv = load32(y + col), cbv = load32(cb + col), crv = load32(cr + col);
    // Unpacking with zero keeps lanes in step: lo holds pixels 0..7 and
    // 16..23, hi 8..15 and 24..31, and the packs restore the order.
    const __m256i y_lo = _mm256_unpacklo_epi8(yv, zero), y_hi = _mm256_unpackhi_epi8(yv, zero);
    const chroma_terms lo =
        terms_of(_mm256_unpacklo_epi8(cbv, zero), _mm256_unpacklo_epi8(crv, zero));
    const chroma_terms hi =
        terms_of(_mm256_unpackhi_epi8(cbv, zero), _mm256_unpackhi_epi8(crv, zero));
    const __m256i b =
        _mm256_packus_epi16(_mm256_add_epi16(y_lo, lo.blue), _mm256_add_epi16(y_hi, hi.blue));
    const __m256i g =
        _mm256_packus_epi16(_mm256_add_epi16(y_lo, lo.green), _mm256_add_epi16(y_hi, hi.green));
    const __m256i r =
        _mm256_packus_epi16(_mm256_add_epi16(y_lo, lo.red), _mm256_add_epi16(y_hi, hi.red));
    store_bgrx(out + 4 * static_cast<size_t>(col), b, g, r);
  }
  const uint8_t* limit = t->range_limit;
  for (; col < width; ++col) {
    uint8_t* px = out + 4 * static_cast<size_t>(col);
    const int32_t luma = y[col];
    px[0] = limit[luma + t->blue_from_cb[cb[col]]];
    px[1] = limit[luma + ((t->green_from_cb[cb[col]] + t->green_from_cr[cr[col]]) >> 16)];
    px[2] = limit[luma + t->red_from_cr[cr[col]]];
  }
}

void ycck_to_cmyk(const ycc_tables* t, const uint8_t* const* planes, uint8_t* out, uint32_t width) {
  const uint8_t* y = planes[0];
  const uint8_t* cb = planes[1];
  const uint8_t* cr = planes[2];
  const uint8_t* k = planes[3];
  const __m256i zero = _mm256_setzero_si256();
  const __m256i max = _mm256_set1_epi16(255);
  uint32_t col = 0;
  for (; col + 32 <= width; col += 32) {
    const __m256i yv = load32(y + col), cbv = load32(cb + col), crv = load32(cr + col);
    const __m256i y_lo = _mm256_sub_epi16(max, _mm256_unpacklo_epi8(yv, zero));
    const __m256i y_hi = _mm256_sub_epi16(max, _mm256_unpackhi_epi8(yv, zero));
    const chroma_terms lo =
        terms_of(_mm256_unpacklo_epi8(cbv, zero), _mm256_unpacklo_epi8(crv, zero));
    const chroma_terms hi =
        terms_of(_mm256_unpackhi_epi8(cbv, zero), _mm256_unpackhi_epi8(crv, zero));
    const __m256i c =
        _mm256_packus_epi16(_mm256_sub_epi16(y_lo, lo.red), _mm256_sub_epi16(y_hi, hi.red));
    const __m256i m =
        _mm256_packus_epi16(_mm256_sub_epi16(y_lo, lo.green), _mm256_sub_epi16(y_hi, hi.green));
    const __m256i ye =
        _mm256_packus_epi16(_mm256_sub_epi16(y_lo, lo.blue), _mm256_sub_epi16(y_hi, hi.blue));
    store_all(out + 4 * static_cast<size_t>(col), interleave4(c, m, ye, load32(k + col)));
  }
  const uint8_t* limit = t->range_limit;
  for (; col < width; ++col) {
    uint8_t* px = out + 4 * static_cast<size_t>(col);
    const int32_t luma = y[col];
    px[0] = limit[255 - (luma + t->red_from_cr[cr[col]])];
    px[1] = limit[255 - (luma + ((t->green_from_cb[cb[col]] + t->green_from_cr[cr[col]]) >> 16))];
    px[2] = limit[255 - (luma + t->blue_from_cb[cb[col]])];
    px[3] = k[col];
  }
}

void gray_to_bgrx(const ycc_tables*, const uint8_t* const* planes, uint8_t* out, uint32_t width) {
  const uint8_t* y = planes[0];
  uint32_t col = 0;
  for (; col + 32 <= width; col += 32) {
    const __m256i v = load32(y + col);
    store_bgrx(out + 4 * static_cast<size_t>(col), v, v, v);
  }
  for (; col < width; ++col) {
    uint8_t* px = out + 4 * static_cast<size_t>(col);
    px[0] = px[1] = px[2] = y[col];
  }
}

void interleave_4(const ycc_tables*, const uint8_t* const* planes, uint8_t* out, uint32_t width) {
  uint32_t col = 0;
  for (; col + 32 <= width; col += 32)
    store_all(out + 4 * static_cast<size_t>(col),
              interleave4(load32(planes[0] + col), load32(planes[1] + col), load32(planes[2] + col),
                          load32(planes[3] + col)));
  for (uint8_t* px = out + 4 * static_cast<size_t>(col); col < width; ++col, px += 4) {
    px[0] = planes[0][col];
    px[1] = planes[1][col];
    px[2] = planes[2][col];
    px[3] = planes[3][col];
  }
}

}  // namespace

void init_color_kernels_avx2(color_kernels* table) {
  table->ycc_to_bgrx = ycc_to_bgrx;
  table->ycck_to_cmyk = ycck_to_cmyk;
  table->gray_to_bgrx = gray_to_bgrx;
  table->interleave_4 = interleave_4;
}

}  // namespace tessera
