// Which x86 levels fill the forward DCT kernel table.
#include "dsp/x86/fdct_x86.h"

#include "dsp/x86/x86_levels.h"

namespace tessera {

void init_fdct_kernels_arch(fdct_kernels* table, uint32_t cpu_flags) {
  apply_x86_levels(table, cpu_flags, {init_fdct_kernels_sse41, init_fdct_kernels_avx2, nullptr});
}

}  // namespace tessera
