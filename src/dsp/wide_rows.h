// Row kernels of the 16-bit sample pipeline (12-bit DCT images): the 2:1
// triangle filters and replication of the upsampler, and the color
// conversions to interleaved 16-bit pixels. The arithmetic is that of the
// 8-bit kernels (dsp/upsample.h, dsp/color_decode.h) at 12 bits: the same
// filter weights and biases, the same YCbCr constants with the chroma
// centre at 2048. Portable references in dsp/wide_rows.cpp.
#pragma once

#include <cstdint>

namespace tessera {

struct wide_row_kernels {
  // As upsample_kernels::fancy_h2v1, fancy_h2v2 and replicate_h2, on 16-bit
  // samples.
  void (*fancy_h2v1)(const uint16_t* in, uint16_t* out, uint32_t w);
  void (*fancy_h2v2)(const uint16_t* near, const uint16_t* far, uint16_t* out, uint32_t w);
  void (*replicate_h2)(const uint16_t* in, uint16_t* out, uint32_t out_width);
  // planes[0..2] Y, Cb, Cr (values 0..max) to `width` R,G,B triples.
  void (*ycc_to_rgb)(const uint16_t* const* planes, uint16_t* out, uint32_t width, int32_t max);
  // planes[0..3] Y, Cb, Cr, K to C,M,Y,K: C = max - R and so on, K as coded.
  void (*ycck_to_cmyk)(const uint16_t* const* planes, uint16_t* out, uint32_t width, int32_t max);
  // The first `count` planes interleaved (count 1..10), or one plane
  // repeated three times (gray to R,G,B) when count is 0.
  void (*interleave)(const uint16_t* const* planes, uint16_t* out, uint32_t width, int32_t count);
};

// Portable kernels in every slot, then the twins this CPU runs (cpu_flags
// as from cpu_flags(); 0 keeps the portable table).
void init_wide_row_kernels(wide_row_kernels* table, uint32_t cpu_flags);

// The twins of every level `cpu_flags` allows (dsp/x86/wide_rows_x86.cpp on
// x86), called by init_wide_row_kernels.
void init_wide_row_kernels_arch(wide_row_kernels* table, uint32_t cpu_flags);

// The encoder's side: interleaved 16-bit input pixels to component rows,
// and the box filters of downsampling.
struct wide_encode_kernels {
  // `width` R,G,B triples (values 0..max) to Y, Cb, Cr rows (out[0..2]),
  // or to one Y row (rgb_to_gray); C,M,Y,K to Y, Cb, Cr, K from
  // R = max - C and so on.
  void (*rgb_to_ycc)(const uint16_t* in, uint16_t* const* out, uint32_t width, int32_t max);
  void (*rgb_to_gray)(const uint16_t* in, uint16_t* const* out, uint32_t width, int32_t max);
  void (*cmyk_to_ycck)(const uint16_t* in, uint16_t* const* out, uint32_t width, int32_t max);
  // Sample `channel` of every `step`-sample pixel into one row.
  void (*extract)(const uint16_t* in, uint16_t* out, uint32_t width, uint32_t channel,
                  uint32_t step);
  // out[j] = the mean of the h x v box at (j h, 0) of rows in[0..v-1],
  // `cols` outputs: 2 x 1 boxes round halves down and up alternately (bias
  // 0, 1), 2 x 2 boxes with biases 1, 2, other boxes to nearest.
  void (*box)(const uint16_t* const* in, uint16_t* out, uint32_t cols, int32_t h, int32_t v);
};

void init_wide_encode_kernels(wide_encode_kernels* table);

}  // namespace tessera
