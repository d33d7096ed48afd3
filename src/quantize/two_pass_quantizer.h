// Two-pass color quantizer: a histogram prescan and median cut choose a
// colormap fitted to the image; the output pass maps pixels to their nearest
// entry (also for a colormap supplied by the caller), optionally diffusing
// the error.
#pragma once

#include "quantize/color_quantizer.h"

namespace tessera {

// Stores the quantizer in obj->quantizer. Serves 3-channel output only.
void create_two_pass_quantizer(jpeg_decompressor* obj);

}  // namespace tessera
