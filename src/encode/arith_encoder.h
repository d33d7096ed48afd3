// Arithmetic entropy encoder: the adaptive binary arithmetic coder of the
// standard with its DC and AC conditioning, for sequential scans and for the
// four kinds of progressive scan. It adapts as it codes, so it needs no
// statistics pass and no tables in the datastream.
#pragma once

#include <cstdint>

#include "tessera/tessera.h"

namespace tessera {

// Creates the encoder in the per-image pool and stores it in obj->entropy.
// It offers the entropy_encoder interface; a sink that suspends is an error
// (message 24).
void create_arith_encoder(jpeg_compressor* obj);

// Lossless arithmetic coding (SOF11), driven by the lossless encoder one
// MCU row at a time: each difference is conditioned on the classes of the
// differences coded to its left and above in the same component.
struct lossless_arith_encoder;

// Created with the lossless encoder: `row_samples` is the most samples one
// component has in an MCU row, `width` the most in one of its rows.
lossless_arith_encoder* create_lossless_arith_encoder(jpeg_compressor* obj, uint32_t row_samples,
                                                      uint32_t width);

// A new scan of obj's scan components, scan_rows rows of scan_width samples
// each per MCU row: their tables, checked with their conditioning, fresh
// statistics and a new segment.
void open_lossless_arith_scan(jpeg_compressor* obj, lossless_arith_encoder* self,
                              const uint32_t* scan_width, const int32_t* scan_rows);

// One MCU row of differences (diffs[ci] as laid out for the scan, taken
// modulo 2^16) in the scan's MCU order; interval_start: the row above
// counts as zero.
void encode_lossless_arith_row(jpeg_compressor* obj, lossless_arith_encoder* self,
                               const int32_t* const* diffs, bool interval_start);

// Ends the segment, writes restart marker RSTn (n = 0..7) and starts the
// next segment with fresh statistics.
void write_lossless_arith_restart(jpeg_compressor* obj, lossless_arith_encoder* self, int32_t n);

// Ends the scan's last segment.
void close_lossless_arith_scan(jpeg_compressor* obj, lossless_arith_encoder* self);

}  // namespace tessera
