// Post-processing controller: runs the upsampler (which also converts color)
// and, for color-quantized output, the quantizer on a strip or a whole-image
// buffer, between the decoder main buffer and the caller's rows.
#pragma once

#include <cstdint>

#include "tessera/tessera.h"

struct post_processor {
  void (*setup_pass)(jpeg_decompressor* obj, buffer_mode mode);
  // input rows in row groups (*in_group consumed of in_groups_available);
  // output rows filled from *out_row up to out_rows_available.
  void (*process_rows)(jpeg_decompressor* obj, sample_planes input, uint32_t* in_group,
                       uint32_t in_groups_available, sample_rows output, uint32_t* out_row,
                       uint32_t out_rows_available);
};

namespace tessera {

void create_post_processor(jpeg_decompressor* obj, bool whole_image_needed);

}  // namespace tessera
