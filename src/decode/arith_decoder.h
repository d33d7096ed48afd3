// Arithmetic entropy decoder: the adaptive binary arithmetic decoder of the
// standard, with its DC and AC conditioning, for sequential scans and for the
// four kinds of progressive scan (DC/AC, first/refinement).
#pragma once

#include "tessera/tessera.h"

namespace tessera {

// Creates the decoder in the per-image pool and stores it in obj->entropy
// (for a progressive frame also obj->coef_progress). It offers the
// entropy_decoder interface of the Huffman decoders, suspension included.
void create_arith_decoder(jpeg_decompressor* obj);

}  // namespace tessera
