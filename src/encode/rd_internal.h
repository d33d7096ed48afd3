// The rate-distortion quantizer's state, shared by its parts: the AC
// trellis and its rounds (rd_quantizer.cpp) and the DC trellis across
// blocks (rd_dc_trellis.cpp).
#pragma once

#include <cstdint>

#include "tessera/tessera.h"

namespace tessera {

// A quantization table as the decision reads it, in zigzag order.
struct rd_scales {
  float inverse_step[BLOCK_AREA];          // 1 / (8 x step): raw value to steps
  float inverse_step_natural[BLOCK_AREA];  // the same in natural order
  float weight[BLOCK_AREA];
};

// A Huffman table's AC code lengths as the decision reads them.
struct rd_rates {
  float bits[256];             // symbols without code charged more than any code
  float run_bits[BLOCK_AREA];  // the zero-run codes a run of this length needs
  float spread;                // see rate_spread
};

// The rates of a progressive script's AC scans for one component, as the
// trellis reads them: the first scans' bands in order, each with the code
// lengths of its own optimal table, the point transform and what ending a
// block early costs there (its share of the end-of-band runs' bits); and
// what a value that only a refinement scan brings in costs.
constexpr int32_t kMaxRateBands = 16;

struct rd_band_rates {
  int32_t ss, se, point_transform;
  float end_bits;    // for ending before the band's last coefficient
  float break_bits;  // for coding anything in it
  rd_rates rates;
};

struct rd_scan_rates {
  int32_t band_count;  // 0: the script has no such bands; sequential rates apply
  float refinement_symbol_bits;
  rd_band_rates bands[kMaxRateBands];
};

}  // namespace tessera

struct rd_quantizer {
  int32_t rounds;  // refinement rounds after the main pass
  float lambda;
  uint16_t steps[QUANT_SLOTS][BLOCK_AREA];  // natural order, 0 read as 1
  float weights[QUANT_SLOTS][BLOCK_AREA];
  tessera::rd_scales scales[QUANT_SLOTS];
  uint8_t ac_bits[HUFF_SLOTS][256];
  tessera::rd_rates rates[HUFF_SLOTS];
  bool by_activity;           // lambda per block from its contrast (tune ssim)
  bool trellis[QUANT_SLOTS];  // per table; else AC values rounded with a dead zone
  // The transform's outputs of every block, for the refinement rounds: per
  // component, its block rows. Plain memory, so that iMCU rows may be
  // transformed on any thread.
  block_rows raw[MAX_COMPONENTS];
  // And each block's lambda, row after row of the component's blocks.
  float* lambdas[MAX_COMPONENTS];
  // For the refinement rounds, which run on the object's threads: every
  // block row of the whole-image arrays (padded to whole MCUs), taken once
  // on the caller's thread.
  block_rows decided[MAX_COMPONENTS];
  uint32_t decided_rows[MAX_COMPONENTS];
  // The DC trellis's code lengths per DC table slot and, per component, its
  // record of each block in coding order: the lower of the two values
  // weighed, and the choice behind each (see rd_dc_trellis.cpp).
  uint8_t dc_bits[HUFF_SLOTS][256];
  int16_t* dc_lower[MAX_COMPONENTS];
  uint8_t* dc_choice[MAX_COMPONENTS];
  // For progressive files, from the second round on: per component, the
  // rates of the script's scans (null before they are learnt).
  tessera::rd_scan_rates* scan_rates[MAX_COMPONENTS];
  bool scans_chosen;  // the scan search has written its script
};

namespace tessera {

// The block's lambda, from its contrast where the tuning asks for it.
float block_lambda(const rd_quantizer* rd, const coef_t* raw);

// Code lengths of each symbol of a table; symbols without code get 0 (a
// flat guess where there is no table).
void code_lengths(const jpeg_huff_table* table, uint8_t* bits);

// What a symbol the table has no code for is charged: more than any code,
// so the path avoids it while the next round's table can still include it.
constexpr uint8_t kMissingCodeBits = 24;

// A table's AC code lengths as the trellis reads them.
void make_rates(const uint8_t* ac_bits, rd_rates* rates);

// Learns, for a progressive script, each component's rates of its AC scans
// from the values decided so far (scan_rates, whose records it allocates on
// first use). A component whose first AC scans do not cover its band in
// order keeps band_count 0.
void learn_scan_rates(jpeg_compressor* obj);

// Whether the trellis weighs a progressive script's own rates: not with
// errors weighed in pixel terms (tune psnr), where the files measured no
// better at equal PSNR, some worse. The scan search, where it chooses,
// learns them from its own tallies.
bool rd_scan_rates_wanted(const jpeg_compressor* obj);

// rd_quantize_block with the rates of a progressive script's scans, for
// the tests.
void rd_quantize_block_in_bands(const coef_t* raw, const uint16_t* steps, const float* weights,
                                const rd_scan_rates& rates, float lambda, coef_t* output);

// The DC trellis's scratch for every component (with the refinement rounds).
void create_dc_trellis(jpeg_compressor* obj);

// The DC tables' code lengths: those of the optimal tables for the DC
// values decided so far, counted in each component's coding order.
void relearn_dc_code_lengths(jpeg_compressor* obj);

// Decides the DC values of component `c` across its blocks: each block's
// value one of the two nearest its transform's, the sequence of least error
// plus lambda times the bits of the differences coded (in the order of the
// component's first DC scan, the prediction reset at each restart), and
// the blocks that pad MCUs repeating the block before them. Writes only
// the component's blocks and scratch, so components may be decided on any
// thread.
void decide_dc(jpeg_compressor* obj, int32_t c);

}  // namespace tessera
