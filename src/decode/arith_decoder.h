// Arithmetic entropy decoder: the adaptive binary arithmetic decoder of the
// standard, with its DC and AC conditioning, for sequential scans and for the
// four kinds of progressive scan (DC/AC, first/refinement).
#pragma once

#include <cstdint>

#include "tessera/tessera.h"

namespace tessera {

// Creates the decoder in the per-image pool and stores it in obj->entropy
// (for a progressive frame also obj->coef_progress). It offers the
// entropy_decoder interface of the Huffman decoders, suspension included.
void create_arith_decoder(jpeg_decompressor* obj);

// Lossless arithmetic decoding (SOF11), driven by the lossless decoder one
// MCU row at a time: each difference is conditioned on the classes of the
// differences decoded to its left and above in the same component.
struct lossless_arith_decoder;

// Created with the lossless decoder: `row_samples` is the most samples one
// component has in an MCU row, `width` the most in one of its rows.
lossless_arith_decoder* create_lossless_arith_decoder(jpeg_decompressor* obj, uint32_t row_samples,
                                                      uint32_t width);

// A new scan of obj's scan components (the lossless decoder has laid out its
// MCUs): the statistics of their tables, checked with their conditioning,
// and a new segment. False after an error.
bool start_lossless_arith_scan(jpeg_decompressor* obj, lossless_arith_decoder* self,
                               const uint32_t* scan_width, const int32_t* scan_rows);

// After a restart marker: fresh statistics and a new segment.
void restart_lossless_arith(jpeg_decompressor* obj, lossless_arith_decoder* self);

// The differences of one MCU row into diffs[ci] (scan_rows rows of
// scan_width each); interval_start: the row above counts as zero. False
// when the source suspended, with nothing consumed. Damaged data set
// obj->entropy->data_exhausted after a warning.
bool decode_lossless_arith_row(jpeg_decompressor* obj, lossless_arith_decoder* self,
                               int32_t* const* diffs, bool interval_start);

}  // namespace tessera
