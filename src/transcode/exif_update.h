// Lossless transforms and Exif: the eight transforms as elements of the
// symmetry group of the rectangle (composition and inverse), the transform
// that shows an image of a given Exif orientation upright, and the rewrite
// of a kept Exif segment so that it describes the transformed image.
#pragma once

#include <cstdint>

#include "tessera/tessera.h"

namespace tessera {

// The transform equal to applying `first` and then `second`.
transform_kind compose_transforms(transform_kind first, transform_kind second);
// The transform that undoes `t`.
transform_kind inverse_transform(transform_kind t);
// The transform that turns stored pixels with this Exif orientation upright
// (TRANSFORM_NONE for 1 and for anything outside 1..8).
transform_kind orientation_transform(int32_t orientation);
// The Exif orientation whose upright transform is `t`.
int32_t transform_orientation(transform_kind t);

}  // namespace tessera
