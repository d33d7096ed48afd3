// The example Huffman tables published with the JPEG standard (DC and AC,
// luminance and chrominance), shared by the encoder (its default tables) and
// the decoder (motion-JPEG frames that leave them out).
#pragma once

#include <cstdint>

namespace tessera {

// A Huffman table as code-length counts (bits[0] unused) plus its symbols.
struct standard_huff_table {
  uint8_t bits[17];
  const uint8_t* values;
};

extern const standard_huff_table std_dc_luma;
extern const standard_huff_table std_dc_chroma;
extern const standard_huff_table std_ac_luma;
extern const standard_huff_table std_ac_chroma;

}  // namespace tessera
