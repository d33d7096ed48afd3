// Which x86 levels fill the block preparation for Huffman coding kernel table.
#include "dsp/x86/entropy_prep_x86.h"

#include "dsp/x86/x86_levels.h"

namespace tessera {

void init_entropy_prep_kernels_arch(entropy_prep_kernels* table, uint32_t cpu_flags) {
  apply_x86_levels(table, cpu_flags,
                   {init_entropy_prep_kernels_sse41, init_entropy_prep_kernels_avx2, nullptr});
}

}  // namespace tessera
