// Turning decoded pixels. Each output pixel is fetched from the input
// position the transform maps onto it; rows of the output are written in
// order, so the writes stream even when the reads jump.
#include "imagefile/image_orientation.h"

#include <cstring>

namespace tessera_tool {

// In these four cases an output row runs along an input column, so the output is height pixels
// wide.
bool transform_swaps_axes(transform_kind t) {
  return t == TRANSFORM_TRANSPOSE || t == TRANSFORM_TRANSVERSE || t == TRANSFORM_ROTATE_90 ||
         t == TRANSFORM_ROTATE_270;
}

// Works backwards from each output pixel to its source (sx, sy). Reads may land anywhere in the
// input, so `in` must hold the whole image and must not overlap `out`.
void transformed_row(transform_kind t, const uint8_t* in, uint32_t width, uint32_t height,
                     size_t pixel_bytes, uint32_t y, uint8_t* out) {
  const uint32_t out_w = transform_swaps_axes(t) ? height : width;
  const size_t in_row = size_t{width} * pixel_bytes;
  for (uint32_t x = 0; x < out_w; x++, out += pixel_bytes) {
    uint32_t sx = x, sy = y;
    switch (t) {
      case TRANSFORM_MIRROR_H:
        sx = width - 1 - x;
        break;
      case TRANSFORM_MIRROR_V:
        sy = height - 1 - y;
        break;
      case TRANSFORM_TRANSPOSE:
        sx = y;
        sy = x;
        break;
      case TRANSFORM_TRANSVERSE:
        sx = width - 1 - y;
        sy = height - 1 - x;
        break;
      // Clockwise turn: for a 3 x 2 input, output row 0 reads column 0 from the bottom up, (0, 1)
      // and then (0, 0).
      case TRANSFORM_ROTATE_90:
        sx = y;
        sy = height - 1 - x;
        break;
      case TRANSFORM_ROTATE_180:
        sx = width - 1 - x;
        sy = height - 1 - y;
        break;
      case TRANSFORM_ROTATE_270:
        sx = width - 1 - y;
        sy = x;
        break;
      // Any other kind copies the row unchanged.
      default:
        break;
    }
    // Widening to size_t before multiplying keeps offsets in large images from wrapping at 32
    // bits.
    std::memcpy(out, in + size_t{sy} * in_row + size_t{sx} * pixel_bytes, pixel_bytes);
  }
}

void transform_pixels(transform_kind t, const uint8_t* in, uint32_t width, uint32_t height,
                      size_t pixel_bytes, uint8_t* out) {
  const bool swap = transform_swaps_axes(t);
  const uint32_t out_w = swap ? height : width;
  const uint32_t out_h = swap ? width : height;
  // Output rows are spaced by the output width, which is the input height after an axis swap.
  for (uint32_t y = 0; y < out_h; y++)
    transformed_row(t, in, width, height, pixel_bytes, y, out + size_t{y} * out_w * pixel_bytes);
}

}  // namespace tessera_tool
