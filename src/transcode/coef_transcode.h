// Coefficient transcoding: reading a whole datastream into coefficient arrays,
// preparing a compressor with the source's frame, and the compressor's
// coefficient buffer that entropy-codes those arrays again.
#pragma once

#include <cstdint>

#include "encode/encoder_coef_buffer.h"
#include "tessera/tessera.h"

namespace tessera {

// Checks the caller's arrays against the frame and hooks the encoder's
// coefficient buffer over them into obj.
void create_transcode_coef_buffer(jpeg_compressor* obj, virt_block_array* arrays);

}  // namespace tessera
