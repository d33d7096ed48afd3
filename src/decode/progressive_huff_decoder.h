// Progressive Huffman entropy decoder: DC first/refinement and AC first/refinement
// scans, each adding its bits to the coefficients already held in the whole-image arrays.
#pragma once

#include "tessera/tessera.h"

namespace tessera {

// Creates the decoder in the per-image pool, stores it in obj->entropy and
// allocates obj->coef_progress (component_count x 64 entries, all -1).
void create_prog_huff_decoder(jpeg_decompressor* obj);

}  // namespace tessera
