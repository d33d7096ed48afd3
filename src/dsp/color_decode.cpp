// Portable color-conversion kernels: the arithmetic of the color decoder by
// table lookups, exactly as the decoder defines it; the reference for the
// SIMD twins.
#include "dsp/color_decode.h"

#include "dsp/cpu.h"

namespace tessera {
namespace {

// y + term lies in -227..482; the range-limit table clamps it.
void ycc_to_bgrx(const ycc_tables* t, const uint8_t* const* planes, uint8_t* out, uint32_t width) {
  const uint8_t* y = planes[0];
  const uint8_t* cb = planes[1];
  const uint8_t* cr = planes[2];
  const uint8_t* limit = t->range_limit;
  for (uint32_t col = 0; col < width; ++col, out += 4) {
    const int32_t luma = y[col];
    out[0] = limit[luma + t->blue_from_cb[cb[col]]];
    // The two green terms are summed before the single shift, because the rounding half sits only
    // in green_from_cb.
    out[1] = limit[luma + ((t->green_from_cb[cb[col]] + t->green_from_cr[cr[col]]) >> 16)];
    out[2] = limit[luma + t->red_from_cr[cr[col]]];
  }
}

void ycck_to_cmyk(const ycc_tables* t, const uint8_t* const* planes, uint8_t* out, uint32_t width) {
  const uint8_t* y = planes[0];
  const uint8_t* cb = planes[1];
  const uint8_t* cr = planes[2];
  const uint8_t* k = planes[3];
  const uint8_t* limit = t->range_limit;
  for (uint32_t col = 0; col < width; ++col, out += 4) {
    const int32_t luma = y[col];
    out[0] = limit[255 - (luma + t->red_from_cr[cr[col]])];
    out[1] = limit[255 - (luma + ((t->green_from_cb[cb[col]] + t->green_from_cr[cr[col]]) >> 16))];
    // The inversion can reach the top of the clamping table: luma 0 with the lowest blue term,
    // -227, gives index 482, which clamps to 255.
    out[2] = limit[255 - (luma + t->blue_from_cb[cb[col]])];
    out[3] = k[col];
  }
}

void gray_to_bgrx(const ycc_tables*, const uint8_t* const* planes, uint8_t* out, uint32_t width) {
  const uint8_t* y = planes[0];
  for (uint32_t col = 0; col < width; ++col, out += 4) out[0] = out[1] = out[2] = y[col];
}

// The plane count is a template parameter because color_row_fn has no argument for it.
template <int kPlanes>
void interleave(const ycc_tables*, const uint8_t* const* planes, uint8_t* out, uint32_t width) {
  for (uint32_t col = 0; col < width; ++col)
    for (int c = 0; c < kPlanes; ++c) *out++ = planes[c][col];
}

}  // namespace

void fill_ycc_tables(int32_t* red_from_cr, int32_t* blue_from_cb, int32_t* green_from_cr,
                     int32_t* green_from_cb) {
  for (int32_t i = 0; i < 256; ++i) {
    // Chroma is centred on 128: there x is 0 and the terms leave luma unchanged, so the pixel is
    // gray.
    const int32_t x = i - 128;
    // Adding half before the shift, which rounds down, gives the nearest integer for negative
    // values too: Cr 0 gives -179 and Cr 255 gives 178.
    red_from_cr[i] = (91881 * x + 32768) >> 16;
    blue_from_cb[i] = (116130 * x + 32768) >> 16;
    green_from_cr[i] = -46802 * x;
    green_from_cb[i] = -22554 * x + 32768;
  }
}

void init_color_decode_kernels(color_decode_kernels* table, uint32_t cpu_flags) {
  // The portable entries go in first because the architecture's call replaces some of them; in the
  // other order they would overwrite its choices.
  table->ycc_to_bgrx = ycc_to_bgrx;
  table->ycck_to_cmyk = ycck_to_cmyk;
  table->gray_to_bgrx = gray_to_bgrx;
  table->interleave_3 = interleave<3>;
  table->interleave_4 = interleave<4>;
#if TESSERA_ARCH_KERNELS
  init_color_decode_kernels_arch(table, cpu_flags);
#else
  (void)cpu_flags;
#endif
}

}  // namespace tessera
