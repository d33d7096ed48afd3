// SSE2/SSSE3/SSE4.1 twins of the color-conversion kernels: 16 pixels per
// step in 16-bit lanes, the table terms computed arithmetically, clamping by
// saturation. Identical bytes to dsp/color_decode.cpp.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/color_decode.h"

namespace tessera {
namespace {

// The chroma terms of eight samples (16-bit lanes holding 0..255). The
// table entries are (c x + 32768) >> 16 with x = sample - 128; constants
// above 32767 are split into a multiple of 65536 (a whole multiple of x) and
// a 16-bit rest. (a x + 32768) >> 16 is the high word of a x plus the top bit
// of its low word.
struct chroma_terms {
  // Signed 16-bit offsets to add to luma. Red runs from -179 to 178 and blue from -227 to 225, so
  // adding a luma value of 0..255 cannot overflow a lane.
  __m128i red, green, blue;
};

// The shift by 15 must be logical so that the top bit becomes 0 or 1, not -1. For x = 2 and factor
// 26345 the product is 52690: the high word is 0, the top bit of the low word is 1, and the result
// is 1, as (52690 + 32768) >> 16 gives.
inline __m128i rounded_high(__m128i x, __m128i factor) {
  return _mm_add_epi16(_mm_mulhi_epi16(x, factor), _mm_srli_epi16(_mm_mullo_epi16(x, factor), 15));
}

inline chroma_terms terms_of(__m128i cb, __m128i cr) {
  const __m128i center = _mm_set1_epi16(128);
  // Subtracting the centre yields signed values in -128..127, which the signed multiplies below
  // rely on.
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
  // Interleaving xb with xr puts each sample's pair in one 32-bit lane, so the multiply-add yields
  // -22554 xb + 18734 xr without losing the low bits.
  __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(xb, xr), green_factors);
  __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi16(xb, xr), green_factors);
  // Rounding happens once, after both products are summed. Rounding each product separately could
  // differ by one from the scalar path, which also adds its two green entries before shifting.
  lo = _mm_srai_epi32(_mm_add_epi32(lo, half), 16);
  hi = _mm_srai_epi32(_mm_add_epi32(hi, half), 16);
  // The pack puts the eight results back in sample order, and subtracting xr supplies the
  // remaining -65536 xr. For xb = 10 and xr = 20 the lanes hold (149140 + 32768) >> 16 = 2, and 2
  // - 20 = -18 matches the direct formula.
  t.green = _mm_sub_epi16(_mm_packs_epi32(lo, hi), xr);
  return t;
}

// Four pixels per 16 bytes: blue, green, red from the vectors, the fourth
// byte as the row held it (loaded and put back, never changed).
inline void store_bgrx(uint8_t* out, __m128i b, __m128i g, __m128i r) {
  const __m128i zero = _mm_setzero_si128();
  // On little-endian x86 the top byte of each 32-bit lane is the pixel's fourth byte in memory.
  const __m128i keep = _mm_set1_epi32(static_cast<int32_t>(0xFF000000u));
  const __m128i bg_lo = _mm_unpacklo_epi8(b, g);
  const __m128i bg_hi = _mm_unpackhi_epi8(b, g);
  // Pairing red with zero leaves the fourth byte of each new pixel empty, so the old byte can be
  // merged in with a plain OR.
  const __m128i r_lo = _mm_unpacklo_epi8(r, zero);
  const __m128i r_hi = _mm_unpackhi_epi8(r, zero);
  const __m128i px[4] = {_mm_unpacklo_epi16(bg_lo, r_lo), _mm_unpackhi_epi16(bg_lo, r_lo),
                         _mm_unpacklo_epi16(bg_hi, r_hi), _mm_unpackhi_epi16(bg_hi, r_hi)};
  for (int i = 0; i < 4; ++i) {
    __m128i* at = reinterpret_cast<__m128i*>(out + 16 * i);
    // The destination is read before it is written, so all 64 bytes must be readable. The fourth
    // bytes are stored again with the values just read, so a concurrent change to them would be
    // lost.
    const __m128i old = _mm_loadu_si128(at);
    _mm_storeu_si128(at, _mm_or_si128(px[i], _mm_and_si128(old, keep)));
  }
}

