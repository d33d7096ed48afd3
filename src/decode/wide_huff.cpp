// The wide lookup tables of 12-bit sequential scans.
#include "decode/wide_huff.h"

#include "frame/allocator.h"
#include "frame/huff_codes.h"

namespace tessera {

namespace {

// The pair of a `symbols` entry a at lookup index i (see fast_pair), found
// the way build_pair_table finds them: the value bits of a symbol lie
// within the lookup when its code and value bits do, and the symbol after
// it is looked up from the remaining bits shifted up.
uint64_t pair_of(const uint32_t* symbols, int32_t i, uint32_t a) {
  constexpr int32_t size = 1 << WIDE_BITS;
  const int32_t used = static_cast<int32_t>(a >> 5) & 31;
  if (a == 0 || used > WIDE_BITS) return 0;
  if (a & WIDE_END_OF_BAND) return static_cast<uint64_t>(used) | FAST_PAIR_ENDS;
  auto value_at = [](int32_t index, uint32_t entry, int32_t end) {
    const int32_t s = static_cast<int32_t>(entry >> 10) & 15;
    const int32_t raw = (index >> (WIDE_BITS - end)) & ((1 << s) - 1);
    return static_cast<uint64_t>(static_cast<uint16_t>(s == 0 ? 0 : extend(raw, s)));
  };
  const uint64_t value_a = value_at(i, a, used);
  uint64_t pair = static_cast<uint64_t>(used) | static_cast<uint64_t>((a >> 16) & 15) << 8 |
                  value_a << 32 | value_a << 48;
  const uint32_t b = used < WIDE_BITS ? symbols[(i << used) & (size - 1)] : 0;
  const int32_t length = static_cast<int32_t>(b >> 5) & 31;
  if (b != 0 && used + length <= WIDE_BITS) {
    pair = (pair & ~uint64_t{0xFF}) | static_cast<uint64_t>(used + length) | FAST_PAIR_TWO;
    if (b & WIDE_END_OF_BAND) {
      pair |= FAST_PAIR_ENDS;
    } else {
      // The second symbol's bits, shifted up to the top of the lookup.
      const uint64_t value_b = value_at((i << used) & (size - 1), b, length);
      pair = (pair & ~(uint64_t{0xFFFF} << 48)) | value_b << 48 |
             static_cast<uint64_t>(((b >> 16) & 15) + 1) << 12;
    }
  }
  return pair;
}

}  // namespace

void build_wide_table(jpeg_decompressor* obj, huff_decode_table* table, bool is_dc) {
  constexpr int32_t size = 1 << WIDE_BITS;
  if (table->wide == nullptr) table->wide = alloc_small<wide_huff_tables>(obj, POOL_PER_IMAGE);
  uint32_t* wide = table->wide->symbols;
  for (int32_t i = 0; i < size; ++i) wide[i] = 0;
  // The source table passed generate_huff_codes when the table was built.
  huff_code_list list;
  generate_huff_codes(table->source_table, &list);
  const jpeg_huff_table* source = table->source_table;
  for (int32_t p = 0, l = 1; l <= WIDE_BITS; ++l) {
    for (int32_t n = 0; n < source->bits[l]; ++n, ++p) {
      const uint32_t symbol = source->values[p];
      const uint32_t run = is_dc ? 0 : symbol >> 4;
      const uint32_t bits = is_dc ? symbol : symbol & 15;
      uint32_t entry = static_cast<uint32_t>(l) | (static_cast<uint32_t>(l) + bits) << 5 |
                       bits << 10 | run << 16;
      if (!is_dc && bits == 0 && run != 15) entry |= WIDE_END_OF_BAND;
      const auto first = static_cast<int32_t>(list.codes[p] << (WIDE_BITS - l));
      for (int32_t i = first; i < first + (1 << (WIDE_BITS - l)); ++i) wide[i] = entry;
    }
  }
  if (is_dc) return;
  for (int32_t i = 0; i < size; ++i) table->wide->pairs[i] = pair_of(wide, i, wide[i]);
}

}  // namespace tessera
