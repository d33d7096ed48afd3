// Which x86 levels fill the 12-bit inverse DCT kernel table.
#include "dsp/x86/idct12_x86.h"

#include "dsp/x86/x86_levels.h"

namespace tessera {

void init_idct12_kernels_arch(idct_kernels* table, uint32_t cpu_flags) {
  apply_x86_levels(table, cpu_flags, {nullptr, init_idct12_kernels_avx2, nullptr});
}

}  // namespace tessera
