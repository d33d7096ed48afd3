// Canonical Huffman code assignment shared by both directions.
#include "frame/huff_codes.h"

namespace tessera {

bool generate_huff_codes(const jpeg_huff_table* source, huff_code_list* out) {
  // Code lengths in symbol order.
  int32_t count = 0;
  for (int32_t length = 1; length <= 16; ++length) {
    const int32_t n = source->bits[length];
    if (count + n > 256) return false;
    for (int32_t i = 0; i < n; ++i) out->sizes[count++] = static_cast<uint8_t>(length);
  }
  out->sizes[count] = 0;
  out->count = count;

  // Canonical codes: consecutive within a length, doubled when the length grows.
  uint32_t code = 0;
  int32_t length = out->sizes[0];
  for (int32_t p = 0; out->sizes[p] != 0;) {
    while (out->sizes[p] == length) out->codes[p++] = code++;
    // The codes of this length must fit in it.
    if (code >= (1u << length)) return false;
    code <<= 1;
    ++length;
  }
  return true;
}

}  // namespace tessera