inline __m128i load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Leftover pixels by the tables, as the portable kernel does.
inline void ycc_pixel(const ycc_tables* t, int32_t y, int32_t cb, int32_t cr, uint8_t* out) {
  // The table is indexed with unclamped sums, so range_limit has to point far enough into its
  // storage to accept negative indices as well as ones above 255.
  const uint8_t* limit = t->range_limit;
  out[0] = limit[y + t->blue_from_cb[cb]];
  // The two green entries are added at full precision and shifted together, which keeps the
  // rounding equal to that of the vector path.
  out[1] = limit[y + ((t->green_from_cb[cb] + t->green_from_cr[cr]) >> 16)];
  out[2] = limit[y + t->red_from_cr[cr]];
}

void ycc_to_bgrx(const ycc_tables* t, const uint8_t* const* planes, uint8_t* out, uint32_t width) {
  const uint8_t* y = planes[0];
  const uint8_t* cb = planes[1];
  const uint8_t* cr = planes[2];
  const __m128i zero = _mm_setzero_si128();
  uint32_t col = 0;
  for (; col + 16 <= width; col += 16) {
    const __m128i yv = load16(y + col), cbv = load16(cb + col), crv = load16(cr + col);
    // The low half holds pixels 0..7 and the high half 8..15; packing low before high later
    // restores the row order.
    const __m128i y_lo = _mm_unpacklo_epi8(yv, zero), y_hi = _mm_unpackhi_epi8(yv, zero);
    const chroma_terms lo = terms_of(_mm_unpacklo_epi8(cbv, zero), _mm_unpacklo_epi8(crv, zero));
    const chroma_terms hi = terms_of(_mm_unpackhi_epi8(cbv, zero), _mm_unpackhi_epi8(crv, zero));
    // Saturation takes the place of the range_limit lookup: luma 255 with Cr 255 gives a red sum
    // of 255 + 178 = 433, stored as 255.
    const __m128i b = _mm_packus_epi16(_mm_add_epi16(y_lo, lo.blue), _mm_add_epi16(y_hi, hi.blue));
    const __m128i g =
        _mm_packus_epi16(_mm_add_epi16(y_lo, lo.green), _mm_add_epi16(y_hi, hi.green));
    const __m128i r = _mm_packus_epi16(_mm_add_epi16(y_lo, lo.red), _mm_add_epi16(y_hi, hi.red));
    store_bgrx(out + 4 * static_cast<size_t>(col), b, g, r);
  }
  // Fewer than 16 pixels remain here, and a full vector step would read and write beyond the row.
  for (; col < width; ++col)
    ycc_pixel(t, y[col], cb[col], cr[col], out + 4 * static_cast<size_t>(col));
}

