// The x86 twins of the 12-bit inverse DCT kernels.
#pragma once

#include "dsp/idct12.h"

namespace tessera {

void init_idct12_kernels_avx2(idct_kernels* table);  // dsp/x86/idct12_avx2.cpp

}  // namespace tessera
