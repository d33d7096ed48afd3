// Compression master: validates the parameters and the scan script, derives
// the frame and scan geometry, creates the pipeline and sequences its passes.
#pragma once

#include <cstdint>

#include "tessera/tessera.h"

// What one pass of the compressor does.
enum : int32_t {
  PASS_MAIN = 0,        // reads caller rows (writes scan 0 or gathers statistics)
  PASS_STATISTICS = 1,  // counts symbols over buffered coefficients
  PASS_OUTPUT = 2       // writes one scan from buffered coefficients
};

struct encoder_master {
  void (*prepare_pass)(jpeg_compressor* obj);
  void (*begin_pass)(jpeg_compressor* obj);
  void (*end_pass)(jpeg_compressor* obj);
  jpeg_bool needs_begin_pass;  // headers are still to be written by the next row call
  jpeg_bool last_pass;         // the current pass is the last one
  int32_t pass_kind;
  int32_t pass_index;
  int32_t pass_count;
  int32_t scan_index;
};

namespace tessera {

// Builds every module of a scanline or raw-data compression, realizes the
// virtual arrays and writes the start of the datastream.
void create_compression_modules(jpeg_compressor* obj);

// Creates the master, validates the image and the script and plans the
// passes. `coefficients_only` is set by the transcoding start-up (no main pass).
void create_encoder_master(jpeg_compressor* obj, bool coefficients_only);

// Checks that the script is well formed and codes every coefficient bit in
// a legal order; decides between a sequential and a progressive frame.
void validate_scan_script(jpeg_compressor* obj);

// Creates the entropy encoder the parameters ask for (Huffman or
// arithmetic, sequential or progressive). False when a caller's on_fatal
// returned from an error on the way.
bool create_entropy_encoder(jpeg_compressor* obj);

}  // namespace tessera
