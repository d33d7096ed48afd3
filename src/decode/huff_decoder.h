// Sequential Huffman decoder: turns the entropy-coded segment of a baseline or
// extended scan into quantized coefficients, one MCU at a time. Also home of
// the derived decoding table, the refill and the symbol decoders that the
// progressive decoder reuses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decode/bit_reader.h"
#include "frame/utils.h"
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
  // Optional, reset to null at every scan before setup_pass: for a scan of
  // one component, the coefficient buffer announces before every block that
  // the next `count` blocks are blocks col, col + 1, ... of block row `row`
  // of the component. The decoder passes over as many of them as it can
  // without reading data or changing a coefficient (inside an end-of-band
  // run over blocks with nothing to refine, or after the data ran out),
  // and returns how many; the next one is then decoded as usual. This
  // lets a run over a large empty image cost one step, not one per block.
  uint32_t (*pass_blocks)(jpeg_decompressor* obj, uint32_t row, uint32_t col, uint32_t count);
};

namespace tessera {

// Lookup width of the wide tables: codes of up to 10 bits decode in one step,
// and with the combined table a code and its value bits within 10 bits.
inline constexpr int32_t FAST_BITS = 10;

// Fields of a fast_value entry (0 = no entry: code or value bits overflow
// FAST_BITS). Bits 0..7 hold the bits consumed, bits 8..11 the run r, bits
// 16..31 the sign-extended value (the difference, for a DC table).
inline constexpr int32_t FAST_END_OF_BAND = 1 << 12;  // s = 0 and r < 15
inline constexpr int32_t FAST_ZERO_RUN = 1 << 13;     // s = 0 and r = 15: sixteen zeros

// Widest lookup of the skip chains (fast_skip): wider than FAST_BITS, so
// that one lookup passes over more of the short symbols a block ends with;
// a scan of few blocks builds its chains FAST_BITS wide, which costs a
// quarter as much.
inline constexpr int32_t SKIP_BITS = 12;
// Fields of a fast_skip entry: bits 0..5 the bits used (a whole shift
// count, so that consuming them needs no mask), bits 6..12 how far the
// zigzag position advances, an end of block counting as one position (64
// for any advance beyond the block, and where not even one symbol fits).
inline constexpr uint32_t FAST_SKIP_USED = 63;
inline constexpr int32_t FAST_SKIP_ADVANCE = 6;
inline constexpr uint16_t FAST_SKIP_END = 1 << 13;  // the chain ends the block

// Fields of a fast_pair entry (0 = no entry): bits 0..7 the bits used,
// bits 8..11 the run before the first value, bits 12..16 how far the second
// value lies past the first (0 when there is no second: the entry then
// stores its one value twice), bits 32..47 and 48..63 the two sign-extended
// values. An end of block stores a zero where the next value would go.
inline constexpr uint64_t FAST_PAIR_ENDS = uint64_t{1} << 17;  // ends the block
inline constexpr uint64_t FAST_PAIR_TWO = uint64_t{1} << 18;   // holds two symbols

struct wide_huff_tables;  // decode/wide_huff.h

}  // namespace tessera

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
  // Indexed by the next FAST_BITS bits: length << 8 | symbol of a code of up
  // to FAST_BITS bits, 0 for a longer code.
  uint16_t fast_symbol[1 << tessera::FAST_BITS];
  // Indexed by the next FAST_BITS bits: a symbol decoded together with its
  // value bits (see FAST_END_OF_BAND). DC tables hold run 0 and the
  // difference; the symbol is read as an AC (run, size) pair otherwise.
  int32_t fast_value[1 << tessera::FAST_BITS];
  // The block tables of the sequential decoder's AC tables, which that
  // decoder builds when it needs them (null until then in the tables
  // build_huff_decode_table allocates; no other decoder reads them):
  // fast_skip, for coefficients that are parsed but not kept: indexed by the
  // next skip_bits bits (FAST_BITS or SKIP_BITS), the whole symbols (with value bits) that lie
  // within them, up to and including an end of block (see FAST_SKIP_END); an advance past
  // the block when not even one symbol fits. fast_pair, for coefficients that are kept: indexed by
  // the next FAST_BITS bits, the fast_value entry laid out as FAST_PAIR_TWO describes, joined with
  // the symbol after it when that one also lies within the bits. A block's short symbols then cost
  // half the dependent lookups that bound the block loop, and one entry needs no branch on how many
  // symbols it holds.
  uint16_t* fast_skip;
  int32_t skip_bits;
  uint64_t* fast_pair;
  // The sequential decoder's tables of 12-bit scans (decode/wide_huff.h),
  // null until one needs them.
  tessera::wide_huff_tables* wide;
};

