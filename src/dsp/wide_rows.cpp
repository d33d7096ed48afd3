// Portable row kernels of the 16-bit sample pipeline.
#include "dsp/wide_rows.h"

#include <cstddef>

#include "dsp/cpu.h"
#include "dsp/wide_rows_steps.h"

namespace tessera {
namespace {

// Fills output rows from input rows of 16-bit samples held in int32 arithmetic: upsampling by two,
// colour conversion in both directions, and gathering or picking apart interleaved channels. The
// triangle filters and YCC-to-RGB delegate to the shared step functions, while the encoder's
// conversions all go through rgb_ycc. The kernels keep no state and allocate nothing, so callers
// supply buffers of the right size. They are reached through the two tables that the init
// functions at the end fill.
void fancy_h2v1(const uint16_t* __restrict in, uint16_t* __restrict out, uint32_t w) {
  if (w == 1) return fancy_h2v1_single(in, out);
  fancy_h2v1_ends(in, out, w);
  fancy_h2v1_span(in, out, 1, w - 1);
}

void fancy_h2v2(const uint16_t* __restrict near, const uint16_t* __restrict far,
                uint16_t* __restrict out, uint32_t w) {
  // A single column needs its own path because the end and span steps read a neighbouring column.
  // With w = 2 the ends produce all four outputs and the span [1, 1) is empty.
  if (w == 1) return fancy_h2v2_single(near, far, out);
  fancy_h2v2_ends(near, far, out, w);
  fancy_h2v2_span(near, far, out, 1, w - 1);
}

void replicate_h2(const uint16_t* in, uint16_t* out, uint32_t out_width) {
  // An odd out_width still writes a whole last pair: 5 reads three inputs and writes six samples,
  // so the output needs room for the rounded-up count.
  for (uint32_t col = 0; col < out_width; col += 2, ++in) out[col] = out[col + 1] = *in;
}

void ycc_to_rgb(const uint16_t* const* planes, uint16_t* out, uint32_t width, int32_t max) {
  ycc_rgb_span(planes, out, 0, width, max);
}

void ycck_to_cmyk(const uint16_t* const* planes, uint16_t* out, uint32_t width, int32_t max) {
  const uint16_t *y = planes[0], *cb = planes[1], *cr = planes[2], *k = planes[3];
  const int32_t centre = (max + 1) / 2;
  for (uint32_t x = 0; x < width; ++x, out += 4) {
    const rgb_value v = ycc_rgb(y[x], cb[x], cr[x], centre, max);
    // ycc_rgb has already clamped each value to 0..max, so the subtraction can't go negative
    // before the narrowing cast.
    out[0] = static_cast<uint16_t>(max - v.r);
    out[1] = static_cast<uint16_t>(max - v.g);
    out[2] = static_cast<uint16_t>(max - v.b);
    out[3] = k[x];
  }
}

void interleave(const uint16_t* const* planes, uint16_t* out, uint32_t width, int32_t count) {
  if (count == 0) {
    const uint16_t* in = planes[0];
    for (uint32_t x = 0; x < width; ++x, out += 3) out[0] = out[1] = out[2] = in[x];
    return;
  }
  if (count == 1) {
    const uint16_t* in = planes[0];
    for (uint32_t x = 0; x < width; ++x) out[x] = in[x];
    return;
  }
  for (int32_t c = 0; c < count; ++c) {
    const uint16_t* in = planes[c];
    // Each plane is written in its own pass, starting at its channel offset and stepping over the
    // other channels.
    uint16_t* o = out + c;
    for (uint32_t x = 0; x < width; ++x, o += count) *o = in[x];
  }
}

// The 8-bit encoder's constants (16 fraction bits): Y = 0.299 R + 0.587 G +
// 0.114 B, Cb = -0.16874 R - 0.33126 G + 0.5 B + centre, Cr = 0.5 R -
// 0.41869 G - 0.08131 B + centre; the chroma terms round with one half
// less one.
struct ycc_value {
  uint16_t y, cb, cr;
};
inline ycc_value rgb_ycc(int32_t r, int32_t g, int32_t b, int32_t centre) {
  // The bias 32767 keeps full-scale chroma in range. With max 4095 and pure blue, 32768 * 4095 +
  // (2048 << 16) + 32767 shifts down to 4095; one more would give 4096.
  const int32_t offset = (centre << 16) + 32767;
  return {static_cast<uint16_t>((19595 * r + 38470 * g + 7471 * b + 32768) >> 16),
          static_cast<uint16_t>((-11059 * r - 21709 * g + 32768 * b + offset) >> 16),
          static_cast<uint16_t>((32768 * r - 27439 * g - 5329 * b + offset) >> 16)};
}

void rgb_to_ycc(const uint16_t* in, uint16_t* const* out, uint32_t width, int32_t max) {
  const int32_t centre = (max + 1) / 2;
  for (uint32_t x = 0; x < width; ++x, in += 3) {
    const ycc_value v = rgb_ycc(in[0], in[1], in[2], centre);
    out[0][x] = v.y;
    out[1][x] = v.cb;
    out[2][x] = v.cr;
  }
}

void rgb_to_gray(const uint16_t* in, uint16_t* const* out, uint32_t width, int32_t max) {
  const int32_t centre = (max + 1) / 2;
  for (uint32_t x = 0; x < width; ++x, in += 3) out[0][x] = rgb_ycc(in[0], in[1], in[2], centre).y;
}

void cmyk_to_ycck(const uint16_t* in, uint16_t* const* out, uint32_t width, int32_t max) {
  const int32_t centre = (max + 1) / 2;
  for (uint32_t x = 0; x < width; ++x, in += 4) {
    // Inputs must not exceed max, or the inverted values turn negative.
    const ycc_value v = rgb_ycc(max - in[0], max - in[1], max - in[2], centre);
    out[0][x] = v.y;
    out[1][x] = v.cb;
    out[2][x] = v.cr;
    out[3][x] = in[3];
  }
}

void extract(const uint16_t* in, uint16_t* out, uint32_t width, uint32_t channel, uint32_t step) {
  in += channel;
  for (uint32_t x = 0; x < width; x++, in += step) out[x] = *in;
}

void box(const uint16_t* const* in, uint16_t* out, uint32_t cols, int32_t h, int32_t v) {
  const int32_t n = h * v;
  for (uint32_t j = 0; j < cols; j++) {
    int32_t sum = 0;
    for (int32_t r = 0; r < v; r++) {
      const uint16_t* row = in[r] + size_t{j} * static_cast<uint32_t>(h);
      for (int32_t k = 0; k < h; k++) sum += row[k];
    }
    // Only 2 x 1 and 2 x 2 boxes alternate their bias by column: a 2 x 2 sum of 10 gives 2 at even
    // j and 3 at odd j. A 1 x 2 box also has n = 2 but takes the last branch, where halves round
    // up.
    if (n == 2 && v == 1)
      out[j] = static_cast<uint16_t>((sum + static_cast<int32_t>(j & 1)) >> 1);
    else if (n == 4 && h == 2)
      out[j] = static_cast<uint16_t>((sum + 1 + static_cast<int32_t>(j & 1)) >> 2);
    else
      out[j] = static_cast<uint16_t>((sum + n / 2) / n);
  }
}

}  // namespace

void init_wide_encode_kernels(wide_encode_kernels* table) {
  table->rgb_to_ycc = rgb_to_ycc;
  table->rgb_to_gray = rgb_to_gray;
  table->cmyk_to_ycck = cmyk_to_ycck;
  table->extract = extract;
  table->box = box;
}

void init_wide_row_kernels(wide_row_kernels* table, uint32_t cpu_flags) {
  table->fancy_h2v1 = fancy_h2v1;
  table->fancy_h2v2 = fancy_h2v2;
  table->replicate_h2 = replicate_h2;
  table->ycc_to_rgb = ycc_to_rgb;
  table->ycck_to_cmyk = ycck_to_cmyk;
  table->interleave = interleave;
#if TESSERA_ARCH_KERNELS
  // This must follow the assignments above, which would otherwise overwrite the faster kernels it
  // selects.
  init_wide_row_kernels_arch(table, cpu_flags);
#else
  (void)cpu_flags;
#endif
}

}  // namespace tessera
