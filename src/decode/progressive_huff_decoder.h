// Progressive Huffman entropy decoder: DC first/refinement and AC first/refinement
// scans, each adding its bits to the coefficients already held in the whole-image arrays.
#pragma once

#include "tessera/tessera.h"

namespace tessera {

// Creates the decoder in the per-image pool, stores it in obj->entropy and
// allocates obj->coef_progress (component_count x 64 entries, all -1).
void create_prog_huff_decoder(jpeg_decompressor* obj);

// Shared with the arithmetic decoder: allocates obj->coef_progress, all -1.
void allocate_coef_progress(jpeg_decompressor* obj);

// Shared with the arithmetic decoder: checks the progressive parameters of
// the scan just read (fatal when they are impossible) and records in
// coef_progress which bits it carries, warning when they do not follow on
// from the earlier scans. False only when a caller's on_fatal returned.
bool start_progressive_scan(jpeg_decompressor* obj);

}  // namespace tessera
