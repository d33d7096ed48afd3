// Two-pass color quantizer: a prescan and median cut fit the colormap to the image (or the
// caller supplies one); the output pass maps pixels to their nearest entry.
#pragma once

#include "quantize/color_quantizer.h"

namespace tessera {

// Stores the quantizer in obj->quantizer. Serves 3-channel output only.
void create_two_pass_quantizer(jpeg_decompressor* obj);

}  // namespace tessera
