// Output in bands: rows are made in bands of iMCU rows on the object's
// workers, from the whole-image arrays once every scan is in, or in a single
// pass from a bounded ring of rows the caller's thread entropy-decodes, then
// handed out in order as if one thread had made them.
#pragma once

#include "tessera/tessera.h"

namespace tessera {

// Starts the workers and puts the band arrangement in front of the main
// buffer when the image allows it (no color quantization, more than
// one thread); otherwise changes nothing. Called
// once the main buffer and the modules behind it exist; `merged` says the
// merged upsampler does upsampling and color conversion.
void create_output_bands(jpeg_decompressor* obj, bool merged);

}  // namespace tessera