// 255 - (y + term), clamped: the RGB conversion inverted.
void ycck_to_cmyk(const ycc_tables* t, const uint8_t* const* planes, uint8_t* out, uint32_t width) {
  const uint8_t* y = planes[0];
  const uint8_t* cb = planes[1];
  const uint8_t* cr = planes[2];
  const uint8_t* k = planes[3];
  const __m128i zero = _mm_setzero_si128();
  const __m128i max = _mm_set1_epi16(255);
  uint32_t col = 0;
  for (; col + 16 <= width; col += 16) {
    const __m128i yv = load16(y + col), cbv = load16(cb + col), crv = load16(cr + col);
    const __m128i kv = load16(k + col);
    // Luma is inverted before the chroma terms are subtracted, so one saturating pack performs
    // both the clamp and the inversion.
    const __m128i y_lo = _mm_sub_epi16(max, _mm_unpacklo_epi8(yv, zero));
    const __m128i y_hi = _mm_sub_epi16(max, _mm_unpackhi_epi8(yv, zero));
    const chroma_terms lo = terms_of(_mm_unpacklo_epi8(cbv, zero), _mm_unpacklo_epi8(crv, zero));
    const chroma_terms hi = terms_of(_mm_unpackhi_epi8(cbv, zero), _mm_unpackhi_epi8(crv, zero));
    const __m128i c = _mm_packus_epi16(_mm_sub_epi16(y_lo, lo.red), _mm_sub_epi16(y_hi, hi.red));
    const __m128i m =
        _mm_packus_epi16(_mm_sub_epi16(y_lo, lo.green), _mm_sub_epi16(y_hi, hi.green));
    const __m128i ye = _mm_packus_epi16(_mm_sub_epi16(y_lo, lo.blue), _mm_sub_epi16(y_hi, hi.blue));
    // Two rounds of interleaving build the pixels: bytes first into C,M and Y,K pairs, then those
    // pairs into four-byte groups.
    const __m128i cm_lo = _mm_unpacklo_epi8(c, m), cm_hi = _mm_unpackhi_epi8(c, m);
    const __m128i yk_lo = _mm_unpacklo_epi8(ye, kv), yk_hi = _mm_unpackhi_epi8(ye, kv);
    __m128i* at = reinterpret_cast<__m128i*>(out + 4 * static_cast<size_t>(col));
    // All four bytes carry data here, so the old output is not read back as store_bgrx does.
    _mm_storeu_si128(at, _mm_unpacklo_epi16(cm_lo, yk_lo));
    _mm_storeu_si128(at + 1, _mm_unpackhi_epi16(cm_lo, yk_lo));
    _mm_storeu_si128(at + 2, _mm_unpacklo_epi16(cm_hi, yk_hi));
    _mm_storeu_si128(at + 3, _mm_unpackhi_epi16(cm_hi, yk_hi));
  }
  const uint8_t* limit = t->range_limit;
  for (; col < width; ++col) {
    uint8_t* px = out + 4 * static_cast<size_t>(col);
    const int32_t luma = y[col];
    // The inversion is applied to the index rather than the result, so the table clamps 255 minus
    // the sum. A sum of 300 looks up -45, which must yield 0 to match the saturating pack.
    px[0] = limit[255 - (luma + t->red_from_cr[cr[col]])];
    px[1] = limit[255 - (luma + ((t->green_from_cb[cb[col]] + t->green_from_cr[cr[col]]) >> 16))];
    px[2] = limit[255 - (luma + t->blue_from_cb[cb[col]])];
    px[3] = k[col];
  }
}

void gray_to_bgrx(const ycc_tables*, const uint8_t* const* planes, uint8_t* out, uint32_t width) {
  const uint8_t* y = planes[0];
  uint32_t col = 0;
  for (; col + 16 <= width; col += 16) {
    const __m128i v = load16(y + col);
    // Passing one vector for all three colours still goes through the masked store, so the fourth
    // byte survives; the scalar loop below simply skips it.
    store_bgrx(out + 4 * static_cast<size_t>(col), v, v, v);
  }
  for (; col < width; ++col) {
    uint8_t* px = out + 4 * static_cast<size_t>(col);
    px[0] = px[1] = px[2] = y[col];
  }
}

