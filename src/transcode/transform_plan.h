// Lossless transform planning: the workspace a transform needs (requested from
// the source before its arrays are realized) and the adjustment of the
// destination frame (transposition, grayscale reduction, edge trimming).
#pragma once

#include <cstdint>

#include "tessera/tessera.h"

namespace tessera {

// The operation as the three transform calls treat it: anything outside
// the defined kinds means no transform.
transform_kind effective_operation(const jpeg_transform_options* options);

// Swaps the dimensions and every component's sampling factors, and
// transposes every defined quantization table.
void transpose_frame_parameters(jpeg_compressor* dst);

// Cut the width (height) down to whole iMCUs, unless less than one is left.
void trim_right_to_imcu(jpeg_compressor* dst);
void trim_bottom_to_imcu(jpeg_compressor* dst);

}  // namespace tessera
