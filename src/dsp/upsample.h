// Upsampling kernels of the decoder: the 2:1 triangle filters, plain
// replication, and the merged upsampler's rows (replicated chroma converted
// to BGRX in the same loop). Portable references in dsp/upsample.cpp; the
// SSE and AVX2 twins give identical bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/color_decode.h"

namespace tessera {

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
};

// Portable kernels in every slot, then the twins this CPU runs (cpu_flags
// as from cpu_flags(); 0 keeps the portable table).
void init_upsample_kernels(upsample_kernels* table, uint32_t cpu_flags);

// The twins of every level `cpu_flags` allows, over the portable table: the
// selection of the architecture this build compiles (dsp/x86/upsample_x86.cpp on
// x86), called by init_upsample_kernels.
void init_upsample_kernels_arch(upsample_kernels* table, uint32_t cpu_flags);

}  // namespace tessera
