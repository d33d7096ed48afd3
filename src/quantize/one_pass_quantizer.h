// One-pass color quantizer: a fixed colormap of evenly spaced levels per
// channel, with no dithering, ordered dithering or Floyd-Steinberg diffusion.
#pragma once

#include "quantize/color_quantizer.h"

namespace tessera {

// Builds the colormap for obj's output format and stores the quantizer in
// obj->quantizer. Works for 1 to 4 channels.
void create_one_pass_quantizer(jpeg_decompressor* obj);

}  // namespace tessera
