// The x86 twins of the color conversion of the decoder kernels: one init per level file, each
// filling the slots that level has twins for.
#pragma once

#include "dsp/color_decode.h"

namespace tessera {

void init_color_decode_kernels_sse41(
    color_decode_kernels* table);                                  // dsp/x86/color_decode_sse41.cpp
void init_color_decode_kernels_avx2(color_decode_kernels* table);  // dsp/x86/color_decode_avx2.cpp
void init_color_decode_kernels_avx512(
    color_decode_kernels* table);  // dsp/x86/color_decode_avx512.cpp

}  // namespace tessera
