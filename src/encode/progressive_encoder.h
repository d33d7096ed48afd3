// Progressive Huffman entropy encoder: DC and AC first and refinement scans
// with end-of-band runs and buffered correction bits.
#pragma once

#include <cstdint>

#include "encode/bit_writer.h"
#include "encode/huff_encoder.h"
#include "tessera/tessera.h"

struct progressive_encoder : entropy_encoder {
  bool stats_only;
  // Output position (the sink's fields, copied in and out by every call)
  // and the pending bits (at most 7 between calls); writer.out is &output.
  tessera::byte_output output;
  tessera::bit_writer writer;
  int32_t dc_pred[MAX_SCAN_COMPONENTS];
  int32_t band_table;
  uint32_t eob_run;
  uint32_t pending_bits;
  uint8_t* correction_bits;  // one bit (0 or 1) per byte, 1000 and 8 spare zeros
  uint32_t mcus_to_restart;
  int32_t restart_index;
  huff_encode_table* code_tables[HUFF_SLOTS];
  int32_t* symbol_counts[HUFF_SLOTS];     // 257 counts each
  tessera::entropy_prep_kernels kernels;  // chosen for this machine at setup_pass
};

namespace tessera {

void create_progressive_encoder(jpeg_compressor* obj);

}  // namespace tessera
