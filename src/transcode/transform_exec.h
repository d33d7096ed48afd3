// Lossless transform execution: rearranges quantized DCT blocks and flips
// coefficient signs so that the destination is the mirrored, transposed or
// rotated source, between jpeg_write_coefficients and jpeg_finish_compress.
#pragma once

#include <cstdint>

#include "tessera/tessera.h"

namespace tessera {

// What happens to one block: read transposed or not, then negate the odd
// columns (mirror in x) and/or the odd rows (mirror in y).
enum class block_op : int32_t {
  copy,
  mirror_x,
  mirror_y,
  mirror_xy,
  transpose,
  transpose_mirror_x,
  transpose_mirror_y,
  transpose_mirror_xy
};

}  // namespace tessera
