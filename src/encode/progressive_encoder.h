// Progressive Huffman entropy encoder: DC and AC first and refinement scans
// with end-of-band runs and buffered correction bits.
#pragma once

#include <cstdint>

#include "encode/huff_encoder.h"
#include "tessera/tessera.h"

struct progressive_encoder : entropy_encoder {
  bool stats_only;
  uint8_t* out_next;
  size_t out_left;
  int32_t bit_acc;  // pending bits, left-aligned so the next byte is bits 16..23
  int32_t bit_count;
  jpeg_compressor* owner;
  int32_t dc_pred[MAX_SCAN_COMPONENTS];
  int32_t band_table;
  uint32_t eob_run;
  uint32_t pending_bits;
  uint8_t* correction_bits;  // one bit per byte, kCorrectionBitsCapacity
  uint32_t mcus_to_restart;
  int32_t restart_index;
  huff_encode_table* code_tables[HUFF_SLOTS];
  int32_t* symbol_counts[HUFF_SLOTS];  // 257 counts each
};

namespace tessera {

void create_progressive_encoder(jpeg_compressor* obj);

}  // namespace tessera
