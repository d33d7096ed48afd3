// Bit strings for the entropy encoder tests (see entropy_bits.h).
#include "support/entropy_bits.h"

namespace tessera_test {

std::string bits_of(const huff_encode_table* t, int symbol) {
  std::string s;
  // Code 5 with length 3 gives "101"; a symbol of length 0 has no code and gives an empty string.
  for (int i = t->length_of[symbol] - 1; i >= 0; i--)
    s += (t->code_of[symbol] >> i) & 1 ? '1' : '0';
  return s;
}

std::string unstuffed_bits(const std::vector<uint8_t>& bytes) {
  std::string s;
  for (size_t i = 0; i < bytes.size(); i++) {
    for (int b = 7; b >= 0; b--) s += (bytes[i] >> b) & 1 ? '1' : '0';
    // Only a zero is skipped: FF 00 yields eight ones, while FF D0 keeps both bytes.
    if (bytes[i] == 0xFF && i + 1 < bytes.size() && bytes[i + 1] == 0) i++;
  }
  return s;
}

}  // namespace tessera_test
