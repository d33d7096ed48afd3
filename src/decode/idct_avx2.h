// AVX2 twins of the full-size inverse DCTs: the same arithmetic (modular
// 32-bit integers, or single precision in the same order) eight lanes at a
// time, bit-exact with the scalar kernels, shortcuts included. Chosen once,
// when the inverse DCT manager is created, on processors that have AVX2.
#pragma once

#include <cstdint>

#include "tessera/tessera.h"

namespace tessera {

// True when this build has the twins and the processor runs them.
bool idct_avx2_available();

void idct_accurate_8x8_avx2(jpeg_decompressor* obj, const jpeg_component* component,
                            const coef_t* block, sample_rows output, uint32_t column);
void idct_fast_8x8_avx2(jpeg_decompressor* obj, const jpeg_component* component,
                        const coef_t* block, sample_rows output, uint32_t column);
void idct_float_8x8_avx2(jpeg_decompressor* obj, const jpeg_component* component,
                         const coef_t* block, sample_rows output, uint32_t column);

}  // namespace tessera
