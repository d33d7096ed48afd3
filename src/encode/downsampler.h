// Downsampler: reduces each full-resolution plane of a row group to its
// component's sampling, widening rows to whole blocks, optionally smoothing.
#pragma once

#include <cstdint>

#include "dsp/downsample.h"
#include "tessera/tessera.h"

using downsample_method = void (*)(jpeg_compressor* obj, jpeg_component* component,
                                   sample_rows input, sample_rows output);

struct downsampler {
  void (*setup_pass)(jpeg_compressor* obj);
  void (*downsample_group)(jpeg_compressor* obj, sample_planes input, uint32_t input_first_row,
                           sample_planes output, uint32_t output_group);

  bool needs_context_rows;
  downsample_method downsample_methods[MAX_COMPONENTS];
  // The caller's smoothing limited to 0..100: outside that range the filter
  // weights would turn negative or overflow.
  int32_t smoothing;
  // This CPU's row kernels, picked when the downsampler is set up for the
  // image (its only pass).
  tessera::downsample_kernels kernels;
};

namespace tessera {

void create_downsampler(jpeg_compressor* obj);

// Picks the row kernels of the given CPU level (creation uses cpu_flags();
// tests lower the level to compare whole images).
void select_downsampler_kernels(jpeg_compressor* obj, uint32_t cpu_flags);

// Sets samples input_cols..output_cols-1 of each row to the last real one.
void extend_rows_right(sample_rows rows, int32_t row_count, uint32_t input_cols,
                       uint32_t output_cols);

}  // namespace tessera
