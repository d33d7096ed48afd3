// Portable color encoder kernels: the table-driven reference conversions.
#include "dsp/color_encode.h"

#include "dsp/cpu.h"

namespace tessera {
namespace {

// Splits one row of interleaved pixels into component planes, either through weighted color sums
// or by copying channels. fill_color_encode_tables has to fill the table before a weighted
// conversion runs: luma, blue_chroma and red_chroma only add three entries and shift, with
// rounding and offset already inside the entries. init_color_encode_kernels publishes the row
// functions, which keep no state between rows.
inline sample_t luma(const int32_t* t, int32_t r, int32_t g, int32_t b) {
  return static_cast<sample_t>((t[kYFromR + r] + t[kYFromG + g] + t[kYFromB + b]) >>
                               COLOR_FRAC_BITS);
}
inline sample_t blue_chroma(const int32_t* t, int32_t r, int32_t g, int32_t b) {
  return static_cast<sample_t>((t[kCbFromR + r] + t[kCbFromG + g] + t[kCbFromB + b]) >>
                               COLOR_FRAC_BITS);
}
inline sample_t red_chroma(const int32_t* t, int32_t r, int32_t g, int32_t b) {
  return static_cast<sample_t>((t[kCrFromR + r] + t[kCrFromG + g] + t[kCrFromB + b]) >>
                               COLOR_FRAC_BITS);
}

void bgrx_to_ycc(const int32_t* t, const sample_t* in, sample_t* const* out, uint32_t width) {
  sample_t* y = out[0];
  sample_t* cb = out[1];
  sample_t* cr = out[2];
  for (uint32_t x = 0; x < width; x++, in += 4) {
    const int32_t b = in[0], g = in[1], r = in[2];
    y[x] = luma(t, r, g, b);
    cb[x] = blue_chroma(t, r, g, b);
    cr[x] = red_chroma(t, r, g, b);
  }
}

void bgrx_to_gray(const int32_t* t, const sample_t* in, sample_t* const* out, uint32_t width) {
  sample_t* y = out[0];
  for (uint32_t x = 0; x < width; x++, in += 4) y[x] = luma(t, in[2], in[1], in[0]);
}

void cmyk_to_ycck(const int32_t* t, const sample_t* in, sample_t* const* out, uint32_t width) {
  sample_t* y = out[0];
  sample_t* cb = out[1];
  sample_t* cr = out[2];
  sample_t* k = out[3];
  for (uint32_t x = 0; x < width; x++, in += 4) {
    // C, M and Y are inverted to R, G and B so that the same weights apply; K passes through
    // untouched.
    const int32_t r = SAMPLE_MAX - in[0], g = SAMPLE_MAX - in[1], b = SAMPLE_MAX - in[2];
    y[x] = luma(t, r, g, b);
    cb[x] = blue_chroma(t, r, g, b);
    cr[x] = red_chroma(t, r, g, b);
    k[x] = in[3];
  }
}

void extract_channel(const sample_t* in, sample_t* out, uint32_t width, uint32_t channel,
                     uint32_t step) {
  in += channel;
  for (uint32_t x = 0; x < width; x++, in += step) out[x] = *in;
}

void deinterleave3(const int32_t*, const sample_t* in, sample_t* const* out, uint32_t width) {
  for (uint32_t c = 0; c < 3; c++) extract_channel(in, out[c], width, c, 3);
}

void deinterleave4(const int32_t*, const sample_t* in, sample_t* const* out, uint32_t width) {
  for (uint32_t c = 0; c < 4; c++) extract_channel(in, out[c], width, c, 4);
}

}  // namespace

void fill_color_encode_tables(int32_t* t) {
  for (int32_t i = 0; i < 256; i++) {
    // The Y weights add up to 65536, so r = g = b = v gives exactly v. Each set of chroma weights
    // adds up to 0, so such a pixel gets 128.
    t[kYFromR + i] = kYR * i;
    t[kYFromG + i] = kYG * i;
    t[kYFromB + i] = kYB * i + kYRounding;
    t[kCbFromR + i] = kCbR * i;
    t[kCbFromG + i] = kCbG * i;
    // For pure blue of 255 the sum is 8355840 + 8421375 = 16777215, which shifts to 255; one unit
    // more would give 256.
    t[kCbFromB + i] = kCbB * i + kChromaBias;
    // Cr from R has no line of its own: it shares the Cb from B entries, as both weights are
    // 32768, and these also bring the bias into the Cr sum.
    t[kCrFromG + i] = kCrG * i;
    t[kCrFromB + i] = kCrB * i;
  }
}

void init_color_encode_kernels(color_encode_kernels* table, uint32_t cpu_flags) {
  table->bgrx_to_ycc = bgrx_to_ycc;
  table->bgrx_to_gray = bgrx_to_gray;
  table->cmyk_to_ycck = cmyk_to_ycck;
  table->deinterleave3 = deinterleave3;
  table->deinterleave4 = deinterleave4;
  table->extract_channel = extract_channel;
#if TESSERA_ARCH_KERNELS
  init_color_encode_kernels_arch(table, cpu_flags);
#else
  (void)cpu_flags;
#endif
}

}  // namespace tessera
