// Decompression master: output geometry, the range-limit table, choice and
// creation of the pipeline modules, and the start and end of output passes.
#pragma once

#include <cstdint>

#include "tessera/tessera.h"

// Lives in the per-image pool (obj->master) from jpeg_start_decompress on.
struct decoder_master {
  // Start the modules for the next output pass.
  void (*prepare_output_pass)(jpeg_decompressor* obj);
  // Close the current output pass.
  void (*end_output_pass)(jpeg_decompressor* obj);

  // The pass being prepared is the prescan of two-pass quantization, which
  // delivers no rows.
  jpeg_bool dummy_pass;

  // Private state.
  int32_t passes_run;  // output passes completed (a preloading input pass counts)
  jpeg_bool merged_upsampling;
  color_quantizer* one_pass_quantizer;
  color_quantizer* two_pass_quantizer;
};

namespace tessera {

// Creates the master in the per-image pool, selects and creates every module
// the requested output needs, realizes the virtual arrays and starts the
// input pass of the first scan. Called by jpeg_start_decompress in
// DEC_HEADER_READY.
void create_decoder_master(jpeg_decompressor* obj);

// Computes the output geometry without checking the state; the exported
// jpeg_calc_output_dimensions checks it and calls this.
void compute_output_dimensions(jpeg_decompressor* obj);

// True when the merged upsampler can replace upsampling and color conversion
// (needs the geometry computed above).
bool merged_upsampling_eligible(const jpeg_decompressor* obj);

// Creates the entropy decoder the frame needs (Huffman or arithmetic,
// sequential or progressive). False when a caller's on_fatal returned from
// an error on the way.
bool create_entropy_decoder(jpeg_decompressor* obj);

}  // namespace tessera
