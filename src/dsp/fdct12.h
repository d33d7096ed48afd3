// The forward DCT for 12-bit samples: the accurate integer design with one
// extra fraction bit between the passes, in 64-bit sums, fused with the
// quantizer's division. The
// input rows are the 8-bit rows' pointers over storage of two bytes per
// sample (values 0..4095).
#pragma once

#include "dsp/fdct.h"

namespace tessera {

// As fdct_kernels::llm_int_blocks, on 12-bit samples; the divisors are the
// accurate kernel's (8 x the quantizer).
void fdct12_blocks(const sample_t* const* rows, uint32_t start_col, coef_block* output,
                   uint32_t block_count, const fdct_int_divisors* divisors);

}  // namespace tessera
