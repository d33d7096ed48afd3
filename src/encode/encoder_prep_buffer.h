// Compression preprocessing buffer: color-converts caller rows into
// full-resolution planes, replicates edge rows and feeds the downsampler.
#pragma once

#include <cstdint>

#include "tessera/tessera.h"

struct encoder_prep_buffer {
  void (*setup_pass)(jpeg_compressor* obj, buffer_mode mode);
  void (*prepare_rows)(jpeg_compressor* obj, sample_rows input, uint32_t* input_counter,
                       uint32_t input_available, sample_planes output, uint32_t* group_counter,
                       uint32_t groups_available);

  sample_rows conversion_buffers[MAX_COMPONENTS];
  uint32_t rows_remaining;
  int32_t fill_row;
  int32_t group_start;  // context mode only
  int32_t fill_stop;    // context mode only
};

namespace tessera {

void create_encoder_prep_buffer(jpeg_compressor* obj, bool whole_image_needed);

// Bytes per sample of the preprocessing rows: 2 for 12-bit samples.
uint32_t prep_sample_bytes(const jpeg_compressor* obj);

// Width of a component's conversion rows: the image rounded up to whole
// blocks of the downsampled component, so the downsampler can widen in place
// (in samples; prep_sample_bytes each).
uint32_t conversion_row_width(const jpeg_compressor* obj, const jpeg_component* comp);

}  // namespace tessera
