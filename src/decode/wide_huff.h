// Block decoding of the sequential Huffman decoder for 12-bit scans. Their
// coefficients carry up to 15 value bits, and with a fine table many
// symbols' code and value bits together overflow the combined lookups of
// the 8-bit path, which then takes a second lookup, a separate take of the
// value bits and one more branch the data decide. Here the short symbols
// come one or two at a time from a pair table as the 8-bit path's, but a
// bit wider (a fine table's symbols are longer), and every other code of
// up to WIDE_BITS bits from one lookup that gives its length, run and
// value size: the value bits, however many, are cut from the same buffered
// word by shifts.
#pragma once

#include <cstdint>

#include "decode/huff_decoder.h"
#include "frame/utils.h"

namespace tessera {

// Lookup width of the wide tables: the codes an optimized table gives the
// symbols of a 12-bit photo are nearly all this short.
inline constexpr int32_t WIDE_BITS = 11;

// Fields of a `symbols` entry (0 = a code longer than WIDE_BITS): bits 0..4
// the code length, bits 5..9 the code length plus the value bits, bits
// 10..13 the value bits s, bits 16..19 the run r (0 in a DC table).
inline constexpr uint32_t WIDE_END_OF_BAND = 1u << 20;  // AC s = 0 and r < 15

// Both indexed by the next WIDE_BITS bits: every code that short, and (AC
// tables) the symbols whose code and value bits lie within them, one or
// two as in fast_pair (the same fields).
struct wide_huff_tables {
  uint32_t symbols[1 << WIDE_BITS];
  uint64_t pairs[1 << WIDE_BITS];
};

// Builds (or rebuilds in place) table->wide, allocating it first from the
// per-image pool; the table's other fields are built already.
void build_wide_table(jpeg_decompressor* obj, huff_decode_table* table, bool is_dc);

// The value of s bits (0 <= s <= 15) at the top of `bits`: 0 for s = 0, and
// a value whose first bit is clear is negative, without a branch.
[[gnu::always_inline]] inline int32_t wide_value(uint64_t bits, int32_t s) {
  const auto raw = static_cast<int32_t>((bits >> 1) >> (63 - s));
  const int32_t positive = static_cast<int32_t>(static_cast<int64_t>(bits) >> 63);
  return raw + (~positive & (1 - (1 << s)));
}

// One symbol and its value bits with at least SAFE_BITS buffered: the
// entry (its fields as a `symbols` entry, built for a long code too) and
// the value.
[[gnu::always_inline]] inline uint32_t take_wide_symbol(bit_reader& br,
                                                        const huff_decode_table* table, bool is_dc,
                                                        int32_t& value) {
  uint32_t entry = table->wide->symbols[peek_bits(br, WIDE_BITS)];
  if (entry == 0) [[unlikely]] {
    // Longer than WIDE_BITS: no shorter prefix is a code.
    const int32_t rs = slow_copy(br, table, WIDE_BITS + 1);
    const int32_t s = is_dc ? rs : rs & 15;
    const int32_t r = is_dc ? 0 : rs >> 4;
    value = wide_value(br.bit_buffer, s);
    drop_bits(br, s);
    if (!is_dc && s == 0 && r != 15) return WIDE_END_OF_BAND;
    return static_cast<uint32_t>(r) << 16 | static_cast<uint32_t>(s) << 10;
  }
  const int32_t s = static_cast<int32_t>(entry >> 10) & 15;
  value = wide_value(br.bit_buffer << (entry & 31), s);
  drop_bits(br, static_cast<int32_t>(entry >> 5) & 31);
  return entry;
}

// DC difference of one block; false when the source suspended.
[[gnu::always_inline]] inline bool decode_wide_dc(bit_reader& br, const huff_decode_table* dc,
                                                  int32_t& diff) {
  if (br.bit_count < SAFE_BITS) {
    if (!fill_bits(br, 0)) return false;
    if (br.bit_count < SAFE_BITS) return decode_dc_slowly(br, dc, diff);
  }
  take_wide_symbol(br, dc, true, diff);
  return true;
}

// The AC coefficients of one block, stored at their natural positions when
// store is set and only parsed otherwise; false when the source suspended.
// Below SAFE_BITS buffered (near the end of the buffer or of a segment) the
// symbol-by-symbol path with its own refills, as in the 8-bit path.
template <bool store>
[[gnu::always_inline]] inline bool decode_wide_ac(bit_reader& br, const huff_decode_table* ac,
                                                  coef_t* block) {
  const uint64_t* pairs = ac->wide->pairs;
  for (int32_t k = 1; k < BLOCK_AREA; ++k) {
    if constexpr (store) {
      // The short symbols, one or two at a time as in the 8-bit path. An
      // entry uses no more than the WIDE_BITS it looks at, so these need
      // only that many buffered, and the refills come half as often.
      if (br.bit_count < WIDE_BITS && !fill_bits(br, 0)) return false;
      if (br.bit_count >= WIDE_BITS) [[likely]] {
        const pair_step step = take_pair(br, pairs[peek_bits(br, WIDE_BITS)], k, block);
        if (step == pair_step::ended) break;
        if (step == pair_step::next) continue;
      }
    }
    if (br.bit_count < SAFE_BITS && !fill_bits(br, 0)) return false;
    if (br.bit_count >= SAFE_BITS) [[likely]] {
      int32_t value;
      const uint32_t entry = take_wide_symbol(br, ac, false, value);
      if (entry & WIDE_END_OF_BAND) break;
      // A run of sixteen zeros stores its zero value at the run's last
      // position, which the caller zeroed and no earlier symbol reached;
      // a run past 63 lands on the guard entries (position 63).
      k += static_cast<int32_t>(entry >> 16) & 15;
      if constexpr (store) block[natural_order[k]] = static_cast<coef_t>(value);
      continue;
    }
    const int32_t rs = decode_symbol(br, ac);
    if (rs < 0) return false;
    const ac_step step = take_ac_symbol<store>(br, rs, k, block);
    if (step == ac_step::suspended) return false;
    if (step == ac_step::ended) break;
  }
  return true;
}

}  // namespace tessera
