// Portable 12-bit forward DCT.
#include "dsp/fdct12.h"

#include "dsp/fdct_passes.h"
#include "dsp/fdct_quantize.h"

namespace tessera {

void fdct12_blocks(const sample_t* const* rows, uint32_t start_col, coef_block* output,
                   uint32_t block_count, const fdct_int_divisors* q) {
  constexpr int32_t kCenter = 2048;
  // 64-bit sums: a block of full-range 12-bit extremes can take the second
  // pass's products past 2^31 (the results themselves stay below 2^19).
  int64_t ws[BLOCK_AREA];
  for (uint32_t k = 0; k < block_count; k++) {
    const uint32_t col = start_col + k * BLOCK_SIZE;
    for (int32_t r = 0; r < BLOCK_SIZE; r++) {
      const auto* row = reinterpret_cast<const uint16_t*>(rows[r]) + col;
      for (int32_t c = 0; c < BLOCK_SIZE; c++) ws[r * BLOCK_SIZE + c] = row[c] - kCenter;
    }
    for (int32_t r = 0; r < BLOCK_SIZE; r++) llm_pass<int64_t, true, 1>(ws + r * BLOCK_SIZE, 1);
    for (int32_t c = 0; c < BLOCK_SIZE; c++) llm_pass<int64_t, false, 1>(ws + c, BLOCK_SIZE);
    coef_t* out = output[k];
    for (int32_t i = 0; i < BLOCK_AREA; i++)
      out[i] = static_cast<coef_t>(
          quantize_by_magic(static_cast<int32_t>(ws[i]), q->divisors[i], q->magics[i]));
  }
}

}  // namespace tessera
