// AVX-512 twins of the YCbCr color conversions: 64 pixels per step, the
// same arithmetic as the AVX2 file in 512-bit lanes, the last step masked.
// Identical bytes to dsp/color_decode.cpp. (The plain gray and interleave
// rows are store-bound and no faster here than in AVX2, so that level keeps
// them.)
#include <cstddef>
#include <cstdint>

#include "dsp/color_decode.h"
#include "dsp/x86/avx512_intrinsics.h"
#include "dsp/x86/color_decode_x86.h"
#include "dsp/x86/ycc_to_rgb_avx512.h"

namespace tessera {
namespace {

// One step of a YCbCr conversion: y plus each term, saturated to bytes, in
// pixel order (the unpacks with zero keep lanes in step and the packs
// restore the order). kInvert gives 255 - (y + term), the CMYK form.
template <bool kInvert>
struct converted {
  __m512i blue, green, red;
  converted(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint32_t n) {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i yv = load64(y, n), cbv = load64(cb, n), crv = load64(cr, n);
    __m512i y_lo = _mm512_unpacklo_epi8(yv, zero), y_hi = _mm512_unpackhi_epi8(yv, zero);
    const chroma_terms lo =
        terms_of(_mm512_unpacklo_epi8(cbv, zero), _mm512_unpacklo_epi8(crv, zero));
    const chroma_terms hi =
        terms_of(_mm512_unpackhi_epi8(cbv, zero), _mm512_unpackhi_epi8(crv, zero));
    if (kInvert) {
      const __m512i max = _mm512_set1_epi16(255);
      y_lo = _mm512_sub_epi16(max, y_lo);
      y_hi = _mm512_sub_epi16(max, y_hi);
    }
    const auto plus = [&](__m512i a, __m512i b) {
      return kInvert ? _mm512_sub_epi16(a, b) : _mm512_add_epi16(a, b);
    };
    blue = _mm512_packus_epi16(plus(y_lo, lo.blue), plus(y_hi, hi.blue));
    green = _mm512_packus_epi16(plus(y_lo, lo.green), plus(y_hi, hi.green));
    red = _mm512_packus_epi16(plus(y_lo, lo.red), plus(y_hi, hi.red));
  }
};

inline uint32_t step_of(uint32_t width, uint32_t col) {
  return width - col < 64 ? width - col : 64;
}

void ycc_to_bgrx(const ycc_tables*, const uint8_t* const* planes, uint8_t* out, uint32_t width) {
  for (uint32_t col = 0; col < width; col += 64) {
    const uint32_t n = step_of(width, col);
    const converted<false> c(planes[0] + col, planes[1] + col, planes[2] + col, n);
    store_bgrx(out + 4 * static_cast<size_t>(col), c.blue, c.green, c.red, n);
  }
}

void ycck_to_cmyk(const ycc_tables*, const uint8_t* const* planes, uint8_t* out, uint32_t width) {
  for (uint32_t col = 0; col < width; col += 64) {
    const uint32_t n = step_of(width, col);
    const converted<true> c(planes[0] + col, planes[1] + col, planes[2] + col, n);
    store_pixels(out + 4 * static_cast<size_t>(col),
                 interleave4(c.red, c.green, c.blue, load64(planes[3] + col, n)), n, ~0ull);
  }
}

}  // namespace

void init_color_decode_kernels_avx512(color_decode_kernels* table) {
  table->ycc_to_bgrx = ycc_to_bgrx;
  table->ycck_to_cmyk = ycck_to_cmyk;
}

}  // namespace tessera
