// Upsampler: expands every needed component of a row group to full output
// resolution (full size, replication or triangle filters) and hands the rows
// to the color decoder. The merged upsampler implements the same interface.
#pragma once

#include <cstdint>

#include "tessera/tessera.h"

struct upsampler {
  void (*setup_pass)(jpeg_decompressor* obj);
  // Same call as post_processor::process_rows; in_groups_available is not
  // consulted (callers call only while a row group is present).
  void (*upsample_rows)(jpeg_decompressor* obj, sample_planes input, uint32_t* in_group,
                        uint32_t in_groups_available, sample_rows output, uint32_t* out_row,
                        uint32_t out_rows_available);
  // Some component needs the row group above and below (2h2v triangle filter).
  jpeg_bool needs_context_rows;
};

namespace tessera {

void create_upsampler(jpeg_decompressor* obj);

}  // namespace tessera
