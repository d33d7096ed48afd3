// AVX2 twins of the color-conversion kernels: 32 pixels per step, the same
// arithmetic as the SSE file in 256-bit lanes. Identical bytes to
// dsp/color_decode.cpp.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/color_decode.h"
#include "dsp/x86/color_decode_x86.h"
#include "dsp/x86/ycc_pixel.h"
#include "dsp/x86/ycc_to_rgb_avx2.h"

namespace tessera {
namespace {

// Turns separate 8-bit planes into rows of four-byte pixels, either by colour conversion or by
// plain interleaving. Each kernel handles blocks of 32 pixels while a full block remains, then
// finishes the row pixel by pixel from the same column, so the vector steps never start on a
// partial block. The YCbCr paths widen samples to 16 bits, combine luma with chroma terms, and let
// the saturating pack do the clamping. store_all writes 128 consecutive bytes without needing
// alignment, and serves the kernels that replace all four bytes of a pixel. The init function at
// the end installs the kernels in the caller's table.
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
  // A width of 70 runs blocks at columns 0 and 32 and leaves columns 64 to 69 to the scalar loop.
  for (; col + 32 <= width; col += 32) {
    const __m256i yv = load32(y + col), cbv = load32(cb + col), crv = load32(cr + col);
    // Unpacking with zero keeps lanes in step: lo holds pixels 0..7 and
    // 16..23, hi 8..15 and 24..31, and the packs restore the order.
    const __m256i y_lo = _mm256_unpacklo_epi8(yv, zero), y_hi = _mm256_unpackhi_epi8(yv, zero);
    // Chroma has to be unpacked exactly like luma, so that each term sits in the same lane as the
    // sample it is added to.
    const chroma_terms lo =
        terms_of(_mm256_unpacklo_epi8(cbv, zero), _mm256_unpacklo_epi8(crv, zero));
    const chroma_terms hi =
        terms_of(_mm256_unpackhi_epi8(cbv, zero), _mm256_unpackhi_epi8(crv, zero));
    // The 16-bit sums may fall below 0 or above 255; the unsigned saturating pack clamps them,
    // which a plain truncation to bytes would not.
    const __m256i b =
        _mm256_packus_epi16(_mm256_add_epi16(y_lo, lo.blue), _mm256_add_epi16(y_hi, hi.blue));
    const __m256i g =
        _mm256_packus_epi16(_mm256_add_epi16(y_lo, lo.green), _mm256_add_epi16(y_hi, hi.green));
    const __m256i r =
        _mm256_packus_epi16(_mm256_add_epi16(y_lo, lo.red), _mm256_add_epi16(y_hi, hi.red));
    store_bgrx(out + 4 * static_cast<size_t>(col), b, g, r);
  }
  for (; col < width; ++col)
    ycc_pixel(t, y[col], cb[col], cr[col], out + 4 * static_cast<size_t>(col));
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
    // Inverting luma first lets the terms be subtracted below, giving 255 - y - term. Saturating
    // that equals inverting the clamped RGB value: y = 200 with a term of 178 gives -123, hence 0,
    // just as 255 - 255 does.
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
    // K passes through unconverted as the fourth byte.
    store_all(out + 4 * static_cast<size_t>(col), interleave4(c, m, ye, load32(k + col)));
  }
  for (; col < width; ++col)
    ycck_pixel(t, y[col], cb[col], cr[col], k[col], out + 4 * static_cast<size_t>(col));
}

void gray_to_bgrx(const ycc_tables*, const uint8_t* const* planes, uint8_t* out, uint32_t width) {
  const uint8_t* y = planes[0];
  uint32_t col = 0;
  for (; col + 32 <= width; col += 32) {
    const __m256i v = load32(y + col);
    // Gray needs no widening or clamping, since the same luma bytes serve as blue, green and red.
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
  // The pixel pointer is derived from the column where the vector loop stopped, so a width
  // divisible by 32 skips this loop.
  for (uint8_t* px = out + 4 * static_cast<size_t>(col); col < width; ++col, px += 4) {
    px[0] = planes[0][col];
    px[1] = planes[1][col];
    px[2] = planes[2][col];
    px[3] = planes[3][col];
  }
}

}  // namespace

// Only these four slots are assigned; any other slot keeps what the table already held, so fill
// the table with a baseline first.
void init_color_decode_kernels_avx2(color_decode_kernels* table) {
  table->ycc_to_bgrx = ycc_to_bgrx;
  table->ycck_to_cmyk = ycck_to_cmyk;
  table->gray_to_bgrx = gray_to_bgrx;
  table->interleave_4 = interleave_4;
}

}  // namespace tessera
