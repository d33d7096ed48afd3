// Compression parameters: defaults, color-space layouts, quality-scaled
// quantization tables, the standard Huffman tables and generated progressive scripts.
#pragma once

#include <cstdint>

#include "tessera/tessera.h"

namespace tessera {

// Quantization tables of T.81 Annex K (K.1 luminance, K.2 chrominance), natural order.
extern const uint32_t luma_quant_base[BLOCK_AREA];
extern const uint32_t chroma_quant_base[BLOCK_AREA];

// A Huffman table as code-length counts (bits[0] unused) plus its symbols.
struct standard_huff_table {
  uint8_t bits[17];
  const uint8_t* values;
};

// The four standard Huffman tables of T.81 Annex K (K.3 to K.6).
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
