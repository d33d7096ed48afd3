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
  void (*transform_blocks)(jpeg_compressor* obj, jpeg_component* component, sample_rows input,
                           block_row output, uint32_t start_row, uint32_t start_col,
                           uint32_t block_count);

  fdct_int_kernel int_kernel;
  int32_t* int_quant_divisors[QUANT_SLOTS];
  fdct_float_kernel float_kernel;
  float* float_quant_reciprocals[QUANT_SLOTS];
  // Per slot, quantize_magic(divisor) of each entry: the integer paths
  // divide by multiplying (see quantize_by_magic).
  uint64_t* int_quant_magics[QUANT_SLOTS];
};

namespace tessera {

void create_forward_dct(jpeg_compressor* obj);

// The three kernels, in place on a row-major 8x8 workspace.
void fdct_llm_int(int32_t* workspace);  // output scaled by 8
void fdct_aan_int(int32_t* workspace);  // output scaled by 8 s[r] s[c]
void fdct_aan_float(float* workspace);  // output scaled by 8 s[r] s[c]

// AVX2 twins of the integer kernels, bit-exact with them; used only when
// cpu_has_avx2() (on other machines they forward to the scalar kernels).
void fdct_llm_int_avx2(int32_t* workspace);
void fdct_aan_int_avx2(int32_t* workspace);
bool cpu_has_avx2();

// Rounds t / d to nearest, halves away from zero (d > 0).
inline int32_t quantize_coefficient(int32_t t, int32_t d) {
  if (t < 0) {
    int32_t m = (d >> 1) - t;
    return m >= d ? -(m / d) : 0;
  }
  int32_t m = t + (d >> 1);
  return m >= d ? m / d : 0;
}

// Division by multiplication, exact for the kernels' magnitudes: with
// magic = floor(2^40 / d) + 1, (m * magic) >> 40 equals m / d whenever
// m * d < 2^40. Both kernels keep |t| + d / 2 below 2^20 and every divisor
// below 2^20 (the largest, from quantizer 65535, is 1008660), so the product
// bound holds for every coefficient.
inline constexpr int32_t kMagicShift = 40;
inline uint64_t quantize_magic(int32_t d) {
  return ((uint64_t{1} << kMagicShift) / static_cast<uint64_t>(d)) + 1;
}
inline int32_t quantize_by_magic(int32_t t, int32_t d, uint64_t magic) {
  const uint32_t half = static_cast<uint32_t>(d) >> 1;
  if (t < 0) {
    const uint64_t m = half + static_cast<uint32_t>(-t);
    return -static_cast<int32_t>((m * magic) >> kMagicShift);
  }
  const uint64_t m = half + static_cast<uint32_t>(t);
  return static_cast<int32_t>((m * magic) >> kMagicShift);
}

extern const int16_t aan_int_scales[BLOCK_AREA];
extern const double aan_row_factors[BLOCK_SIZE];

}  // namespace tessera
