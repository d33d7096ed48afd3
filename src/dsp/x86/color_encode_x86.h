// The x86 twins of the color conversion of the encoder kernels: one init per level file, each
// filling the slots that level has twins for.
#pragma once

#include "dsp/color_encode.h"

namespace tessera {

void init_color_encode_kernels_sse41(
    color_encode_kernels* table);                                  // dsp/x86/color_encode_sse41.cpp
void init_color_encode_kernels_avx2(color_encode_kernels* table);  // dsp/x86/color_encode_avx2.cpp
void init_color_encode_kernels_avx512(
    color_encode_kernels* table);  // dsp/x86/color_encode_avx512.cpp

}  // namespace tessera
