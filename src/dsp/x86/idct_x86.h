// The x86 twins of the inverse DCT kernels: one init per level file, each
// filling the slots that level has twins for.
#pragma once

#include "dsp/idct.h"

namespace tessera {

void init_idct_kernels_sse41(idct_kernels* table);  // dsp/x86/idct_sse41.cpp
void init_idct_kernels_avx2(idct_kernels* table);   // dsp/x86/idct_avx2.cpp

}  // namespace tessera
