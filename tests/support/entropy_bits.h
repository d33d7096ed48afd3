// Bit strings for the entropy encoder tests: a Huffman code as the encoder
// will write it, and a scan's bytes with byte stuffing taken out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "encode/huff_encoder.h"

namespace tessera_test {

// The code of `symbol` in `t`, most significant bit first ("0110").
std::string bits_of(const huff_encode_table* t, int symbol);
// Bytes to a bit string, removing the stuffed zero after each 0xFF.
std::string unstuffed_bits(const std::vector<uint8_t>& bytes);

}  // namespace tessera_test
