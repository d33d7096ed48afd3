// Canonical Huffman code assignment from a table's per-length counts, shared
// by the decoder's lookup tables and the encoder's code tables.
#pragma once

#include <cstdint>

#include "tessera/tessera.h"

namespace tessera {

// Code length and code of each entry of a table's symbol list, in list order;
// sizes[count] is 0 and ends the list.
struct huff_code_list {
  uint8_t sizes[257];
  uint32_t codes[256];
  int32_t count;
};

// Fills `out` from `source->bits`. Returns false when the counts describe no
// valid code (more than 256 symbols, or more codes of a length than fit in
// it); the caller reports that.
bool generate_huff_codes(const jpeg_huff_table* source, huff_code_list* out);

}  // namespace tessera
