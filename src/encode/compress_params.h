// Compression parameters: defaults, color-space layouts, quality-scaled
// quantization tables, the standard Huffman tables and generated progressive scripts.
#pragma once

#include <cstdint>

#include "tessera/tessera.h"

namespace tessera {

// The example quantization tables published with the JPEG standard
// (luminance and chrominance), in natural order; quality scaling starts here.
extern const uint32_t luma_quant_base[BLOCK_AREA];
extern const uint32_t chroma_quant_base[BLOCK_AREA];

// A Huffman table as code-length counts (bits[0] unused) plus its symbols.
struct standard_huff_table {
  uint8_t bits[17];
  const uint8_t* values;
};

// The four example Huffman tables published with the JPEG standard
// (DC and AC, luminance and chrominance), used unless tables are optimized.
extern const standard_huff_table std_dc_luma;
extern const standard_huff_table std_dc_chroma;
extern const standard_huff_table std_ac_luma;
extern const standard_huff_table std_ac_chroma;

// Fills *slot (allocating it in the long-lived pool if null) with the given
// counts and symbols; raises message 8 if the counts total outside 1..256.
void install_huff_table(jpeg_compressor* obj, jpeg_huff_table** slot, const uint8_t bits[17],
                        const uint8_t* values);

// DC/AC slot 0 = luminance, DC/AC slot 1 = chrominance.
void install_standard_huff_tables(jpeg_compressor* obj);

}  // namespace tessera
