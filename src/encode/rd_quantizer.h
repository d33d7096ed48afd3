// Rate-distortion quantizer: at effort above 0 it decides each block's
// quantized values (which coefficients to round down, which trailing ones to
// drop and where the block ends) by weighing the error against the bits the
// Huffman code in use charges for them. The entropy coders only write what it
// decided.
#pragma once

#include <cstdint>

#include "tessera/tessera.h"

namespace tessera {

// Whether the effort asks for the quantizer: above 0, with Huffman coding
// (whose code lengths are the rate it weighs).
bool rd_wanted(const jpeg_compressor* obj);

// Rounds of deciding again with the optimized tables' code lengths after the
// main pass: 0 at effort 0 and 1.
int32_t rd_refinement_rounds(const jpeg_compressor* obj);

// Builds the quantizer when the effort asks for one (obj->rd stays null at
// effort 0); requests its arrays, so it comes before they are realized.
void create_rd_quantizer(jpeg_compressor* obj);

// Transforms `count` blocks of the component from sample row `top` of
// `input` and decides their values into `output`, the component's block row
// `block_row_index`; keeps the unquantized coefficients for later rounds.
// Writes only those rows: iMCU rows may be transformed on any thread.
void rd_transform_row(jpeg_compressor* obj, jpeg_component* comp, sample_rows input, uint32_t top,
                      block_row output, uint32_t block_row_index, uint32_t count);

// After the main pass: decides every block's AC values again, each round
// with the code lengths of the optimal tables for the previous decisions.
// DC values (and so the padding blocks, which repeat them) stay as they are.
void rd_refine(jpeg_compressor* obj);

// The decision for one block, exposed for the tests. `raw` holds the
// transform's outputs in natural order, scaled by 8 (the accurate integer
// transform's scale); `steps` the quantizer steps, `ac_bits` the code length
// of each AC symbol (0 = no code), `lambda` the price of one bit in squared
// steps and `weights` (natural order) each coefficient's error weight.
void rd_quantize_block(const coef_t* raw, const uint16_t* steps, const float* weights,
                       const uint8_t* ac_bits, float lambda, coef_t* output);

}  // namespace tessera
