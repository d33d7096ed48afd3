// Reduced-size inverse DCTs: 4x4, 2x2 and 1x1 samples straight from an 8x8
// block, for output scaled by 1/2, 1/4 and 1/8. They always use the plain
// multiplier table (the quantization values, as the accurate kernel does).
#pragma once

#include <cstdint>

#include "tessera/tessera.h"

namespace tessera {

void idct_4x4(jpeg_decompressor* obj, const jpeg_component* component, const coef_t* block,
              sample_rows output, uint32_t column);
void idct_2x2(jpeg_decompressor* obj, const jpeg_component* component, const coef_t* block,
              sample_rows output, uint32_t column);
void idct_1x1(jpeg_decompressor* obj, const jpeg_component* component, const coef_t* block,
              sample_rows output, uint32_t column);

}  // namespace tessera
