// Decoder coefficient buffer: between the entropy decoder and the inverse DCT.
// Single-pass it decodes one iMCU row straight into sample rows; whole-image
// it keeps every coefficient in virtual arrays (multi-scan, buffered, coefficient
// reading), optionally smoothing blocks of incomplete progressive images.
#pragma once

#include <cstdint>

#include "tessera/tessera.h"

struct decoder_coef_buffer {
  void (*begin_input_scan)(jpeg_decompressor* obj);
  // One iMCU row of the current scan into the arrays; INPUT_SUSPENDED,
  // INPUT_ROW_COMPLETED or INPUT_SCAN_COMPLETED.
  int32_t (*absorb_scan_data)(jpeg_decompressor* obj);
  void (*begin_output_pass)(jpeg_decompressor* obj);
  // One iMCU row of every needed component into output (one sample_rows per
  // component index); same results as absorb_scan_data.
  int32_t (*decompress_rows)(jpeg_decompressor* obj, sample_planes output);
  // Whole-image arrays, one per component index; null in single-pass mode.
  virt_block_array* whole_image_arrays;
  // Single-pass mode, for a caller that keeps coefficients itself: the
  // current input iMCU row of the scan entropy-decoded into `rows` (per
  // component index, the row's first block row); same
  // results as absorb_scan_data. Null in whole-image mode.
  int32_t (*absorb_into_rows)(jpeg_decompressor* obj, block_rows* rows);
  // The image's scans were entropy-decoded ahead on the workers: in how
  // many jobs (0: they were not).
  uint32_t scans_decoded_ahead;
};

namespace tessera {

void create_decoder_coef_buffer(jpeg_decompressor* obj, bool whole_image_needed);

// The output iMCU row inverse-transformed from `rows` (per component index,
// the row's first block row) into output, as decompress_rows does from the
// whole-image arrays; INPUT_ROW_COMPLETED or INPUT_SCAN_COMPLETED.
int32_t reconstruct_imcu_row(jpeg_decompressor* obj, const block_rows* rows, sample_planes output);

// Single pass: whether input stands at the start of an iMCU row (and not
// inside one, after a suspension).
bool input_at_row_start(jpeg_decompressor* obj);

// Single pass: input moves on to iMCU row `row` (before the scan's last),
// whose predecessors were entropy-decoded elsewhere.
void move_input_to_row(jpeg_decompressor* obj, uint32_t row);

}  // namespace tessera
