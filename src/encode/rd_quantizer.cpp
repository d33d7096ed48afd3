// Rate-distortion quantizer: a shortest path over each block's zigzag
// positions picks the values, the zero runs and the end of block that cost
// least in error plus lambda times bits, with the bits of the Huffman code in
// use.
#include "encode/rd_quantizer.h"

#include <bit>
#include <cmath>

#include "encode/block_coding.h"
#include "encode/encoder_coef_buffer.h"
#include "encode/forward_dct.h"
#include "encode/huff_encoder.h"
#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/lifecycle.h"
#include "frame/utils.h"

struct rd_quantizer {
  int32_t rounds;  // refinement rounds after the main pass
  float lambda;
  uint16_t steps[QUANT_SLOTS][BLOCK_AREA];  // natural order, 0 read as 1
  float weights[QUANT_SLOTS][BLOCK_AREA];
  uint8_t ac_bits[HUFF_SLOTS][256];
  // The transform's outputs of every block, for the refinement rounds: per
  // component, its block rows. Plain memory, so that iMCU rows may be
  // transformed on any thread.
  block_rows raw[MAX_COMPONENTS];
};

namespace tessera {
namespace {

// The price of one bit in squared quantizer steps. A uniform quantizer's
// error of 1/12 step squared falls by a factor 4 per bit, which puts the
// slope of its rate-distortion curve near 2 ln 2 / 12 = 0.115; at equal SSIM
// the photo set does best near half that (0.03 to 0.2 measured).
constexpr float kLambda = 0.05F;

// What a symbol the table has no code for is charged: more than any code,
// so the path avoids it while the next round's table can still include it.
constexpr uint8_t kMissingCodeBits = 24;

constexpr float kInfinity = 1e30F;

// Code lengths of each symbol of a table; symbols without code get 0.
void code_lengths(const jpeg_huff_table* table, uint8_t* bits) {
  for (int32_t s = 0; s < 256; s++) bits[s] = 0;
  if (table == nullptr) {
    // No table yet: a flat guess of a typical AC code.
    for (int32_t s = 0; s < 256; s++) bits[s] = 8;
    return;
  }
  int32_t index = 0;
  for (int32_t length = 1; length <= 16; length++)
    for (int32_t n = 0; n < table->bits[length] && index < 256; n++)
      bits[table->values[index++]] = static_cast<uint8_t>(length);
}

void set_weights(const jpeg_compressor* obj, rd_quantizer* rd, int32_t slot) {
  float* w = rd->weights[slot];
  if (obj->tune == TESSERA_TUNE_PSNR) {
    // Squared error in pixel terms, scaled so that lambda means the same:
    // each coefficient's step squared over the table's mean.
    double mean = 0;
    for (int32_t i = 0; i < BLOCK_AREA; i++)
      mean += static_cast<double>(rd->steps[slot][i]) * rd->steps[slot][i];
    mean /= BLOCK_AREA;
    for (int32_t i = 0; i < BLOCK_AREA; i++)
      w[i] =
          static_cast<float>(static_cast<double>(rd->steps[slot][i]) * rd->steps[slot][i] / mean);
  } else {
    // The table is shaped by what the eye sees: an error of one step
    // matters alike at every frequency.
    for (int32_t i = 0; i < BLOCK_AREA; i++) w[i] = 1.0F;
  }
}

inline coef_t round_to_step(int32_t value, int32_t divisor) {
  const int32_t magnitude = (value < 0 ? -value : value);
  const int32_t q = (magnitude + divisor / 2) / divisor;
  return static_cast<coef_t>(value < 0 ? -q : q);
}

// The transform of one block into 8 x orthonormal coefficients, natural
// order, whatever the DCT method.
void transform_block(jpeg_compressor* obj, sample_rows rows, uint32_t col, coef_t* raw) {
  forward_dct* fdct = obj->fdct;
  if (obj->dct_method == DCT_FLOAT) {
    float work[BLOCK_AREA];
    for (int32_t r = 0; r < BLOCK_SIZE; r++)
      for (int32_t c = 0; c < BLOCK_SIZE; c++)
        work[r * BLOCK_SIZE + c] = static_cast<float>(rows[r][col + c]) - SAMPLE_CENTER;
    fdct->float_kernel(work);
    for (int32_t r = 0; r < BLOCK_SIZE; r++)
      for (int32_t c = 0; c < BLOCK_SIZE; c++)
        raw[r * BLOCK_SIZE + c] = static_cast<coef_t>(
            std::lround(work[r * BLOCK_SIZE + c] / (aan_row_factors[r] * aan_row_factors[c])));
    return;
  }
  int32_t work[BLOCK_AREA];
  for (int32_t r = 0; r < BLOCK_SIZE; r++)
    for (int32_t c = 0; c < BLOCK_SIZE; c++)
      work[r * BLOCK_SIZE + c] = static_cast<int32_t>(rows[r][col + c]) - SAMPLE_CENTER;
  fdct->int_kernel(work);
  if (obj->dct_method == DCT_FAST_INT) {
    for (int32_t i = 0; i < BLOCK_AREA; i++)
      raw[i] = static_cast<coef_t>(
          std::lround(static_cast<double>(work[i]) * 8 * 2048 / aan_int_scales[i]));
    return;
  }
  for (int32_t i = 0; i < BLOCK_AREA; i++) raw[i] = static_cast<coef_t>(work[i]);
}

// The AC part of the decision (DC is rounded as always, elsewhere).
void decide_ac(const coef_t* raw, const uint16_t* steps, const float* weights,
               const uint8_t* ac_bits, float lambda, coef_t* output) {
  auto bits_of = [ac_bits](int32_t symbol) {
    const uint8_t b = ac_bits[symbol];
    return static_cast<float>(b == 0 ? kMissingCodeBits : b);
  };
  // Per zigzag position: the magnitude in steps, the error of coding zero
  // (summed from position 1), and up to two nonzero candidates.
  float zero_error[BLOCK_AREA];
  int32_t candidates[BLOCK_AREA][2];
  float candidate_error[BLOCK_AREA][2];
  int32_t candidate_count[BLOCK_AREA];
  zero_error[0] = 0;
  for (int32_t k = 1; k < BLOCK_AREA; k++) {
    const int32_t n = natural_order[k];
    const int32_t step = steps[n] == 0 ? 1 : steps[n];
    const float x = std::fabs(static_cast<float>(raw[n])) / (8.0F * static_cast<float>(step));
    zero_error[k] = zero_error[k - 1] + weights[n] * x * x;
    auto nearest = static_cast<int32_t>(x + 0.5F);
    if (nearest > (1 << kMaxAcClass) - 1) nearest = (1 << kMaxAcClass) - 1;
    candidate_count[k] = 0;
    for (int32_t v = nearest; v >= 1 && v >= nearest - 1; v--) {
      const float e = x - static_cast<float>(v);
      candidates[k][candidate_count[k]] = v;
      candidate_error[k][candidate_count[k]] = weights[n] * e * e;
      candidate_count[k]++;
    }
  }
  // cost[k]: least cost of positions 1..k with k the last nonzero one
  // (position 0 stands for "none yet"); from[k] and value[k] retrace it.
  float cost[BLOCK_AREA];
  int32_t from[BLOCK_AREA];
  int32_t value[BLOCK_AREA];
  int32_t live[BLOCK_AREA];  // positions with a finite cost, in order
  int32_t live_count = 1;
  live[0] = 0;
  cost[0] = 0;
  const float zrl_cost = lambda * bits_of(0xF0);
  for (int32_t k = 1; k < BLOCK_AREA; k++) {
    cost[k] = kInfinity;
    if (candidate_count[k] == 0) continue;
    for (int32_t c = 0; c < candidate_count[k]; c++) {
      const int32_t v = candidates[k][c];
      const auto size = static_cast<int32_t>(std::bit_width(static_cast<uint32_t>(v)));
      for (int32_t li = 0; li < live_count; li++) {
        const int32_t j = live[li];
        const int32_t run = k - j - 1;
        const float total =
            cost[j] + (zero_error[k - 1] - zero_error[j]) +
            static_cast<float>(run >> 4) * zrl_cost +
            lambda * (bits_of(((run & 15) << 4) | size) + static_cast<float>(size)) +
            candidate_error[k][c];
        if (total < cost[k]) {
          cost[k] = total;
          from[k] = j;
          value[k] = v;
        }
      }
    }
    live[live_count++] = k;
  }
  const float eob_cost = lambda * bits_of(0x00);
  int32_t last = 0;
  float best = kInfinity;
  for (int32_t li = 0; li < live_count; li++) {
    const int32_t j = live[li];
    const float total = cost[j] + (zero_error[BLOCK_AREA - 1] - zero_error[j]) +
                        (j < BLOCK_AREA - 1 ? eob_cost : 0.0F);
    if (total < best) {
      best = total;
      last = j;
    }
  }
  for (int32_t k = 1; k < BLOCK_AREA; k++) output[natural_order[k]] = 0;
  for (int32_t k = last; k > 0; k = from[k]) {
    const int32_t n = natural_order[k];
    output[n] = static_cast<coef_t>(raw[n] < 0 ? -value[k] : value[k]);
  }
}

// Counts the AC symbols every component's blocks make in a sequential scan
// and replaces each table slot's code lengths by those of its optimal code.
void relearn_code_lengths(jpeg_compressor* obj) {
  rd_quantizer* rd = obj->rd;
  jpeg_object_header* h = header_of(obj);
  int32_t* counts[HUFF_SLOTS] = {};
  for (int32_t c = 0; c < obj->component_count; c++) {
    const jpeg_component* comp = &obj->components[c];
    int32_t*& slot_counts = counts[comp->ac_slot];
    if (slot_counts == nullptr) reset_symbol_counts(obj, slot_counts);
    const symbol_counter counter{slot_counts};
    for (uint32_t y = 0; y < comp->height_blocks; y++) {
      block_row row =
          obj->allocator->access_block_array(h, obj->coef_buffer->block_arrays[c], y, 1, 0)[0];
      for (uint32_t x = 0; x < comp->width_blocks; x++) {
        uint64_t nonzero = 0;
        for (int32_t k = 1; k < BLOCK_AREA; k++)
          if (row[x][natural_order[k]] != 0) nonzero |= uint64_t{1} << k;
        int32_t last = 0;
        code_ac_values(counter, obj, row[x], nonzero, 1, 0, last);
        if (last < BLOCK_AREA - 1) counter.symbol(0x00, 0, 0);
      }
    }
  }
  for (int32_t slot = 0; slot < HUFF_SLOTS; slot++) {
    if (counts[slot] == nullptr) continue;
    jpeg_huff_table table;
    build_optimal_huff_table(obj, &table, counts[slot]);
    code_lengths(&table, rd->ac_bits[slot]);
  }
}

}  // namespace

void rd_quantize_block(const coef_t* raw, const uint16_t* steps, const float* weights,
                       const uint8_t* ac_bits, float lambda, coef_t* output) {
  output[0] = round_to_step(raw[0], 8 * (steps[0] == 0 ? 1 : steps[0]));
  decide_ac(raw, steps, weights, ac_bits, lambda, output);
}

// Its trials run on 8-bit samples: 12-bit images take the standard encoder.
bool rd_wanted(const jpeg_compressor* obj) {
  return obj->effort > 0 && !obj->use_arithmetic && obj->precision <= 8;
}

int32_t rd_refinement_rounds(const jpeg_compressor* obj) {
  return obj->effort >= 2 ? obj->effort - 1 : 0;
}

void create_rd_quantizer(jpeg_compressor* obj) {
  obj->rd = nullptr;
  if (!rd_wanted(obj)) return;
  // Every component's blocks are decided in the main pass, before the scans
  // that use its tables check them.
  for (int32_t c = 0; c < obj->component_count; c++) {
    const jpeg_component* comp = &obj->components[c];
    if (comp->ac_slot < 0 || comp->ac_slot >= HUFF_SLOTS) {
      raise_error(obj, msg::huff_table_undefined, comp->ac_slot);
      return;
    }
    if (comp->quant_slot < 0 || comp->quant_slot >= QUANT_SLOTS) {
      raise_error(obj, msg::quant_table_undefined, comp->quant_slot);
      return;
    }
  }
  rd_quantizer* rd = alloc_small<rd_quantizer>(obj, POOL_PER_IMAGE);
  obj->rd = rd;
  rd->rounds = rd_refinement_rounds(obj);
  rd->lambda = kLambda;
  for (int32_t slot = 0; slot < QUANT_SLOTS; slot++) {
    const jpeg_quant_table* table = obj->quant_tables[slot];
    for (int32_t i = 0; i < BLOCK_AREA; i++)
      rd->steps[slot][i] = table == nullptr ? 1 : table->values[i];
    set_weights(obj, rd, slot);
  }
  for (int32_t slot = 0; slot < HUFF_SLOTS; slot++)
    code_lengths(obj->ac_huff_tables[slot], rd->ac_bits[slot]);
  for (int32_t c = 0; c < MAX_COMPONENTS; c++) rd->raw[c] = nullptr;
  if (rd->rounds == 0) return;
  for (int32_t c = 0; c < obj->component_count; c++) {
    const jpeg_component* comp = &obj->components[c];
    rd->raw[c] = alloc_small<block_row>(obj, POOL_PER_IMAGE, comp->height_blocks);
    for (uint32_t y = 0; y < comp->height_blocks; y++)
      rd->raw[c][y] = alloc_large<coef_block>(obj, POOL_PER_IMAGE, comp->width_blocks);
  }
}

void rd_transform_row(jpeg_compressor* obj, jpeg_component* comp, sample_rows input, uint32_t top,
                      block_row output, uint32_t block_row_index, uint32_t count) {
  rd_quantizer* rd = obj->rd;
  coef_block scratch;
  block_row raw_row =
      rd->raw[comp->index] != nullptr ? rd->raw[comp->index][block_row_index] : nullptr;
  const int32_t q = comp->quant_slot;
  for (uint32_t b = 0; b < count; b++) {
    coef_t* raw = raw_row != nullptr ? raw_row[b] : scratch;
    transform_block(obj, input + top, b * BLOCK_SIZE, raw);
    rd_quantize_block(raw, rd->steps[q], rd->weights[q], rd->ac_bits[comp->ac_slot], rd->lambda,
                      output[b]);
  }
}

void rd_refine(jpeg_compressor* obj) {
  rd_quantizer* rd = obj->rd;
  jpeg_object_header* h = header_of(obj);
  for (int32_t round = 0; round < rd->rounds; round++) {
    relearn_code_lengths(obj);
    for (int32_t c = 0; c < obj->component_count; c++) {
      const jpeg_component* comp = &obj->components[c];
      const int32_t q = comp->quant_slot;
      for (uint32_t y = 0; y < comp->height_blocks; y++) {
        block_row row =
            obj->allocator->access_block_array(h, obj->coef_buffer->block_arrays[c], y, 1, 1)[0];
        block_row raw = rd->raw[c][y];
        for (uint32_t x = 0; x < comp->width_blocks; x++)
          decide_ac(raw[x], rd->steps[q], rd->weights[q], rd->ac_bits[comp->ac_slot], rd->lambda,
                    row[x]);
      }
    }
  }
}

}  // namespace tessera

TESSERA_API void tessera_set_effort(jpeg_compressor* obj, int level) {
  TESSERA_API_GUARD(obj);
  tessera::require_state(obj, {COMP_IDLE});
  if (level < 0 || level > TESSERA_MAX_EFFORT) {
    tessera::raise_error(obj, tessera::msg::bad_effort, level, TESSERA_MAX_EFFORT);
    return;
  }
  obj->effort = level;
}

TESSERA_API void tessera_set_tune(jpeg_compressor* obj, int tune) {
  TESSERA_API_GUARD(obj);
  tessera::require_state(obj, {COMP_IDLE});
  if (tune != TESSERA_TUNE_SSIM && tune != TESSERA_TUNE_PSNR) {
    tessera::raise_error(obj, tessera::msg::bad_tune, tune);
    return;
  }
  obj->tune = tune;
}
