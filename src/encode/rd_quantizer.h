// Rate-distortion quantizer: at effort above 0 it decides each block's
// quantized values (which coefficients to round down, which trailing ones to
// drop and where the block ends) by weighing the error against the bits the
// Huffman code in use charges for them. The entropy coders only write what it
// decided.
#pragma once

#include <cstdint>

#include "tessera/tessera.h"

namespace tessera {

// What each effort level decides (all with Huffman coding, whose code
// lengths are the rate weighed; optimized tables from level 1 on):
//   1  the quantization tables (rd_choose_tables);
//   2  and each block's values (the trellis, one pass with the code lengths
//      of the tables set up);
//   3  and two more trellis rounds with the optimized tables' code lengths,
//      which also decide each component's DC values along its blocks (the
//      DC trellis); for the script jpeg_simple_progression made, the scan
//      script (rd_choose_scans), and for progressive files (tune ssim) the
//      last round weighs the rates of the file's own scans.
// Whether the effort applies at all.
bool rd_wanted(const jpeg_compressor* obj);

// Rounds of deciding again with the optimized tables' code lengths after the
// main pass: 0 below effort 3.
int32_t rd_refinement_rounds(const jpeg_compressor* obj);

// The tables the effort codes with: where the caller set a quality with
// jpeg_set_quality (not tables of their own), the perceptual luminance table
// at the scale that gives the standard's SSIM at that quality. Runs before
// the transform and the markers read the tables.
void rd_choose_tables(jpeg_compressor* obj);

// Builds the quantizer when the effort asks for one (obj->rd stays null
// below effort 2); requests its arrays, so it comes before they are
// realized.
void create_rd_quantizer(jpeg_compressor* obj);

// Transforms `count` blocks of the component from sample row `top` of
// `input` and decides their values into `output`, the component's block row
// `block_row_index`; keeps the unquantized coefficients for later rounds.
// Writes only those rows: iMCU rows may be transformed on any thread.
void rd_transform_row(jpeg_compressor* obj, jpeg_component* comp, sample_rows input, uint32_t top,
                      block_row output, uint32_t block_row_index, uint32_t count);

// After the main pass: decides every block's AC values again, and every
// component's DC values along its blocks, each round with the code lengths
// of the optimal tables for the previous decisions; the blocks that pad
// MCUs repeat the DC before them. Runs on the object's threads, with the
// same decisions on any number.
void rd_refine(jpeg_compressor* obj);

// At effort 3, before the last refinement round: for a progressive script
// that jpeg_simple_progression made, writes the variant that codes the
// decided blocks smallest into the same generated script (so
// obj->scan_script stays valid for the object's next image), sets
// scan_count and learns the chosen scans' rates for that round. Once per
// image: a later call finds the script chosen. True when it chose; after
// the rounds the caller validates the script and plans its passes again.
bool rd_choose_scans(jpeg_compressor* obj);

// The decision for one block, exposed for the tests. `raw` holds the
// transform's outputs in natural order, scaled by 8 (the accurate integer
// transform's scale); `steps` the quantizer steps, `ac_bits` the code length
// of each AC symbol (0 = no code), `lambda` the price of one bit in squared
// steps and `weights` (natural order) each coefficient's error weight.
void rd_quantize_block(const coef_t* raw, const uint16_t* steps, const float* weights,
                       const uint8_t* ac_bits, float lambda, coef_t* output);

// The DC decision along `count` blocks in coding order, exposed for the
// tests: `raw` their transform's DC values (scaled by 8), `lambdas` each
// block's price of a bit, a restart every `restart_interval` blocks (0:
// none), `dc_bits` the DC table's code length of each size class (0 = no
// code), the scan's point transform; `lower` and `choice` are scratch of
// `count` entries. Writes the values into `output`.
void rd_decide_dc_sequence(const coef_t* raw, const float* lambdas, uint32_t count,
                           uint32_t restart_interval, uint16_t step, const uint8_t* dc_bits,
                           int32_t point_transform, int16_t* lower, uint8_t* choice,
                           coef_t* output);

}  // namespace tessera
