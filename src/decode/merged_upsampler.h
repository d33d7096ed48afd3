// Merged upsampler: replicates 2h1v or 2h2v chroma and converts YCbCr to RGB in one loop,
// standing in for both the general upsampler and the color decoder.
#pragma once

#include "tessera/tessera.h"

namespace tessera {

// Creates the merged upsampler in the per-image pool and stores it in
// obj->upsampler. The master calls it only when the image qualifies
// (YCbCr with 2x1 or 2x2 luma and 1x1 chroma, RGB output, no fancy upsampling).
void create_merged_upsampler(jpeg_decompressor* obj);

}  // namespace tessera
