// Sequential Huffman entropy encoder (baseline and extended scans), with the
// encoding-table builder and the optimal-table generator shared with the
// progressive encoder.
#pragma once

#include <cstdint>

#include "dsp/entropy_prep.h"
#include "tessera/tessera.h"

// The entropy encoder interface seen by the master and the coefficient
// buffer; both the sequential and the progressive encoder begin with it.
struct entropy_encoder {
  void (*setup_pass)(jpeg_compressor* obj, bool gather_statistics);
  // `blocks` holds the blocks_per_mcu blocks of one MCU in MCU order.
  // False means the sink suspended and the MCU must be offered again.
  bool (*encode_mcu_blocks)(jpeg_compressor* obj, coef_block* const* blocks);
  void (*close_pass)(jpeg_compressor* obj);
};

// Symbol-indexed code table derived from a jpeg_huff_table.
struct huff_encode_table {
  uint32_t code_of[256];  // right-aligned code bits
  int8_t length_of[256];  // 0 = the symbol has no code
};

struct huff_encoder : entropy_encoder {
  uint64_t bit_word;  // pending bits (0..7 between MCUs), right-aligned
  int32_t bit_word_count;
  int32_t dc_predictor[MAX_SCAN_COMPONENTS];
  uint32_t restarts_left;
  int32_t restart_number;
  huff_encode_table* dc_encode_tables[HUFF_SLOTS];
  huff_encode_table* ac_encode_tables[HUFF_SLOTS];
  int32_t* dc_frequencies[HUFF_SLOTS];  // 257 counts each
  int32_t* ac_frequencies[HUFF_SLOTS];
  tessera::entropy_kernels kernels;  // chosen for this machine at setup_pass
};

namespace tessera {

inline constexpr int32_t MAX_CODE_LENGTH_WORK = 32;

void create_huffman_encoder(jpeg_compressor* obj);

// Builds (allocating when *table is null) the encoding form of the
// compressor's DC or AC table in `slot`.
// DC symbols go up to max_dc_symbol: 15 for DCT data, 16 for lossless
// differences.
void build_huff_encode_table(jpeg_compressor* obj, bool is_dc, int32_t slot,
                             huff_encode_table** table, int32_t max_dc_symbol = 15);

// Fills dest->bits and dest->values with a length-limited optimal code for
// the counts freq[0..255] (freq[256] is used as scratch; all are consumed),
// and clears dest->sent.
void build_optimal_huff_table(jpeg_compressor* obj, jpeg_huff_table* dest, int32_t* freq);

// Zeroes the 257 symbol counts at `counts`, allocating them in the per-image
// pool on first use.
void reset_symbol_counts(jpeg_compressor* obj, int32_t*& counts);

// Replaces the compressor's DC or AC table in `slot` (allocating it when
// missing) by the optimal code for the counts `freq`, which it consumes.
void store_optimal_huff_table(jpeg_compressor* obj, bool is_dc, int32_t slot, int32_t* freq);

}  // namespace tessera
