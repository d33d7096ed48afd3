// The lossless transforms by their plain definition, for tests: the input
// position each output pixel comes from.
#pragma once

#include <cstdint>
#include <utility>

#include "tessera/tessera.h"

namespace tessera_test {

inline bool transform_transposes(transform_kind op) {
  return op == TRANSFORM_TRANSPOSE || op == TRANSFORM_TRANSVERSE || op == TRANSFORM_ROTATE_90 ||
         op == TRANSFORM_ROTATE_270;
}

// Output (x, y) of `op` applied to a `width` x `height` input comes from the
// returned input position.
inline std::pair<uint32_t, uint32_t> transform_source(transform_kind op, uint32_t width,
                                                      uint32_t height, uint32_t x, uint32_t y) {
  switch (op) {
    case TRANSFORM_MIRROR_H:
      return {width - 1 - x, y};
    case TRANSFORM_MIRROR_V:
      return {x, height - 1 - y};
    case TRANSFORM_TRANSPOSE:
      return {y, x};
    case TRANSFORM_TRANSVERSE:
      return {width - 1 - y, height - 1 - x};
    case TRANSFORM_ROTATE_90:
      return {y, height - 1 - x};
    case TRANSFORM_ROTATE_180:
      return {width - 1 - x, height - 1 - y};
    case TRANSFORM_ROTATE_270:
      return {width - 1 - y, x};
    default:
      return {x, y};
  }
}

}  // namespace tessera_test
