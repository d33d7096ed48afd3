// Inverse-DCT kernels of the kernel layer: one table per object, filled once
// from the CPU features, with a slot per method and output size. Portable
// references in dsp/idct.cpp; SSE and AVX2 twins give identical bytes.
#pragma once

#include <cstdint>

namespace tessera {

// One block: 64 quantized coefficients in natural order, the component's
// multiplier table (64 int32_t entries, or 64 floats for the float kernel),
// the range-limit pointer (the object's range_limit + 128; entry m & 1023
// holds m read as a signed 10-bit value, plus 128, clamped to 0..255), and
// the output: row i of the n x n result is written at output[i] + column.
using idct_fn = void (*)(const int16_t* block, const void* multipliers, const uint8_t* limit,
                         uint8_t* const* output, uint32_t column);

struct idct_kernels {
  // 8 x 8 samples, by method: accurate integer, fast integer (multipliers
  // with 2 fraction bits), float.
  idct_fn accurate_8x8;
  idct_fn fast_8x8;
  idct_fn float_8x8;
  // Reduced outputs from the same 8 x 8 block, accurate-integer designs over
  // the plain multiplier table (the quantization values).
  idct_fn reduced_4x4;
  idct_fn reduced_2x2;
  idct_fn reduced_1x1;
};

// Portable kernels in every slot, then the twins this CPU runs (cpu_flags
// as from cpu_flags(); 0 keeps the portable table).
void init_idct_kernels(idct_kernels* table, uint32_t cpu_flags);

// The twins of every level `cpu_flags` allows, over the portable table: the
// selection of the architecture this build compiles (dsp/x86/idct_x86.cpp on
// x86), called by init_idct_kernels.
void init_idct_kernels_arch(idct_kernels* table, uint32_t cpu_flags);

}  // namespace tessera
