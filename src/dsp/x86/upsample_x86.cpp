// Which x86 levels fill the upsampling kernel table.
#include "dsp/x86/upsample_x86.h"

#include "dsp/x86/x86_levels.h"

namespace tessera {

void init_upsample_kernels_arch(upsample_kernels* table, uint32_t cpu_flags) {
  apply_x86_levels(
      table, cpu_flags,
      {init_upsample_kernels_sse41, init_upsample_kernels_avx2, init_upsample_kernels_avx512});
}

}  // namespace tessera
