// Forward DCT kernels: the three transforms (accurate integer, fast integer,
// float) and their fused transform-and-quantize forms, one table filled per
// CPU level. Used by the forward DCT manager.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tessera/tessera.h"

namespace tessera {

using fdct_int_kernel = void (*)(int32_t* workspace);
using fdct_float_kernel = void (*)(float* workspace);

// What the integer quantizers need for one quantization table, in natural
// order. The scalar path divides with `magics` (quantize_by_magic); the SIMD
// paths with `halves`, `multipliers` and `shifts` in 32-bit lanes
// (quantize_by_lane), both exact. Declarations and plain structs only: the
// SIMD files include this header.
struct fdct_int_divisors {
  int32_t divisors[BLOCK_AREA];
  uint64_t magics[BLOCK_AREA];
  uint32_t halves[BLOCK_AREA];
  uint32_t multipliers[BLOCK_AREA];
  uint32_t shifts[BLOCK_AREA];
  // 2^(32 - shift): where lanes cannot shift by different counts, x >> shift
  // is ((x >> 16) x scale) >> 16 (exact: x >> 16 < 2^16).
  uint32_t shift_scales[BLOCK_AREA];
};

// `block_count` horizontally adjacent blocks whose top-left sample is column
// `start_col` of rows[0] (eight rows) become quantized coefficient blocks.
using fdct_int_blocks = void (*)(const sample_t* const* rows, uint32_t start_col,
                                 coef_block* output, uint32_t block_count,
                                 const fdct_int_divisors* divisors);
using fdct_float_blocks = void (*)(const sample_t* const* rows, uint32_t start_col,
                                   coef_block* output, uint32_t block_count,
                                   const float* reciprocals);
// 64 transform outputs quantized into one block.
using fdct_quantize_int = void (*)(const int32_t* workspace, coef_t* output,
                                   const fdct_int_divisors* divisors);

struct fdct_kernels {
  fdct_int_kernel llm_int;  // in place, output scaled by 8
  fdct_int_kernel aan_int;  // in place, output scaled by 8 s[r] s[c]
  fdct_float_kernel aan_float;
  fdct_quantize_int quantize_int;
  fdct_int_blocks llm_int_blocks;  // centre, llm_int, quantize
  fdct_int_blocks aan_int_blocks;  // centre, aan_int, quantize
  fdct_float_blocks aan_float_blocks;
};

// Portable kernels first, then the overrides this CPU level has.
void init_fdct_kernels(fdct_kernels* table, uint32_t cpu_flags);

// The twins of every level `cpu_flags` allows, over the portable table: the
// selection of the architecture this build compiles (dsp/x86/fdct_x86.cpp on
// x86), called by init_fdct_kernels.
void init_fdct_kernels_arch(fdct_kernels* table, uint32_t cpu_flags);

// Fills every field of `out` from the 64 divisors (each at least 1).
void build_fdct_int_divisors(fdct_int_divisors* out, const int32_t* divisors);

// The portable kernels (the reference the SIMD twins must match).
void fdct_llm_int(int32_t* workspace);
void fdct_aan_int(int32_t* workspace);
void fdct_aan_float(float* workspace);

// The lane form of the quantizer's division (see quantize_by_lane in
// dsp/fdct_quantize.h): magnitudes up to kLaneMagnitudeLimit, divisors
// above kLaneDivisorLimit always give 0.
inline constexpr int32_t kLaneMagnitudeLimit = 16384;
inline constexpr int32_t kLaneDivisorLimit = 2 * kLaneMagnitudeLimit;

extern const int16_t aan_int_scales[BLOCK_AREA];
extern const double aan_row_factors[BLOCK_SIZE];

}  // namespace tessera
