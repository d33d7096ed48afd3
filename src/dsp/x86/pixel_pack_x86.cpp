// Which x86 levels fill the pixel packing kernel table.
#include "dsp/x86/pixel_pack_x86.h"

#include "dsp/x86/x86_levels.h"

namespace tessera {

void init_pixel_pack_kernels_arch(pixel_pack_kernels* table, uint32_t cpu_flags) {
  apply_x86_levels(table, cpu_flags, {init_pixel_pack_kernels_sse41, nullptr, nullptr});
}

}  // namespace tessera
