// Which x86 levels fill the downsampling kernel table.
#include "dsp/x86/downsample_x86.h"

#include "dsp/x86/x86_levels.h"

namespace tessera {

void init_downsample_kernels_arch(downsample_kernels* table, uint32_t cpu_flags) {
  apply_x86_levels(table, cpu_flags,
                   {init_downsample_kernels_sse41, init_downsample_kernels_avx2,
                    init_downsample_kernels_avx512});
}

}  // namespace tessera