namespace tessera {

void create_huff_decoder(jpeg_decompressor* obj);

// Builds (or rebuilds in place) the decoding table for dc_huff_tables[slot]
// (is_dc) or ac_huff_tables[slot] into *table_ptr, allocating it first from
// the per-image pool when *table_ptr is null. Bad tables are fatal.
// DC symbols (bit counts of a difference) may go up to max_dc_symbol: 15
// for DCT data, 16 for lossless differences.
void build_huff_decode_table(jpeg_decompressor* obj, bool is_dc, int32_t slot,
                             huff_decode_table** table_ptr, int32_t max_dc_symbol = 15);

// The sequential decoder's state between two MCUs of a scan: where its bit
// reader stands in the source's buffer, the DC predictions (by position in
// scan_components) and the MCUs left in the restart interval and the scan.
// Lets a scan's MCUs be decoded elsewhere and the decoder go on after them.
struct huff_position {
  const uint8_t* next_byte;
  size_t bytes_left;
  uint64_t bit_buffer;
  int32_t bit_count;
  uint32_t predictor[MAX_SCAN_COMPONENTS];
  uint32_t restarts_left;
  uint64_t mcus_left;
};

// Whether obj->entropy is the sequential Huffman decoder.
bool is_sequential_huff(const jpeg_decompressor* obj);
void read_huff_position(jpeg_decompressor* obj, huff_position* at);
void write_huff_position(jpeg_decompressor* obj, const huff_position* at);

// A copy of the decoder's record (huff_decoder_record_size bytes at
// `record`), sharing its tables: an object's view that decodes with it
// keeps the end-of-data state to itself.
size_t huff_decoder_record_size();

// The most a decode may still take for tables once its image has started:
// a definition of every table slot the datastream may fill later, and the
// decode tables (with their block tables) every slot may need. A threaded
// stage sets this aside.
size_t later_tables_bound();
entropy_decoder* copy_huff_decoder(const jpeg_decompressor* obj, void* record);

// One MCU of the current scan at the reader, with no restart processing:
// into `blocks` (zeroed by the caller) as decode_mcu_blocks stores them, or
// with blocks null only parsed, the predictions still kept. False when the
// source suspended.
bool decode_huff_mcu(jpeg_decompressor* obj, bit_reader& br, uint32_t* predictor,
                     coef_block** blocks);

// Builds the skip chains of every AC table of the scan, which parsing an
// MCU (decode_huff_mcu with blocks null) uses for every component; a scan
// builds them only for the components whose coefficients it drops. Call
// it on the object, before views decode with its tables.
void prepare_huff_parsing(jpeg_decompressor* obj);

// Bit-by-bit decode of a code of at least min_length bits; the symbol, or -1
// when the source suspended. A code longer than 16 bits warns and gives 0.
int32_t decode_symbol_slow(bit_reader* reader, uint64_t bit_buffer, int32_t bit_count,
                           const huff_decode_table* table, int32_t min_length);

// Hands the whole bytes still buffered where a segment ends (at a restart
// or the scan's end) to the marker reader's count of skipped bytes: they
// lie between the segment's last code and its marker. Bytes of 1 bits
// right before the marker are the encoder's padding and are not counted.
// When the marker has already been found the marker reader skips nothing
// more and would not report them, so they are reported here. Bits supplied
// after a premature end are no data and are never counted.
void release_buffered_bytes(jpeg_decompressor* obj, uint64_t bit_buffer, int32_t bit_count);

// MCUs in the current scan (the decoders count them down to find its end).
inline uint64_t mcus_in_scan(const jpeg_decompressor* obj) {
  return static_cast<uint64_t>(obj->mcus_per_row) * obj->mcu_rows_in_scan;
}

inline int32_t slow_copy(bit_reader& br, const huff_decode_table* table, int32_t min_length) {
  bit_reader copy = br;
  const int32_t symbol = decode_symbol_slow(&copy, br.bit_buffer, br.bit_count, table, min_length);
  br = copy;
  return symbol;
}

// Next Huffman symbol, or -1 when the source suspended, with the refills and
// the zero fill at the end of a segment placed exactly where a reader that
// looks 8 bits ahead needs them. Used whenever fewer than SAFE_BITS are
// buffered, so that the bits supplied past the end of a segment, and the
// whole bytes left at a restart, do not depend on the fast paths.
inline int32_t decode_symbol(bit_reader& br, const huff_decode_table* table) {
  if (br.bit_count < LOOKAHEAD_BITS) {
    if (!fill_bits(br, 0)) return -1;
    // A marker stopped the refill short of 8 bits.
    if (br.bit_count < LOOKAHEAD_BITS) return slow_copy(br, table, 1);
  }
  const int32_t look = static_cast<int32_t>(peek_bits(br, LOOKAHEAD_BITS));
  const int32_t length = table->lookahead_length[look];
  if (length != 0) {
    drop_bits(br, length);
    return table->lookahead_symbol[look];
  }
  return slow_copy(br, table, LOOKAHEAD_BITS + 1);
}

// Next Huffman symbol when at least SAFE_BITS bits are buffered: one lookup
// for codes of up to FAST_BITS bits, the canonical search for longer ones.
inline int32_t decode_symbol_buffered(bit_reader& br, const huff_decode_table* table) {
  const int32_t entry = table->fast_symbol[peek_bits(br, FAST_BITS)];
  if (entry != 0) {
    drop_bits(br, entry >> 8);
    return entry & 0xFF;
  }
  // Longer than FAST_BITS: no shorter prefix is a code, so the first length
  // whose prefix is within that length's codes is the code's length. All 16
  // bits a code may have are buffered; with no code among them the slow path
  // reports the bad code as it always does.
  for (int32_t length = FAST_BITS + 1; length <= 16; ++length) {
    const auto code = static_cast<int32_t>(peek_bits(br, length));
    if (code <= table->last_code_of_length[length]) {
      drop_bits(br, length);
      return table->source_table->values[code + table->value_index_delta[length]];
    }
  }
  return slow_copy(br, table, FAST_BITS + 1);
}

// The block decoders' shared steps, always inlined so that the caller's
// reader stays in registers.

// The DC difference with fewer than SAFE_BITS buffered after a refill
// (near the end of the buffer or of a segment): the symbol and its value
// bits with their own refills; false when the source suspended.
[[gnu::always_inline]] inline bool decode_dc_slowly(bit_reader& br, const huff_decode_table* dc,
                                                    int32_t& diff) {
  const int32_t s = decode_symbol(br, dc);
  if (s < 0) return false;
  diff = 0;
  if (s != 0) {
    if (!need_bits(br, s)) return false;
    diff = extend_nonzero(take_bits(br, s), s);
  }
  return true;
}

enum class ac_step { next, ended, suspended };

// AC symbol rs at zigzag position k (before its run): its value bits taken,
// the value stored at its natural position when `store`, k moved to it.
// A run past 63 lands on the guard entries (position 63).
template <bool store>
[[gnu::always_inline]] inline ac_step take_ac_symbol(bit_reader& br, int32_t rs, int32_t& k,
                                                     coef_t* block) {
  const int32_t r = rs >> 4;
  const int32_t s = rs & 15;
  if (s != 0) {
    k += r;
    if (!need_bits(br, s)) return ac_step::suspended;
    const int32_t bits = take_bits(br, s);
    if constexpr (store) block[natural_order[k]] = static_cast<coef_t>(extend_nonzero(bits, s));
  } else {
    if (r != 15) return ac_step::ended;
    k += 15;
  }
  return ac_step::next;
}

// A fast_pair entry looked up at zigzag position k: its one or two symbols
// stored and k moved to the last, the second only while the first leaves
// the position inside the block, as the symbol loop would have found it.
// not_taken when the entry does not apply (no entry, or a second symbol
// past the block's end).
enum class pair_step { not_taken, next, ended };
[[gnu::always_inline]] inline pair_step take_pair(bit_reader& br, uint64_t pair, int32_t& k,
                                                  coef_t* block) {
  const int32_t first = k + static_cast<int32_t>((pair >> 8) & 15);
  if (pair == 0 || (first >= BLOCK_AREA - 1 && (pair & FAST_PAIR_TWO))) return pair_step::not_taken;
  drop_bits(br, static_cast<int32_t>(pair & 0xFF));
  block[natural_order[first]] = static_cast<coef_t>(pair >> 32);
  if (pair & FAST_PAIR_ENDS) return pair_step::ended;
  k = first + static_cast<int32_t>((pair >> 12) & 31);
  block[natural_order[k]] = static_cast<coef_t>(pair >> 48);
  return pair_step::next;
}

}  // namespace tessera
