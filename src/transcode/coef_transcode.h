// Coefficient transcoding: reading a whole datastream into coefficient arrays,
// preparing a compressor with the source's frame, and the compressor's
// coefficient buffer that entropy-codes those arrays again.
#pragma once

#include <cstdint>

#include "encode/encoder_coef_buffer.h"
#include "tessera/tessera.h"

// The compressor's coefficient buffer while transcoding (obj->coef_buffer
// points at `pub`). Only the operation slots of `pub` are used; the state of
// the ordinary encoder buffer that follows them there stays untouched.
struct transcode_coef_buffer {
  encoder_coef_buffer pub;

  uint32_t imcu_row;          // iMCU row being written in the current pass
  uint32_t mcu_col;           // first MCU column still to write (after a suspension)
  int32_t mcu_row_offset;     // MCU row within the iMCU row to resume at
  int32_t mcu_rows_per_imcu;  // MCU rows in the current iMCU row
  virt_block_array* source_arrays;
  // Zero blocks that pad partial MCUs; only their DC is ever written.
  coef_block* dummy_blocks[MAX_MCU_BLOCKS];
};

namespace tessera {

// Allocates the buffer over the caller's arrays and hooks it into obj.
void create_transcode_coef_buffer(jpeg_compressor* obj, virt_block_array* arrays);

}  // namespace tessera
