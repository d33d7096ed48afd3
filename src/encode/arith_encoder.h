// Arithmetic entropy encoder: the adaptive binary arithmetic coder of the
// standard with its DC and AC conditioning, for sequential scans and for the
// four kinds of progressive scan. It adapts as it codes, so it needs no
// statistics pass and no tables in the datastream.
#pragma once

#include "tessera/tessera.h"

namespace tessera {

// Creates the encoder in the per-image pool and stores it in obj->entropy.
// It offers the entropy_encoder interface; a sink that suspends is an error
// (message 24).
void create_arith_encoder(jpeg_compressor* obj);

}  // namespace tessera
