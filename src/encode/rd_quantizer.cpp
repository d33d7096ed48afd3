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
#include "encode/rd_internal.h"
#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/lifecycle.h"
#include "frame/utils.h"
#include "frame/worker_pool.h"

namespace tessera {
namespace {

// The price of one bit in squared quantizer steps. A uniform quantizer's
// error of 1/12 step squared falls by a factor 4 per bit, which puts the
// slope of its rate-distortion curve near 2 ln 2 / 12 = 0.115. With the
// perceptual tables the training set does best at equal SSIM near 0.10 for
// a block of average contrast (0.05 to 0.18 measured; above 0.12 the worst
// images gain less), where a quality number also gives a little more SSIM
// in a little fewer bytes than the standard encoder.
constexpr float kLambda = 0.10F;

constexpr float kInfinity = 1e30F;

void set_weights(const jpeg_compressor* obj, rd_quantizer* rd, int32_t slot) {
  float* w = rd->weights[slot];
  if (obj->tune == TESSERA_TUNE_PSNR) {
    // Squared error in pixel terms, scaled so that lambda means the same
    // as for SSIM at the DC's step: each coefficient's step squared over
    // the DC's.
    const double dc = static_cast<double>(rd->steps[slot][0]) * rd->steps[slot][0];
    for (int32_t i = 0; i < BLOCK_AREA; i++)
      w[i] = static_cast<float>(static_cast<double>(rd->steps[slot][i]) * rd->steps[slot][i] / dc);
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

}  // namespace

// The decision's view of code lengths. `spread` is the most a path's bits
// can differ between two predecessors of one position: the longest symbol
// with three zero-run codes before it, against the shortest one; or the end
// of block, which only the last position does without.
void make_rates(const uint8_t* ac_bits, rd_rates* rates) {
  float longest = 0;
  float shortest = kMissingCodeBits;
  for (int32_t s = 0; s < 256; s++) {
    const float b = ac_bits[s] == 0 ? kMissingCodeBits : ac_bits[s];
    rates->bits[s] = b;
    longest = b > longest ? b : longest;
    shortest = b < shortest ? b : shortest;
  }
  for (int32_t run = 0; run < BLOCK_AREA; run++)
    rates->run_bits[run] = static_cast<float>(run >> 4) * rates->bits[0xF0];
  const float spread = longest + 3 * rates->bits[0xF0] - shortest;
  rates->spread = spread > rates->bits[0x00] ? spread : rates->bits[0x00];
}

namespace {

void make_scales(const uint16_t* steps, const float* weights, rd_scales* scales) {
  for (int32_t k = 0; k < BLOCK_AREA; k++) {
    const int32_t n = natural_order[k];
    scales->inverse_step[k] = 1.0F / (8.0F * static_cast<float>(steps[n] == 0 ? 1 : steps[n]));
    scales->inverse_step_natural[n] = scales->inverse_step[k];
    scales->weight[k] = weights[n];
  }
}

// Rounds each AC value to the nearest step but for a wider zone around
// zero: values under kDeadZone steps cost more bits than their error is
// worth, at no time spent weighing them.
constexpr float kDeadZone = 0.7F;

void round_ac_with_dead_zone(const coef_t* raw, const rd_scales& scales, coef_t* output) {
  // Natural order and no branches, so that the compiler's vectors take it.
  const coef_t dc = output[0];
  for (int32_t n = 0; n < BLOCK_AREA; n++) {
    const float x = std::fabs(static_cast<float>(raw[n])) * scales.inverse_step_natural[n];
    auto v = static_cast<int32_t>(x + 0.5F);
    v = x < kDeadZone ? 0 : v;
    v = v < (1 << kMaxAcClass) - 1 ? v : (1 << kMaxAcClass) - 1;
    const int32_t sign = raw[n] >> 15;  // 0 or -1, without a branch
    output[n] = static_cast<coef_t>((v ^ sign) - sign);
  }
  output[0] = dc;
}

// Bits of a magnitude (1..1023): its size class.
inline int32_t size_class(int32_t v) { return 32 - __builtin_clz(static_cast<uint32_t>(v)); }

// The AC part of the decision (DC is rounded as always, elsewhere).
void decide_ac(const coef_t* raw, const rd_scales& scales, const rd_rates& rates, float lambda,
               coef_t* output) {
  const float* bits = rates.bits;
  // Costs are counted in bits: errors are divided by lambda.
  const float error_scale = 1.0F / (lambda > 1e-6F ? lambda : 1e-6F);
  // A value whose zeroing costs more error than any bits it could save (its
  // own symbol, and the longer run of the next one) is on every best path:
  // once past it, no earlier predecessor matters.
  const float forced_gain = 2 * rates.spread + 2 * kMaxAcClass;
  // Per zigzag position: the magnitude in steps, the error of coding zero
  // (summed from position 1), and up to two nonzero candidates.
  float zero_error[BLOCK_AREA];
  int32_t candidates[BLOCK_AREA][2];
  float candidate_error[BLOCK_AREA][2];
  int32_t candidate_count[BLOCK_AREA];
  bool forced[BLOCK_AREA];
  int32_t positions[BLOCK_AREA];  // those with a candidate, in order
  int32_t position_count = 0;
  zero_error[0] = 0;
  // Magnitudes in steps, in natural order where vectors take them.
  float magnitude[BLOCK_AREA];
  for (int32_t n = 0; n < BLOCK_AREA; n++)
    magnitude[n] = std::fabs(static_cast<float>(raw[n])) * scales.inverse_step_natural[n];
  // Without branches: which coefficients round to zero is as good as random.
  for (int32_t k = 1; k < BLOCK_AREA; k++) {
    const float w = scales.weight[k] * error_scale;
    const float x = magnitude[natural_order[k]];
    zero_error[k] = zero_error[k - 1] + w * x * x;
    auto nearest = static_cast<int32_t>(x + 0.5F);
    nearest = nearest < (1 << kMaxAcClass) - 1 ? nearest : (1 << kMaxAcClass) - 1;
    positions[position_count] = k;
    position_count += nearest != 0 ? 1 : 0;
    // One less than the nearest value is worth trying only where it takes
    // fewer extra bits (the nearest a power of two): in the same size class
    // it costs the same bits for more error.
    const int32_t power_of_two = (nearest & (nearest - 1)) == 0 ? 1 : 0;
    candidate_count[k] = nearest == 0 ? 0 : 1 + power_of_two * (nearest > 1 ? 1 : 0);
    const float e0 = x - static_cast<float>(nearest);
    const float e1 = e0 + 1.0F;
    candidates[k][0] = nearest;
    candidates[k][1] = nearest - 1;
    candidate_error[k][0] = w * e0 * e0;
    candidate_error[k][1] = w * e1 * e1;
    forced[k] = w * (x * x - e0 * e0) > forced_gain;
  }
  // cost[k]: least cost of positions 1..k with k the last nonzero one
  // (position 0 stands for "none yet"); from[k] and value[k] retrace it.
  // A path from j to k costs cost[j] - zero_error[j] (its "base") plus
  // terms that depend on j only through the bits of the run, so a
  // predecessor whose base exceeds the least base by more than the spread
  // of those bits can win no later position: it leaves the live list for
  // good, and the search stays exact.
  float cost[BLOCK_AREA];
  float base[BLOCK_AREA];
  int32_t from[BLOCK_AREA];
  int32_t value[BLOCK_AREA];
  int32_t live[BLOCK_AREA];  // positions that may still be predecessors, in order
  int32_t live_count = 1;
  live[0] = 0;
  cost[0] = 0;
  base[0] = 0;
  float least_base = 0;
  const float margin = rates.spread;
  for (int32_t p = 0; p < position_count; p++) {
    const int32_t k = positions[p];
    // Both candidates in one pass over the predecessors; the second, where
    // there is none, at an infinite price.
    const int32_t v0 = candidates[k][0];
    const bool two = candidate_count[k] == 2;
    const int32_t size0 = size_class(v0);
    const int32_t size1 = two ? size_class(v0 - 1) : size0;
    const float fixed0 = zero_error[k - 1] + static_cast<float>(size0) + candidate_error[k][0];
    const float fixed1 =
        two ? zero_error[k - 1] + static_cast<float>(size1) + candidate_error[k][1] : kInfinity;
    float best0 = kInfinity, best1 = kInfinity;
    int32_t from0 = 0, from1 = 0;
    for (int32_t li = 0; li < live_count; li++) {
      const int32_t j = live[li];
      const int32_t run = k - j - 1;
      const float head = base[j] + rates.run_bits[run];
      const int32_t symbol = (run & 15) << 4;
      const float t0 = head + bits[symbol | size0];
      const float t1 = head + bits[symbol | size1];
      const bool better0 = t0 < best0;
      const bool better1 = t1 < best1;
      best0 = better0 ? t0 : best0;
      from0 = better0 ? j : from0;
      best1 = better1 ? t1 : best1;
      from1 = better1 ? j : from1;
    }
    const bool second = best1 + fixed1 < best0 + fixed0;
    cost[k] = second ? best1 + fixed1 : best0 + fixed0;
    from[k] = second ? from1 : from0;
    value[k] = second ? v0 - 1 : v0;
    base[k] = cost[k] - zero_error[k];
    if (forced[k]) {
      live[0] = k;
      live_count = 1;
      least_base = base[k];
      continue;
    }
    if (base[k] < least_base) {
      least_base = base[k];
      int32_t kept = 0;
      for (int32_t li = 0; li < live_count; li++)
        if (base[live[li]] <= least_base + margin) live[kept++] = live[li];
      live_count = kept;
    }
    if (base[k] <= least_base + margin) live[live_count++] = k;
  }
  const float eob_cost = bits[0x00];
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
    const int32_t sign = raw[n] >> 15;  // 0 or -1, without a branch
    output[n] = static_cast<coef_t>((value[k] ^ sign) - sign);
  }
}

// The AC decision with the rates of a progressive script's scans: the
// path runs through the first scans' bands in order, each band's zero runs
// starting at its first coefficient and coded with its own table, and a
// band that ends before its last coefficient (or holds nothing) pays its
// share of the end-of-band runs. A value is coded in the first scan as its
// magnitude shifted right by the band's point transform, followed by one
// correction bit per refinement scan; one that shifts to zero there costs
// a refinement scan's symbol, its sign and the later corrections, apart
// from the runs, and is weighed against zero position by position.
void decide_ac_bands(const coef_t* raw, const rd_scales& scales, const rd_scan_rates& scan,
                     float lambda, coef_t* output) {
  const float error_scale = 1.0F / (lambda > 1e-6F ? lambda : 1e-6F);
  float
      zero_cost[BLOCK_AREA];  // summed from position 1: of the values the first scans code as zero
  int32_t small[BLOCK_AREA];  // the value each such position takes (0 or one below 2^al)
  int32_t candidates[BLOCK_AREA][2];
  float candidate_cost[BLOCK_AREA][2];
  int32_t candidate_size[BLOCK_AREA][2];
  int32_t candidate_count[BLOCK_AREA];
  zero_cost[0] = 0;
  for (int32_t b = 0; b < scan.band_count; b++) {
    const rd_band_rates& band = scan.bands[b];
    const int32_t al = band.point_transform;
    for (int32_t k = band.ss; k <= band.se; k++) {
      const int32_t n = natural_order[k];
      const float w = scales.weight[k] * error_scale;
      const float x = std::fabs(static_cast<float>(raw[n])) * scales.inverse_step_natural[n];
      auto nearest = static_cast<int32_t>(x + 0.5F);
      nearest = nearest < (1 << kMaxAcClass) - 1 ? nearest : (1 << kMaxAcClass) - 1;
      float zero = w * x * x;
      small[k] = 0;
      candidate_count[k] = 0;
      for (int32_t v = nearest; v >= nearest - 1 && v >= 1; v--) {
        const float e = x - static_cast<float>(v);
        const float error = w * e * e;
        const int32_t shifted = v >> al;
        if (shifted >= 1) {
          const int32_t i = candidate_count[k]++;
          candidates[k][i] = v;
          candidate_size[k][i] = size_class(shifted);
          candidate_cost[k][i] = error + static_cast<float>(candidate_size[k][i] + al);
          continue;
        }
        const float brought_in =
            error + scan.refinement_symbol_bits + static_cast<float>(size_class(v));
        if (brought_in < zero) {
          zero = brought_in;
          small[k] = v;
        }
      }
      zero_cost[k] = zero_cost[k - 1] + zero;
    }
  }
  // Nodes: a position with a value the first scan codes (1..63), or the
  // start of band b before its first coefficient (-(b + 1)), whose cost is
  // the least of the bands before it ended.
  float cost[BLOCK_AREA];
  int32_t from[BLOCK_AREA];
  int32_t value[BLOCK_AREA];
  float start_cost[kMaxRateBands + 1];
  int32_t start_from[kMaxRateBands + 1];
  int32_t live[BLOCK_AREA + 1];
  start_cost[0] = 0;
  start_from[0] = 0;
  for (int32_t b = 0; b < scan.band_count; b++) {
    const rd_band_rates& band = scan.bands[b];
    const float* bits = band.rates.bits;
    const auto position = [&band](int32_t node) { return node > 0 ? node : band.ss - 1; };
    const auto node_cost = [&](int32_t node) { return node > 0 ? cost[node] : start_cost[b]; };
    // As in decide_ac, a node whose base (its cost less the zeros' error up
    // to it) exceeds the least by more than any difference the bits after
    // it can make (the code lengths, the break, the end) wins nothing later
    // in the band, and leaves the live list for good.
    const auto base = [&](int32_t node) { return node_cost(node) - zero_cost[position(node)]; };
    const float margin = band.rates.spread + band.break_bits + band.end_bits;
    int32_t live_count = 0;
    live[live_count++] = -(b + 1);
    float least_base = base(-(b + 1));
    for (int32_t k = band.ss; k <= band.se; k++) {
      if (candidate_count[k] == 0) continue;
      float best = kInfinity;
      int32_t best_from = 0, best_value = 0;
      for (int32_t li = 0; li < live_count; li++) {
        const int32_t j = live[li];
        const int32_t at = position(j);
        const int32_t run = k - at - 1;
        const float head = node_cost(j) - zero_cost[at] + zero_cost[k - 1] +
                           band.rates.run_bits[run] + (j < 0 ? band.break_bits : 0.0F);
        const int32_t symbol = (run & 15) << 4;
        for (int32_t i = 0; i < candidate_count[k]; i++) {
          const float t = head + bits[symbol | candidate_size[k][i]] + candidate_cost[k][i];
          if (t < best) {
            best = t;
            best_from = j;
            best_value = candidates[k][i];
          }
        }
      }
      cost[k] = best;
      from[k] = best_from;
      value[k] = best_value;
      const float base_k = base(k);
      if (base_k < least_base) {
        least_base = base_k;
        int32_t kept = 0;
        for (int32_t li = 0; li < live_count; li++)
          if (base(live[li]) <= least_base + margin) live[kept++] = live[li];
        live_count = kept;
      }
      if (base_k <= least_base + margin) live[live_count++] = k;
    }
    float end = kInfinity;
    int32_t end_from = 0;
    for (int32_t li = 0; li < live_count; li++) {
      const int32_t j = live[li];
      const int32_t at = position(j);
      const float t =
          node_cost(j) + zero_cost[band.se] - zero_cost[at] + (at < band.se ? band.end_bits : 0.0F);
      if (t < end) {
        end = t;
        end_from = j;
      }
    }
    start_cost[b + 1] = end;
    start_from[b + 1] = end_from;
  }
  for (int32_t k = 1; k < BLOCK_AREA; k++) {
    const int32_t n = natural_order[k];
    const int32_t sign = raw[n] >> 15;  // 0 or -1, without a branch
    output[n] = static_cast<coef_t>((small[k] ^ sign) - sign);
  }
  for (int32_t node = start_from[scan.band_count];;) {
    if (node > 0) {
      const int32_t n = natural_order[node];
      const int32_t sign = raw[n] >> 15;
      output[n] = static_cast<coef_t>((value[node] ^ sign) - sign);
      node = from[node];
      continue;
    }
    const int32_t b = -node - 1;
    if (b <= 0) break;
    node = start_from[b];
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
    make_rates(rd->ac_bits[slot], &rd->rates[slot]);
  }
}

}  // namespace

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

// The block's lambda. SSIM weighs an error against the block's contrast
// (its variance plus a floor), so busy blocks hide more of it than flat
// ones; the fourth root of that ratio, against a block of variance 400
// (about 20 levels), measured best on the training set (the square root
// and plain ratio gained less, none lost up to 4% on fine textures).
float block_lambda(const rd_quantizer* rd, const coef_t* raw) {
  if (!rd->by_activity) return rd->lambda;
  int64_t sum = 0;  // whole numbers: no chain of float additions
  for (int32_t i = 1; i < BLOCK_AREA; i++) sum += int64_t{raw[i]} * raw[i];
  const auto energy = static_cast<float>(sum);
  // The samples' variance: the transform is 8 x orthonormal.
  constexpr float kContrastFloor = 58.5F;  // SSIM's (0.03 x 255)^2
  constexpr float kReference = 400.0F;
  const float variance = energy / (64.0F * 64.0F);
  const float ratio = (variance + kContrastFloor) / (kReference + kContrastFloor);
  return rd->lambda * std::sqrt(std::sqrt(ratio));
}

void rd_quantize_block_in_bands(const coef_t* raw, const uint16_t* steps, const float* weights,
                                const rd_scan_rates& rates, float lambda, coef_t* output) {
  output[0] = round_to_step(raw[0], 8 * (steps[0] == 0 ? 1 : steps[0]));
  rd_scales scales;
  make_scales(steps, weights, &scales);
  decide_ac_bands(raw, scales, rates, lambda, output);
}

void rd_quantize_block(const coef_t* raw, const uint16_t* steps, const float* weights,
                       const uint8_t* ac_bits, float lambda, coef_t* output) {
  output[0] = round_to_step(raw[0], 8 * (steps[0] == 0 ? 1 : steps[0]));
  rd_scales scales;
  make_scales(steps, weights, &scales);
  rd_rates rates;
  make_rates(ac_bits, &rates);
  decide_ac(raw, scales, rates, lambda, output);
}

// Its trials run on 8-bit samples: 12-bit images take the standard encoder.
bool rd_wanted(const jpeg_compressor* obj) {
  return obj->effort > 0 && !obj->use_arithmetic && obj->precision <= 8;
}

int32_t rd_refinement_rounds(const jpeg_compressor* obj) {
  return rd_wanted(obj) && obj->effort >= 3 ? 2 : 0;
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
  rd->scans_chosen = false;
  // Level 2 weighs the blocks of the luminance table only: on the others
  // the dead zone measured as good (at equal SSIM of luma and at equal PSNR
  // of RGB, 0.2 and 0.7 points better) in three quarters of the time.
  for (int32_t slot = 0; slot < QUANT_SLOTS; slot++)
    rd->trellis[slot] = obj->effort >= 3 || (obj->effort == 2 && slot == 0);
  rd->by_activity = obj->tune == TESSERA_TUNE_SSIM;
  rd->lambda = kLambda;
  for (int32_t slot = 0; slot < QUANT_SLOTS; slot++) {
    const jpeg_quant_table* table = obj->quant_tables[slot];
    for (int32_t i = 0; i < BLOCK_AREA; i++)
      rd->steps[slot][i] = table == nullptr ? 1 : table->values[i];
    set_weights(obj, rd, slot);
    make_scales(rd->steps[slot], rd->weights[slot], &rd->scales[slot]);
  }
  for (int32_t slot = 0; slot < HUFF_SLOTS; slot++) {
    code_lengths(obj->ac_huff_tables[slot], rd->ac_bits[slot]);
    make_rates(rd->ac_bits[slot], &rd->rates[slot]);
  }
  for (int32_t c = 0; c < MAX_COMPONENTS; c++) {
    rd->raw[c] = nullptr;
    rd->lambdas[c] = nullptr;
  }
  if (rd->rounds == 0) return;
  create_dc_trellis(obj);
  for (int32_t c = 0; c < obj->component_count; c++) {
    const jpeg_component* comp = &obj->components[c];
    rd->lambdas[c] =
        alloc_large<float>(obj, POOL_PER_IMAGE, size_t{comp->height_blocks} * comp->width_blocks);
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
    coef_t* out = output[b];
    out[0] = round_to_step(raw[0], 8 * rd->steps[q][0]);
    const float lambda = block_lambda(rd, raw);
    if (raw_row != nullptr)
      rd->lambdas[comp->index][size_t{block_row_index} * comp->width_blocks + b] = lambda;
    if (rd->trellis[q])
      decide_ac(raw, rd->scales[q], rd->rates[comp->ac_slot], lambda, out);
    else
      round_ac_with_dead_zone(raw, rd->scales[q], out);
  }
}

namespace {

// A refinement round's jobs: first each component's DC along its blocks,
// then the AC values of kRowsPerJob block rows at a time.
constexpr uint32_t kRowsPerJob = 8;

struct refine_work {
  uint32_t first_row_job[MAX_COMPONENTS + 1];  // per component, after the DC jobs
};

void refine_job(jpeg_object_header* view, void* context, uint32_t index) {
  auto* obj = reinterpret_cast<jpeg_compressor*>(view);
  const auto* work = static_cast<const refine_work*>(context);
  const rd_quantizer* rd = obj->rd;
  if (index < static_cast<uint32_t>(obj->component_count)) {
    decide_dc(obj, static_cast<int32_t>(index));
    return;
  }
  int32_t c = 0;
  while (index >= work->first_row_job[c + 1]) c++;
  const jpeg_component* comp = &obj->components[c];
  const rd_scales& scales = rd->scales[comp->quant_slot];
  const rd_rates& rates = rd->rates[comp->ac_slot];
  const rd_scan_rates* scan = rd->scan_rates[c];
  const bool by_scans = scan != nullptr && scan->band_count > 0;
  const uint32_t top = (index - work->first_row_job[c]) * kRowsPerJob;
  const uint32_t end =
      top + kRowsPerJob < comp->height_blocks ? top + kRowsPerJob : comp->height_blocks;
  for (uint32_t y = top; y < end; y++) {
    block_row row = rd->decided[c][y];
    block_row raw = rd->raw[c][y];
    const float* lambdas = rd->lambdas[c] + size_t{y} * comp->width_blocks;
    for (uint32_t x = 0; x < comp->width_blocks; x++) {
      if (by_scans)
        decide_ac_bands(raw[x], scales, *scan, lambdas[x], row[x]);
      else
        decide_ac(raw[x], scales, rates, lambdas[x], row[x]);
    }
  }
}

}  // namespace

void rd_refine(jpeg_compressor* obj) {
  rd_quantizer* rd = obj->rd;
  jpeg_object_header* h = header_of(obj);
  // The arrays are wholly in memory: their rows stay where they are while
  // the jobs write them.
  for (int32_t c = 0; c < obj->component_count; c++)
    for (uint32_t y = 0; y < rd->decided_rows[c]; y++)
      rd->decided[c][y] =
          obj->allocator->access_block_array(h, obj->coef_buffer->block_arrays[c], y, 1, 1)[0];
  refine_work work;
  uint32_t jobs = static_cast<uint32_t>(obj->component_count);
  for (int32_t c = 0; c < obj->component_count; c++) {
    work.first_row_job[c] = jobs;
    jobs += (obj->components[c].height_blocks + kRowsPerJob - 1) / kRowsPerJob;
  }
  work.first_row_job[obj->component_count] = jobs;
  for (int32_t round = 0; round < rd->rounds; round++) {
    relearn_dc_code_lengths(obj);
    // A progressive file's later rounds weigh the rates of its own scans:
    // those of the script the search chooses now, where it chooses.
    if (round > 0 && obj->progressive && !rd_choose_scans(obj) && rd_scan_rates_wanted(obj))
      learn_scan_rates(obj);
    // The sequential code's lengths, for the components that weigh them.
    bool sequential = false;
    for (int32_t c = 0; c < obj->component_count; c++)
      sequential |= rd->scan_rates[c] == nullptr || rd->scan_rates[c]->band_count == 0;
    if (sequential) relearn_code_lengths(obj);
    run_parallel(h, jobs, refine_job, &work);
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
