// Turning decoded pixels: the eight lossless transforms applied to a whole
// image in memory, for output that must be shown upright (decompress
// --auto-orient), whatever the bytes per pixel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tessera/tessera.h"

namespace tessera_tool {

// True when `t` exchanges the width and the height.
bool transform_swaps_axes(transform_kind t);

// Writes row `y` of `t` applied to the `width` x `height` image `in` (rows
// of width x `pixel_bytes` bytes) to `out`.
void transformed_row(transform_kind t, const uint8_t* in, uint32_t width, uint32_t height,
                     size_t pixel_bytes, uint32_t y, uint8_t* out);

// Writes `t` of the `width` x `height` image `in` (rows of width x
// `pixel_bytes` bytes, no padding) to `out`, which holds the same number of
// bytes; its rows are `height` pixels long when the transform swaps axes.
void transform_pixels(transform_kind t, const uint8_t* in, uint32_t width, uint32_t height,
                      size_t pixel_bytes, uint8_t* out);

}  // namespace tessera_tool
