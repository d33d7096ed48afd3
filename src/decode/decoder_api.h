// Decompression input calls: object creation, header reading, input
// consumption in every state, finishing an image, and the default
// decompression parameters chosen when the first scan header is reached.
#pragma once

#include "tessera/tessera.h"

namespace tessera {

// Chooses the file and output color spaces from the component count, the
// JFIF/Adobe markers and the component ids, and resets every other
// decompression parameter to its default.
void set_decompression_defaults(jpeg_decompressor* obj);

}  // namespace tessera