// Three planes to 48 bytes per 16 pixels: each output vector gathers its
// bytes from the three inputs with one shuffle each (-1 lanes give zero).
void interleave_3(const ycc_tables*, const uint8_t* const* planes, uint8_t* out, uint32_t width) {
  const uint8_t* p0 = planes[0];
  const uint8_t* p1 = planes[1];
  const uint8_t* p2 = planes[2];
  // Output byte j of vector v comes from plane (16 v + j) % 3, sample (16 v + j) / 3.
  const __m128i m00 = _mm_setr_epi8(0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1, 5);
  // In these names the first digit is the output vector and the second the source plane. Byte 0 of
  // vector 1 is output byte 16: 16 % 3 selects plane 1 and 16 / 3 selects sample 5, which is the
  // first entry of m11.
  const __m128i m01 = _mm_setr_epi8(-1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1);
  const __m128i m02 = _mm_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1);
  const __m128i m10 = _mm_setr_epi8(-1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10, -1);
  const __m128i m11 = _mm_setr_epi8(5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10);
  const __m128i m12 = _mm_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1);
  const __m128i m20 = _mm_setr_epi8(-1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1, -1);
  const __m128i m21 = _mm_setr_epi8(-1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1);
  const __m128i m22 = _mm_setr_epi8(10, -1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15);
  uint32_t col = 0;
  for (; col + 16 <= width; col += 16) {
    const __m128i a = load16(p0 + col), b = load16(p1 + col), c = load16(p2 + col);
    __m128i* at = reinterpret_cast<__m128i*>(out + 3 * static_cast<size_t>(col));
    // For every output byte exactly one of the three masks holds an index and the other two give
    // zero, so the ORs merge the planes without disturbing each other.
    _mm_storeu_si128(at,
                     _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, m00), _mm_shuffle_epi8(b, m01)),
                                  _mm_shuffle_epi8(c, m02)));
    _mm_storeu_si128(at + 1,
                     _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, m10), _mm_shuffle_epi8(b, m11)),
                                  _mm_shuffle_epi8(c, m12)));
    _mm_storeu_si128(at + 2,
                     _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, m20), _mm_shuffle_epi8(b, m21)),
                                  _mm_shuffle_epi8(c, m22)));
  }
  // The vector steps write exactly 48 bytes per 16 pixels, so this loop resumes at the next
  // unwritten byte.
  for (uint8_t* px = out + 3 * static_cast<size_t>(col); col < width; ++col, px += 3) {
    px[0] = p0[col];
    px[1] = p1[col];
    px[2] = p2[col];
  }
}

void interleave_4(const ycc_tables*, const uint8_t* const* planes, uint8_t* out, uint32_t width) {
  const uint8_t* p0 = planes[0];
  const uint8_t* p1 = planes[1];
  const uint8_t* p2 = planes[2];
  const uint8_t* p3 = planes[3];
  uint32_t col = 0;
  for (; col + 16 <= width; col += 16) {
    const __m128i a = load16(p0 + col), b = load16(p1 + col);
    const __m128i c = load16(p2 + col), d = load16(p3 + col);
    // Bytes are paired within a,b and c,d first; the 16-bit unpacks below then join the pairs into
    // a,b,c,d groups in pixel order.
    const __m128i ab_lo = _mm_unpacklo_epi8(a, b), ab_hi = _mm_unpackhi_epi8(a, b);
    const __m128i cd_lo = _mm_unpacklo_epi8(c, d), cd_hi = _mm_unpackhi_epi8(c, d);
    __m128i* at = reinterpret_cast<__m128i*>(out + 4 * static_cast<size_t>(col));
    _mm_storeu_si128(at, _mm_unpacklo_epi16(ab_lo, cd_lo));
    _mm_storeu_si128(at + 1, _mm_unpackhi_epi16(ab_lo, cd_lo));
    _mm_storeu_si128(at + 2, _mm_unpacklo_epi16(ab_hi, cd_hi));
    _mm_storeu_si128(at + 3, _mm_unpackhi_epi16(ab_hi, cd_hi));
  }
  for (uint8_t* px = out + 4 * static_cast<size_t>(col); col < width; ++col, px += 4) {
    px[0] = p0[col];
    px[1] = p1[col];
    px[2] = p2[col];
    px[3] = p3[col];
  }
}

}  // namespace

// The table receives function pointers without any CPU check here. interleave_3 uses the SSSE3
// byte shuffle, so the caller must install this set only where that extension is available.
void init_color_kernels_sse2(color_kernels* table) {
  table->ycc_to_bgrx = ycc_to_bgrx;
  table->ycck_to_cmyk = ycck_to_cmyk;
  table->gray_to_bgrx = gray_to_bgrx;
  table->interleave_3 = interleave_3;
  table->interleave_4 = interleave_4;
}

}  // namespace tessera
