// The x86 twins of the forward DCT kernels: one init per level file, each
// filling the slots that level has twins for.
#pragma once

#include "dsp/fdct.h"

namespace tessera {

void init_fdct_kernels_sse41(fdct_kernels* table);  // dsp/x86/fdct_sse41.cpp
void init_fdct_kernels_avx2(fdct_kernels* table);   // dsp/x86/fdct_avx2.cpp

}  // namespace tessera
