// SSE2/SSSE3/SSE4.1 twins of the color-conversion kernels: 16 pixels per
// step in 16-bit lanes, the table terms computed arithmetically, clamping by
// saturation. Identical bytes to dsp/color_decode.cpp.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/color_decode.h"
#include "dsp/x86/color_decode_x86.h"
#include "dsp/x86/ycc_pixel.h"
#include "dsp/x86/ycc_to_rgb_sse41.h"

namespace tessera {
namespace {

// Turns one row of planar 8-bit samples into interleaved pixels and hands the five row kernels to
// the caller through a function table. Each kernel runs a 16-column vector loop, then a scalar
// loop that carries on from the same col, so a width below 16 takes just the scalar path and a
// width of 0 writes nothing. The two color kernels widen bytes to 16-bit lanes, combine them with
// the chroma terms and narrow again. They read t in their scalar tails alone; the other kernels
// leave it unnamed to fit the shared signature.
void ycc_to_bgrx(const ycc_tables* t, const uint8_t* const* planes, uint8_t* out, uint32_t width) {
  const uint8_t* y = planes[0];
  const uint8_t* cb = planes[1];
  const uint8_t* cr = planes[2];
  const __m128i zero = _mm_setzero_si128();
  uint32_t col = 0;
  // Runs while 16 whole columns remain, so loads stay inside the row: width 35 gives steps at 0
  // and 16 and leaves 3 pixels to the tail.
  for (; col + 16 <= width; col += 16) {
    const __m128i yv = load16(y + col), cbv = load16(cb + col), crv = load16(cr + col);
    // Columns 0-7 go to the low half and 8-15 to the high half; the pack below takes them in that
    // order, which restores the column order.
    const __m128i y_lo = _mm_unpacklo_epi8(yv, zero), y_hi = _mm_unpackhi_epi8(yv, zero);
    const chroma_terms lo = terms_of(_mm_unpacklo_epi8(cbv, zero), _mm_unpacklo_epi8(crv, zero));
    const chroma_terms hi = terms_of(_mm_unpackhi_epi8(cbv, zero), _mm_unpackhi_epi8(crv, zero));
    // The sums are signed and may leave the byte range; the unsigned pack is the clamp, so 250 +
    // 20 = 270 becomes 255 and 5 - 20 = -15 becomes 0.
    const __m128i b = _mm_packus_epi16(_mm_add_epi16(y_lo, lo.blue), _mm_add_epi16(y_hi, hi.blue));
    const __m128i g =
        _mm_packus_epi16(_mm_add_epi16(y_lo, lo.green), _mm_add_epi16(y_hi, hi.green));
    const __m128i r = _mm_packus_epi16(_mm_add_epi16(y_lo, lo.red), _mm_add_epi16(y_hi, hi.red));
    store_bgrx(out + 4 * static_cast<size_t>(col), b, g, r);
  }
  for (; col < width; ++col)
    ycc_pixel(t, y[col], cb[col], cr[col], out + 4 * static_cast<size_t>(col));
}

// Uses 255 - (y + term) = (255 - y) - term, so luma is inverted once and the terms are subtracted.
// With y 200 and a red term of 30, 55 - 30 = 25, which is 255 - 230. With a term of 70 the result
// is -15, which packs to 0, the same as inverting a clamped 255.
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
    // The fourth plane is copied through without inversion, so it needs no widening.
    const __m128i kv = load16(k + col);
    const __m128i y_lo = _mm_sub_epi16(max, _mm_unpacklo_epi8(yv, zero));
    const __m128i y_hi = _mm_sub_epi16(max, _mm_unpackhi_epi8(yv, zero));
    const chroma_terms lo = terms_of(_mm_unpacklo_epi8(cbv, zero), _mm_unpacklo_epi8(crv, zero));
    const chroma_terms hi = terms_of(_mm_unpackhi_epi8(cbv, zero), _mm_unpackhi_epi8(crv, zero));
    const __m128i c = _mm_packus_epi16(_mm_sub_epi16(y_lo, lo.red), _mm_sub_epi16(y_hi, hi.red));
    const __m128i m =
        _mm_packus_epi16(_mm_sub_epi16(y_lo, lo.green), _mm_sub_epi16(y_hi, hi.green));
    const __m128i ye = _mm_packus_epi16(_mm_sub_epi16(y_lo, lo.blue), _mm_sub_epi16(y_hi, hi.blue));
    // Two rounds of unpacking: bytes pair up as c0 m0 c1 m1 and ye0 k0 ye1 k1, then the 16-bit
    // unpacks join the pairs into c0 m0 ye0 k0. The order of the four stores matters: they hold
    // pixels 0-3, 4-7, 8-11 and 12-15.
    const __m128i cm_lo = _mm_unpacklo_epi8(c, m), cm_hi = _mm_unpackhi_epi8(c, m);
    const __m128i yk_lo = _mm_unpacklo_epi8(ye, kv), yk_hi = _mm_unpackhi_epi8(ye, kv);
    __m128i* at = reinterpret_cast<__m128i*>(out + 4 * static_cast<size_t>(col));
    _mm_storeu_si128(at, _mm_unpacklo_epi16(cm_lo, yk_lo));
    _mm_storeu_si128(at + 1, _mm_unpackhi_epi16(cm_lo, yk_lo));
    _mm_storeu_si128(at + 2, _mm_unpacklo_epi16(cm_hi, yk_hi));
    _mm_storeu_si128(at + 3, _mm_unpackhi_epi16(cm_hi, yk_hi));
  }
  for (; col < width; ++col)
    ycck_pixel(t, y[col], cb[col], cr[col], k[col], out + 4 * static_cast<size_t>(col));
}

