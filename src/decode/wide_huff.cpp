// The wide lookup tables of 12-bit sequential scans.
#include "decode/wide_huff.h"

#include "frame/allocator.h"
#include "frame/huff_codes.h"

namespace tessera {

void build_wide_table(jpeg_decompressor* obj, huff_decode_table* table, bool is_dc) {
  constexpr int32_t size = 1 << WIDE_BITS;
  if (table->fast_wide == nullptr)
    table->fast_wide = alloc_small<uint32_t>(obj, POOL_PER_IMAGE, size);
  uint32_t* wide = table->fast_wide;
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
}

}  // namespace tessera
