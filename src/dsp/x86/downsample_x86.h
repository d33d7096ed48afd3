// The x86 twins of the downsampling kernels: one init per level file, each
// filling the slots that level has twins for.
#pragma once

#include "dsp/downsample.h"

namespace tessera {

void init_downsample_kernels_sse41(downsample_kernels* table);   // dsp/x86/downsample_sse41.cpp
void init_downsample_kernels_avx2(downsample_kernels* table);    // dsp/x86/downsample_avx2.cpp
void init_downsample_kernels_avx512(downsample_kernels* table);  // dsp/x86/downsample_avx512.cpp

}  // namespace tessera
