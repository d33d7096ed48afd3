// Lossless decoder: the lossless (SOF3) process. Takes the place of the
// entropy decoder and the coefficient buffer for such a frame: each scan's
// differences become planes of 16-bit samples, which the 16-bit output
// calls then copy out: whole-image planes for a multi-scan image (or in
// buffered mode), two MCU rows decoded as they are read for a single scan.
#pragma once

#include <cstdint>

#include "tessera/tessera.h"

namespace tessera {

// Output geometry of a lossless image: full size, no scaling, one sample
// per output component (the datastream's components, or the first alone
// for gray output).
void compute_lossless_output_dimensions(jpeg_decompressor* obj);

// Checks the requested output, creates the decoder (obj->coef_buffer and
// obj->entropy point into it) and its planes. Called by the decompression
// master in place of the DCT pipeline.
void create_lossless_decoder(jpeg_decompressor* obj);

// Copies up to row_capacity full-size rows (output_channels samples per
// pixel) from the decoded planes, from obj->output_row on; the row count
// (fewer when a streamed image's source suspended).
uint32_t read_lossless_rows(jpeg_decompressor* obj, uint16_t** rows, uint32_t row_capacity);

// Copies one MCU row of every component at its own sampling (max_v_factor
// image rows); planes[c] receives v_factor rows of component c. False when
// the source suspended before the row was decoded.
bool read_lossless_planes(jpeg_decompressor* obj, uint16_t*** planes);

}  // namespace tessera
