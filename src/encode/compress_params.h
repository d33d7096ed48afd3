// Compression parameters: defaults, color-space layouts, quality-scaled
// quantization tables, the standard Huffman tables and generated progressive scripts.
#pragma once

#include <cstdint>

#include "frame/standard_huff_tables.h"
#include "tessera/tessera.h"

namespace tessera {

// The example quantization tables published with the JPEG standard
// (luminance and chrominance), in natural order; quality scaling starts here.
extern const uint32_t luma_quant_base[BLOCK_AREA];
extern const uint32_t chroma_quant_base[BLOCK_AREA];

// Fills *slot (allocating it in the long-lived pool if null) with the given
// counts and symbols; raises message 8 if the counts total outside 1..256.
void install_huff_table(jpeg_compressor* obj, jpeg_huff_table** slot, const uint8_t bits[17],
                        const uint8_t* values);

// DC/AC slot 0 = luminance, DC/AC slot 1 = chrominance.
void install_standard_huff_tables(jpeg_compressor* obj);

}  // namespace tessera
