// Decoder main buffer: holds the downsampled sample rows between the
// coefficient buffer (which fills one iMCU row at a time) and the
// post-processor (which takes row groups), with the row above and below each
// group when the upsampler needs context rows.
#pragma once

#include <cstdint>

#include "tessera/tessera.h"

struct decoder_main_buffer {
  void (*setup_pass)(jpeg_decompressor* obj, buffer_mode mode);
  // Adds rows to output from *row_counter on, up to rows_available; returns
  // with *row_counter unchanged when the input suspended.
  void (*produce_rows)(jpeg_decompressor* obj, sample_rows output, uint32_t* row_counter,
                       uint32_t rows_available);
};

namespace tessera {

// whole_image_needed must be false (no whole-image arrangement exists).
void create_decoder_main_buffer(jpeg_decompressor* obj, bool whole_image_needed);

}  // namespace tessera
