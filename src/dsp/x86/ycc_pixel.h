// Leftover pixels of the YCbCr conversions by the tables, exactly as the
// portable kernels compute them, shared by the color and upsampling twins of
// every instruction set. Internal to each including file (anonymous
// namespace), so the SIMD files get copies of their own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/color_decode.h"

namespace tessera {
namespace {

// Blue, green, red of one pixel; the fourth byte is left as it is.
inline void ycc_pixel(const ycc_tables* t, int32_t y, int32_t cb, int32_t cr, uint8_t* out) {
  const uint8_t* limit = t->range_limit;
  out[0] = limit[y + t->blue_from_cb[cb]];
  out[1] = limit[y + ((t->green_from_cb[cb] + t->green_from_cr[cr]) >> 16)];
  out[2] = limit[y + t->red_from_cr[cr]];
}

// 255 - (y + term), clamped, then k: the RGB conversion inverted.
inline void ycck_pixel(const ycc_tables* t, int32_t y, int32_t cb, int32_t cr, uint8_t k,
                       uint8_t* out) {
  const uint8_t* limit = t->range_limit;
  out[0] = limit[255 - (y + t->red_from_cr[cr])];
  out[1] = limit[255 - (y + ((t->green_from_cb[cb] + t->green_from_cr[cr]) >> 16))];
  out[2] = limit[255 - (y + t->blue_from_cb[cb])];
  out[3] = k;
}

// The pixels of a merged row from `col` on (even), each chroma sample
// serving two pixels.
inline void merged_tail(const ycc_tables* t, const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                        uint8_t* out, uint32_t col, uint32_t width) {
  for (; col < width; ++col)
    ycc_pixel(t, y[col], cb[col / 2], cr[col / 2], out + 4 * static_cast<size_t>(col));
}

}  // namespace
}  // namespace tessera
