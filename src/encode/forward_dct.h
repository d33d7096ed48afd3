// Forward DCT manager: level-shifts 8x8 sample blocks, transforms them and
// quantizes the coefficients for the coefficient buffer, through the kernel
// table of the CPU it runs on.
#pragma once

#include <cstdint>

#include "dsp/fdct.h"
#include "dsp/fdct_quantize.h"
#include "tessera/tessera.h"

using tessera::fdct_float_kernel;
using tessera::fdct_int_kernel;

struct forward_dct {
  void (*setup_pass)(jpeg_compressor* obj);
  // Transforms block_count adjacent blocks whose top-left sample is
  // (start_row, start_col) of `input` into output[0..block_count-1].
  void (*transform_blocks)(jpeg_compressor* obj, jpeg_component* component, sample_rows input,
                           block_row output, uint32_t start_row, uint32_t start_col,
                           uint32_t block_count);

  fdct_int_kernel int_kernel;
  int32_t* int_quant_divisors[QUANT_SLOTS];  // point into int_quant
  fdct_float_kernel float_kernel;
  float* float_quant_reciprocals[QUANT_SLOTS];
  // Per slot, the divisors with what the scalar and SIMD quantizers need to
  // divide by multiplying; null until first built.
  tessera::fdct_int_divisors* int_quant[QUANT_SLOTS];
  // The fused transform-and-quantize kernels of this CPU, picked when the
  // pass starts.
  tessera::fdct_int_blocks int_blocks;
  tessera::fdct_float_blocks float_blocks;
};

namespace tessera {

void create_forward_dct(jpeg_compressor* obj);

// Picks the kernels of the given CPU level for the object's DCT method
// (setup_pass uses cpu_flags(); tests lower the level to compare whole
// images).
void select_forward_dct_kernels(jpeg_compressor* obj, uint32_t cpu_flags);

}  // namespace tessera
