// Inverse DCT manager: picks a kernel per component by output size and method
// from the object's kernel table (dsp/idct.h) when a pass starts, and builds
// each component's dequantization multiplier table.
#pragma once

#include <array>
#include <cstdint>

#include "tessera/tessera.h"

// Kernel call: dequantizes and inverse-transforms one block (natural order)
// into scaled_block rows of scaled_block samples, row i at output[i] + column.
using idct_kernel = void (*)(jpeg_decompressor* obj, const jpeg_component* component,
                             const coef_t* block, sample_rows output, uint32_t column);

struct inverse_dct {
  void (*setup_pass)(jpeg_decompressor* obj);
  idct_kernel idct_method[MAX_COMPONENTS];
};

namespace tessera {

void create_inverse_dct(jpeg_decompressor* obj);

// Multiplier scales of the fast kernel: round(16384 * f[r] * f[c]) with
// f[0] = 1, f[k] = cos(k * pi / 16) * sqrt(2). Exposed for tests.
extern const std::array<int16_t, BLOCK_AREA> fast_idct_scales;
extern const std::array<double, BLOCK_SIZE> float_idct_factors;

}  // namespace tessera
