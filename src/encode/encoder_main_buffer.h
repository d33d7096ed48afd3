// Compression main buffer: collects eight downsampled row groups (one iMCU
// row) from the preprocessing buffer and hands them to the coefficient buffer.
#pragma once

#include <cstdint>

#include "tessera/tessera.h"

struct encoder_main_buffer {
  void (*setup_pass)(jpeg_compressor* obj, buffer_mode mode);
  // Consumes caller rows from input[*accepted] up to `available`, advancing
  // *accepted; returns early when the sink suspends (one row is held back).
  void (*feed_rows)(jpeg_compressor* obj, sample_rows input, uint32_t* accepted,
                    uint32_t available);

  uint32_t imcu_rows_done;
  uint32_t row_groups_filled;
  bool row_backed_up;
  buffer_mode current_mode;
  sample_rows group_buffers[MAX_COMPONENTS];
  // Whole-image compression on several threads (null otherwise): a band of
  // iMCU rows prepared and transformed at once.
  struct encoder_band* band;
};

namespace tessera {

void create_encoder_main_buffer(jpeg_compressor* obj, bool whole_image_needed);

}  // namespace tessera
