// The x86 twins of the block preparation for Huffman coding kernels: one init per level file, each
// filling the slots that level has twins for.
#pragma once

#include "dsp/entropy_prep.h"

namespace tessera {

void init_entropy_prep_kernels_sse41(
    entropy_prep_kernels* table);                                  // dsp/x86/entropy_prep_sse41.cpp
void init_entropy_prep_kernels_avx2(entropy_prep_kernels* table);  // dsp/x86/entropy_prep_avx2.cpp

}  // namespace tessera
