// The x86 twins of the pixel packing kernels: one init per level file, each
// filling the slots that level has twins for.
#pragma once

#include "dsp/pixel_pack.h"

namespace tessera {

void init_pixel_pack_kernels_sse41(pixel_pack_kernels* table);  // dsp/x86/pixel_pack_sse41.cpp

}  // namespace tessera
