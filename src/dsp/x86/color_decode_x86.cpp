// Which x86 levels fill the color conversion of the decoder kernel table.
#include "dsp/x86/color_decode_x86.h"

#include "dsp/x86/x86_levels.h"

namespace tessera {

void init_color_decode_kernels_arch(color_decode_kernels* table, uint32_t cpu_flags) {
  apply_x86_levels(table, cpu_flags,
                   {init_color_decode_kernels_sse41, init_color_decode_kernels_avx2,
                    init_color_decode_kernels_avx512});
}

}  // namespace tessera
