// Coefficient coding shared by the sequential and the progressive Huffman
// encoders: DC differences and runs of AC values in zigzag order, written
// through a code table or counted for optimal tables by the same walk.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "encode/bit_writer.h"
#include "encode/huff_encoder.h"
#include "frame/errors.h"
#include "frame/utils.h"

namespace tessera {

// Largest magnitude classes of 8-bit data: DC differences up to 2047
// (11 bits), AC values up to 1023 (10 bits); 12-bit data add four bits to
// each (checked only when a value passes the 8-bit class).
inline constexpr int32_t kMaxDcClass = 11;
inline constexpr int32_t kMaxAcClass = 10;
inline constexpr int32_t kWideExtraClasses = 4;

// A magnitude beyond the 8-bit class `max_class` is still coded at 12 bits
// when it fits four more bits.
inline bool wide_class_fits(const jpeg_compressor* obj, uint32_t magnitude, int32_t max_class) {
  return obj->precision > 8 && magnitude >> (max_class + kWideExtraClasses) == 0;
}

// Output policy of an output pass: each symbol's code and its extra bits go
// out as one field of at most 16 + 15 bits.
struct symbol_writer {
  static constexpr bool kWrites = true;
  bit_writer* w;
  const huff_encode_table* table;

  bool symbol(int32_t symbol, uint32_t extra, int32_t extra_count) const {
    const int32_t length = table->length_of[symbol];
    if (length == 0) [[unlikely]]
      raise_error(w->out->obj, msg::huff_missing_code);
    return put_bits(*w, (uint64_t{table->code_of[symbol]} << extra_count) | extra,
                    length + extra_count);
  }
  bool bits(uint32_t value, int32_t count) const { return put_bits(*w, value, count); }
};

// Output policy of a statistics pass: the same calls, counting symbols only.
struct symbol_counter {
  static constexpr bool kWrites = false;
  int32_t* counts;  // 257 per table

  bool symbol(int32_t symbol, uint32_t, int32_t) const {
    counts[symbol]++;
    return true;
  }
  bool bits(uint32_t, int32_t) const { return true; }
};

// Output policy of a statistics pass that also records each symbol with
// its extra bits (see recorded_symbol), so that the output pass can code
// them without walking the coefficients again.
struct symbol_recorder {
  static constexpr bool kWrites = false;
  int32_t* counts;  // 257 per table
  uint32_t** next;  // where the next symbol goes
  uint32_t table;   // the table's number (see recorded_symbol)

  bool symbol(int32_t symbol, uint32_t extra, int32_t extra_count) const {
    counts[symbol]++;
    *(*next)++ = recorded_symbol(table, symbol, extra, extra_count);
    return true;
  }
  bool bits(uint32_t, int32_t) const { return true; }
};

// Output policy of a stretch coded apart: the same fields, unstuffed into
// the stretch's words (see bit_stretch).
struct stretch_symbol_writer {
  static constexpr bool kWrites = true;
  bit_stretch* part;
  const huff_encode_table* table;
  jpeg_compressor* obj;

  bool bits(uint64_t value, int32_t length) const {
    bit_stretch* st = part;
    if (length < st->free_bits) [[likely]] {
      st->acc = (st->acc << length) | value;
      st->free_bits -= length;
      return true;
    }
    const int32_t spill = length - st->free_bits;
    st->words[st->word_count++] = (st->acc << st->free_bits) | (value >> spill);
    st->acc = value;
    st->free_bits = 64 - spill;
    return true;
  }
  bool symbol(int32_t symbol, uint32_t extra, int32_t extra_count) const {
    const int32_t length = table->length_of[symbol];
    if (length == 0) [[unlikely]]
      raise_error(obj, msg::huff_missing_code);
    return bits((uint64_t{table->code_of[symbol]} << extra_count) | extra, length + extra_count);
  }
};

// Bits lo..hi (inclusive, 0 <= lo, hi <= 63) set; empty when hi < lo.
inline uint64_t bit_range(int32_t lo, int32_t hi) {
  if (hi < lo) return 0;
  return (~uint64_t{0} >> (63 - hi)) & (~uint64_t{0} << lo);
}

inline uint32_t abs_value(int32_t v) {
  const int32_t sign = v >> 31;
  return static_cast<uint32_t>((v ^ sign) - sign);
}

// The magnitude class of a value and its extra bits: the value itself when
// positive, the low bits of the one's complement of its magnitude when
// negative.
template <class Symbols>
inline bool code_value(const Symbols& out, int32_t run_and_zero, int32_t sign, uint32_t magnitude) {
  const auto nbits = static_cast<int32_t>(std::bit_width(magnitude));
  const uint32_t extra = (magnitude ^ static_cast<uint32_t>(sign)) & ((1u << nbits) - 1);
  return out.symbol(run_and_zero + nbits, extra, nbits);
}

template <class Symbols>
inline bool code_dc_difference(const Symbols& out, jpeg_compressor* obj, int32_t diff) {
  const int32_t sign = diff >> 31;
  const uint32_t magnitude = abs_value(diff);
  if (magnitude >> kMaxDcClass != 0 && !wide_class_fits(obj, magnitude, kMaxDcClass)) [[unlikely]] {
    raise_error(obj, msg::coef_out_of_range);
    return false;
  }
  return code_value(out, 0, sign, magnitude);
}

// Codes the coefficients of `mask` (zigzag positions from ss on) with their
// preceding zero runs, sixteen zeros at a time as 0xF0. `last` receives the
// last coded position (ss - 1 when none). False on suspension or error.
template <class Symbols>
inline bool code_ac_values(const Symbols& out, jpeg_compressor* obj, const coef_t* block,
                           uint64_t mask, int32_t ss, int32_t al, int32_t& last) {
  int32_t prev = ss - 1;
  while (mask != 0) {
    const auto k = static_cast<int32_t>(std::countr_zero(mask));
    mask &= mask - 1;
    int32_t run = k - prev - 1;
    prev = k;
    while (run > 15) [[unlikely]] {
        if (!out.symbol(0xF0, 0, 0)) return false;
        run -= 16;
      }
    const int32_t c = block[natural_order[k]];
    const uint32_t magnitude = abs_value(c) >> al;
    if (magnitude >> kMaxAcClass != 0 && !wide_class_fits(obj, magnitude, kMaxAcClass))
        [[unlikely]] {
      raise_error(obj, msg::coef_out_of_range);
      return false;
    }
    if (!code_value(out, run << 4, c >> 31, magnitude)) return false;
  }
  last = prev;
  return true;
}

// One block of a sequential scan: DC difference, AC values, end of block.
// `nonzero` has bit k set for each nonzero coefficient at zigzag position k.
template <class Symbols>
inline bool code_sequential_block(const Symbols& dc, const Symbols& ac, jpeg_compressor* obj,
                                  const coef_t* block, uint64_t nonzero, int32_t last_dc) {
  if (!code_dc_difference(dc, obj, block[0] - last_dc)) return false;
  int32_t last = 0;
  if (!code_ac_values(ac, obj, block, nonzero & ~uint64_t{1}, 1, 0, last)) return false;
  if (last < BLOCK_AREA - 1) return ac.symbol(0x00, 0, 0);
  return true;
}

}  // namespace tessera
