// Which x86 levels fill the 16-bit row kernel table.
#include "dsp/x86/wide_rows_x86.h"

#include "dsp/x86/x86_levels.h"

namespace tessera {

void init_wide_row_kernels_arch(wide_row_kernels* table, uint32_t cpu_flags) {
  apply_x86_levels(table, cpu_flags,
                   {nullptr, init_wide_row_kernels_avx2, init_wide_row_kernels_avx512});
}

}  // namespace tessera
