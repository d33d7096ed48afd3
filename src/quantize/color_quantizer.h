// Color quantizer interface: reduces color-converted output rows to one colormap index per
// pixel; the master creates and starts it, the post-processor feeds it.
#pragma once

#include <cstdint>

#include "tessera/tessera.h"

// Operation slots shared by both quantizers, in this order; each quantizer's
// private state follows in its own record.
struct color_quantizer {
  // Starts a pass; is_prescan selects the statistics pass of two-pass mode.
  void (*setup_pass)(jpeg_decompressor* obj, bool is_prescan);
  // Maps row_count rows of output_width pixels (output_color_channels bytes
  // each) to index rows of output_width bytes. A prescan ignores `output`,
  // which may be null.
  void (*quantize_rows)(jpeg_decompressor* obj, sample_rows input, sample_rows output,
                        uint32_t row_count);
  void (*close_pass)(jpeg_decompressor* obj);
  // The caller installed a new colormap (buffered-image mode).
  void (*colormap_changed)(jpeg_decompressor* obj);
};
