// Sequential Huffman decoder: turns the entropy-coded segment of a baseline or
// extended scan into quantized coefficients, one MCU at a time. Also home of
// the derived decoding table, the bit reader and the slow-path symbol decoder
// that the progressive decoder reuses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tessera/tessera.h"

// The entropy_decoder interface, shared by the sequential and the progressive
// decoder. The input controller calls setup_pass at every scan; the
// coefficient buffer calls decode_mcu_blocks with one MCU's block pointers
// (all blocks zeroed by the caller) and retries the same MCU when it returns
// false (the source suspended).
struct entropy_decoder {
  void (*setup_pass)(jpeg_decompressor* obj);
  bool (*decode_mcu_blocks)(jpeg_decompressor* obj, coef_block** blocks);
  // The data segment ended early and zero bits were supplied; while set,
  // decode_mcu_blocks decodes nothing until the next restart or scan.
  jpeg_bool data_exhausted;
};

// Derived form of one jpeg_huff_table.
struct huff_decode_table {
  // [l] = largest code of length l, or -1; [17] = 0xFFFFF ends the slow loop.
  int32_t last_code_of_length[18];
  // [l] = index in values of the first symbol of length l minus its code.
  int32_t value_index_delta[17];
  const jpeg_huff_table* source_table;
  // Indexed by the next 8 buffered bits: code length (0 = longer than 8).
  int32_t lookahead_length[256];
  uint8_t lookahead_symbol[256];
};

namespace tessera {

inline constexpr int32_t LOOKAHEAD_BITS = 8;
inline constexpr int32_t BIT_BUFFER_BITS = 32;
inline constexpr int32_t REFILL_TARGET = 25;

// Working state of the bit reader while one MCU is decoded; the decoders copy
// it into locals at the start of an MCU and write it back only at the end.
struct bit_reader {
  const uint8_t* next_byte;
  size_t bytes_left;
  int32_t bit_buffer;  // unread bits are the low bit_count bits, oldest highest
  int32_t bit_count;
  jpeg_decompressor* decompressor;
};

// Takes the next n buffered bits; the caller has made sure they are there.
inline int32_t take_bits(bit_reader& br, int32_t n) {
  br.bit_count -= n;
  return (br.bit_buffer >> br.bit_count) & ((1 << n) - 1);
}

// Sign extension of value bits as two tables: a value r of s bits below
// 2^(s-1) is negative and becomes r + (1 - 2^s).
inline constexpr int32_t kExtendThreshold[16] = {0,   1,   2,   4,    8,    16,   32,   64,
                                                 128, 256, 512, 1024, 2048, 4096, 8192, 16384};
inline constexpr int32_t kExtendOffset[16] = {
    0,       1 - 2,   1 - 4,    1 - 8,    1 - 16,   1 - 32,   1 - 64,    1 - 128,
    1 - 256, 1 - 512, 1 - 1024, 1 - 2048, 1 - 4096, 1 - 8192, 1 - 16384, 1 - 32768};

inline int32_t extend(int32_t r, int32_t s) {
  return r < kExtendThreshold[s] ? r + kExtendOffset[s] : r;
}

void create_huff_decoder(jpeg_decompressor* obj);

// Builds (or rebuilds in place) the decoding table for dc_huff_tables[slot]
// (is_dc) or ac_huff_tables[slot] into *table_ptr, allocating it first from
// the per-image pool when *table_ptr is null. Bad tables are fatal.
void build_huff_decode_table(jpeg_decompressor* obj, bool is_dc, int32_t slot,
                             huff_decode_table** table_ptr);

// Tops the bit buffer up to at least REFILL_TARGET bits, or to zero padding
// when a marker ends the segment (warning once when min_bits cannot be met).
// On true the new state is in reader; false means the source suspended.
bool refill_bit_buffer(bit_reader* reader, int32_t bit_buffer, int32_t bit_count, int32_t min_bits);

// Bit-by-bit decode of a code of at least min_length bits; the symbol, or -1
// when the source suspended. A code longer than 16 bits warns and gives 0.
int32_t decode_symbol_slow(bit_reader* reader, int32_t bit_buffer, int32_t bit_count,
                           const huff_decode_table* table, int32_t min_length);

}  // namespace tessera
