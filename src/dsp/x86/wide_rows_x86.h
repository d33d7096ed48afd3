// The x86 twins of the 16-bit sample pipeline's row kernels.
#pragma once

#include "dsp/wide_rows.h"

namespace tessera {

void init_wide_row_kernels_avx2(wide_row_kernels* table);    // dsp/x86/wide_rows_avx2.cpp
void init_wide_row_kernels_avx512(wide_row_kernels* table);  // dsp/x86/wide_rows_avx512.cpp

}  // namespace tessera