void gray_to_bgrx(const ycc_tables*, const uint8_t* const* planes, uint8_t* out, uint32_t width) {
  const uint8_t* y = planes[0];
  uint32_t col = 0;
  for (; col + 16 <= width; col += 16) {
    const __m128i v = load16(y + col);
    // One vector serves as blue, green and red, so no arithmetic or clamp is needed.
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
  // In the mask names the first digit is the output vector, the second the source plane. At each
  // byte position one of a vector's three masks holds an index and the other two hold -1, so the
  // ORs merge without mixing samples.
  const __m128i m01 = _mm_setr_epi8(-1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1);
  const __m128i m02 = _mm_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1);
  const __m128i m10 = _mm_setr_epi8(-1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10, -1);
  // Vector 1 starts at output byte 16: 16 % 3 = 1 and 16 / 3 = 5, hence sample 5 of plane 1 first.
  // Pixel 5 straddles the two vectors, its first byte being the last of vector 0.
  const __m128i m11 = _mm_setr_epi8(5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10);
  const __m128i m12 = _mm_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1);
  const __m128i m20 = _mm_setr_epi8(-1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1, -1);
  const __m128i m21 = _mm_setr_epi8(-1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1);
  const __m128i m22 = _mm_setr_epi8(10, -1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15);
  uint32_t col = 0;
  for (; col + 16 <= width; col += 16) {
    const __m128i a = load16(p0 + col), b = load16(p1 + col), c = load16(p2 + col);
    __m128i* at = reinterpret_cast<__m128i*>(out + 3 * static_cast<size_t>(col));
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
  // px is set once from the column where the vector loop stopped, then moves in step with col.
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
    const __m128i ab_lo = _mm_unpacklo_epi8(a, b), ab_hi = _mm_unpackhi_epi8(a, b);
    const __m128i cd_lo = _mm_unpacklo_epi8(c, d), cd_hi = _mm_unpackhi_epi8(c, d);
    __m128i* at = reinterpret_cast<__m128i*>(out + 4 * static_cast<size_t>(col));
    // Same two-stage unpack as in ycck_to_cmyk, but samples keep their values and plane order.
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

// Assigns five slots and touches no others. The kernels have internal linkage, so other files
// reach them through this table; the CPU must support SSE4.1 before they are called.
void init_color_decode_kernels_sse41(color_decode_kernels* table) {
  table->ycc_to_bgrx = ycc_to_bgrx;
  table->ycck_to_cmyk = ycck_to_cmyk;
  table->gray_to_bgrx = gray_to_bgrx;
  table->interleave_3 = interleave_3;
  table->interleave_4 = interleave_4;
}

}  // namespace tessera
