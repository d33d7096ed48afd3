// The x86 twins of the upsampling kernels: one init per level file, each
// filling the slots that level has twins for.
#pragma once

#include "dsp/upsample.h"

namespace tessera {

void init_upsample_kernels_sse41(upsample_kernels* table);   // dsp/x86/upsample_sse41.cpp
void init_upsample_kernels_avx2(upsample_kernels* table);    // dsp/x86/upsample_avx2.cpp
void init_upsample_kernels_avx512(upsample_kernels* table);  // dsp/x86/upsample_avx512.cpp

}  // namespace tessera
