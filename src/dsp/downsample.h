// Downsampler kernels: one output row of a component from its full-resolution
// input rows (2:1 and 2x2 averages, and the smoothing filters), one table
// filled per CPU level. Declarations and plain structs only: the SIMD files
// include this header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tessera/tessera.h"

namespace tessera {

// rows[0] is the first input row of the output row (rows[1] the second for
// 2x2; the smoothing filters also read rows[-1] and the row after the
// group's). Input rows are already widened to the columns read; `cols`
// output samples are written. `smoothing` is the compressor's 1..100 (the
// plain averages ignore it).
using downsample_row = void (*)(const sample_t* const* rows, sample_t* out, uint32_t cols,
                                int32_t smoothing);

struct downsample_kernels {
  downsample_row h2v1;             // (a + b + 0/1) >> 1
  downsample_row h2v2;             // (a + b + c + d + 1/2) >> 2
  downsample_row smooth_h2v2;      // 2x2 with the smoothing filter
  downsample_row smooth_fullsize;  // full size with the smoothing filter
};

// Portable kernels first, then the overrides this CPU level has.
void init_downsample_kernels(downsample_kernels* table, uint32_t cpu_flags);

// The twins of every level `cpu_flags` allows, over the portable table: the
// selection of the architecture this build compiles (dsp/x86/downsample_x86.cpp on
// x86), called by init_downsample_kernels.
void init_downsample_kernels_arch(downsample_kernels* table, uint32_t cpu_flags);

}  // namespace tessera
