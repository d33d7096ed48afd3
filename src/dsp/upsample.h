// Upsampling kernels of the decoder: the 2:1 triangle filters, plain
// replication, and the merged upsampler's rows (replicated chroma converted
// to BGRX in the same loop). Portable references in dsp/upsample.cpp; the
// SSE and AVX2 twins give identical bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/color_decode.h"

namespace tessera {

// Fancy upsampling and the YCbCr-to-BGRX conversion in one pass: `width`
// pixels of one output row (at most 2 x chroma_width) from the row's luma
// samples and the chroma rows at half width, chroma_width samples each:
// chroma[0], chroma[2] the nearer Cb and Cr rows, chroma[1], chroma[3] the
// farther ones (read by the 2h2v filter only). Byte for byte what fancy_h2v1
// or fancy_h2v2 on each chroma row followed by color_decode_kernels::
// ycc_to_bgrx give; the fourth byte is never written.
using fancy_bgrx_fn = void (*)(const ycc_tables* tables, const uint8_t* y,
                               const uint8_t* const* chroma, uint8_t* out, uint32_t width,
                               uint32_t chroma_width);

struct upsample_kernels {
  // Triangle filter across one row: w input samples to 2w output samples at
  // 1/4 and 3/4 between input centres, the rounding biases 1 and 2
  // alternating; the ends repeat the edge sample (any w >= 1).
  void (*fancy_h2v1)(const uint8_t* in, uint8_t* out, uint32_t w);
  // One output row of the 2h2v triangle filter (9/16, 3/16, 3/16, 1/16) from
  // its nearer and farther input rows, w samples each, to 2w samples; the
  // biases 8 and 7 alternate (any w >= 1).
  void (*fancy_h2v2)(const uint8_t* near, const uint8_t* far, uint8_t* out, uint32_t w);
  // Each sample twice: out_width output samples rounded up to even, from
  // (out_width + 1) / 2 input samples.
  void (*replicate_h2)(const uint8_t* in, uint8_t* out, uint32_t out_width);
  // The merged upsampler: each Cb, Cr sample covers two horizontally adjacent
  // pixels (an odd last pixel takes the last chroma sample); `width` BGRX
  // pixels per row, the fourth byte never written. h2v2 converts two luma
  // rows that share one chroma row, computing the chroma terms once.
  void (*merged_h2v1)(const ycc_tables* tables, const uint8_t* y, const uint8_t* cb,
                      const uint8_t* cr, uint8_t* out, uint32_t width);
  void (*merged_h2v2)(const ycc_tables* tables, const uint8_t* y0, const uint8_t* y1,
                      const uint8_t* cb, const uint8_t* cr, uint8_t* out0, uint8_t* out1,
                      uint32_t width);
  // The fused rows (see fancy_bgrx_fn) for 4:2:2 and 4:2:0.
  fancy_bgrx_fn fancy_h2v1_bgrx;
  fancy_bgrx_fn fancy_h2v2_bgrx;
};

// Whether `fused` (a fused slot of a table) beats the two-step path of the
// same table: a level replaces the fused rows only where it does (the
// portable fused rows, one pixel at a time, are the reference, slower than
// the filters and conversion of any level).
bool fused_rows_pay(fancy_bgrx_fn fused);

// Portable kernels in every slot, then the twins this CPU runs (cpu_flags
// as from cpu_flags(); 0 keeps the portable table).
void init_upsample_kernels(upsample_kernels* table, uint32_t cpu_flags);

// The twins of every level `cpu_flags` allows, over the portable table: the
// selection of the architecture this build compiles (dsp/x86/upsample_x86.cpp on
// x86), called by init_upsample_kernels.
void init_upsample_kernels_arch(upsample_kernels* table, uint32_t cpu_flags);

}  // namespace tessera
