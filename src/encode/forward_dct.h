// Forward DCT manager and kernels: level-shifts 8x8 sample blocks, transforms
// them and quantizes the coefficients for the coefficient buffer.
#pragma once

#include <cstdint>

#include "tessera/tessera.h"

using fdct_int_kernel = void (*)(int32_t* workspace);
using fdct_float_kernel = void (*)(float* workspace);

struct forward_dct {
  void (*setup_pass)(jpeg_compressor* obj);
  // Transforms block_count adjacent blocks whose top-left sample is
  // (start_row, start_col) of `input` into output[0..block_count-1].
  void (*transform_blocks)(jpeg_compressor* obj, jpeg_component* component,
                           sample_rows input, block_row output,
                           uint32_t start_row, uint32_t start_col,
                           uint32_t block_count);

  fdct_int_kernel int_kernel;
  int32_t* int_quant_divisors[QUANT_SLOTS];
  fdct_float_kernel float_kernel;
  float* float_quant_reciprocals[QUANT_SLOTS];
};

namespace tessera {

void create_forward_dct(jpeg_compressor* obj);

// The three kernels, in place on a row-major 8x8 workspace.
void fdct_llm_int(int32_t* workspace);   // output scaled by 8
void fdct_aan_int(int32_t* workspace);   // output scaled by 8 s[r] s[c]
void fdct_aan_float(float* workspace);   // output scaled by 8 s[r] s[c]

// Rounds t / d to nearest, halves away from zero (d > 0).
inline int32_t quantize_coefficient(int32_t t, int32_t d) {
  if (t < 0) {
    int32_t m = (d >> 1) - t;
    return m >= d ? -(m / d) : 0;
  }
  int32_t m = t + (d >> 1);
  return m >= d ? m / d : 0;
}

extern const int16_t aan_int_scales[BLOCK_AREA];
extern const double aan_row_factors[BLOCK_SIZE];

}  // namespace tessera
