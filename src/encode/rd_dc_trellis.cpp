// DC trellis: a block's DC is coded as its difference from the block before
// it, so its value is decided along the component's coding order: each block
// takes one of the two values nearest its transform's, and a shortest path
// over the sequence picks the values of least error plus lambda times the
// bits of the differences, with the code lengths of the DC table.
#include <cmath>
#include <cstring>

#include "encode/encoder_coef_buffer.h"
#include "encode/huff_encoder.h"
#include "encode/rd_internal.h"
#include "encode/rd_quantizer.h"
#include "frame/allocator.h"
#include "frame/utils.h"

namespace tessera {
namespace {

constexpr int32_t kMaxRestartInterval = 65535;
constexpr float kInfinity = 1e30F;

// How a component's first DC scan visits its blocks.
struct dc_order {
  bool interleaved;         // in MCUs of every component of the frame
  int32_t point_transform;  // the scan codes each DC shifted right by it
  uint32_t mcus_across, mcu_rows;
  uint32_t interval;  // MCUs between restarts, 0 for none
};

dc_order order_of(const jpeg_compressor* obj, int32_t c) {
  const jpeg_component* comp = &obj->components[c];
  dc_order order{obj->component_count > 1, 0, 0, 0, 0};
  if (obj->scan_script != nullptr) {
    for (int32_t i = 0; i < obj->scan_count; i++) {
      const jpeg_scan_entry& scan = obj->scan_script[i];
      if (scan.Ss != 0 || scan.Ah != 0) continue;
      bool has = false;
      for (int32_t j = 0; j < scan.component_count; j++) has |= scan.component_indices[j] == c;
      if (!has) continue;
      order.interleaved = scan.component_count > 1;
      order.point_transform = scan.Al;
      break;
    }
  }
  if (order.interleaved) {
    order.mcus_across = static_cast<uint32_t>(
        div_round_up(static_cast<int32_t>(obj->image_width), obj->max_h_factor * BLOCK_SIZE));
    order.mcu_rows = static_cast<uint32_t>(
        div_round_up(static_cast<int32_t>(obj->image_height), obj->max_v_factor * BLOCK_SIZE));
  } else {
    order.mcus_across = comp->width_blocks;
    order.mcu_rows = comp->height_blocks;
  }
  // As the scan's header sets it up: restarts by rows follow the scan's MCU
  // row length.
  int64_t interval = obj->restart_interval;
  if (obj->restart_rows > 0) interval = int64_t{obj->restart_rows} * order.mcus_across;
  order.interval =
      static_cast<uint32_t>(interval < kMaxRestartInterval ? interval : kMaxRestartInterval);
  return order;
}

// Calls visit(block, y, x, real, restart) for the component's blocks in the
// scan's order: `real` false for the blocks that pad MCUs, `restart` true
// where the prediction starts from zero (never on a padding block: an MCU
// starts with a real one).
template <class Visit>
void walk(const jpeg_compressor* obj, const rd_quantizer* rd, int32_t c, const dc_order& order,
          Visit visit) {
  const jpeg_component* comp = &obj->components[c];
  const block_rows rows = rd->decided[c];
  const uint32_t h = order.interleaved ? static_cast<uint32_t>(comp->h_factor) : 1;
  const uint32_t v = order.interleaved ? static_cast<uint32_t>(comp->v_factor) : 1;
  uint32_t mcu = 0;
  for (uint32_t my = 0; my < order.mcu_rows; my++) {
    for (uint32_t mx = 0; mx < order.mcus_across; mx++, mcu++) {
      const bool restart = mcu == 0 || (order.interval > 0 && mcu % order.interval == 0);
      for (uint32_t r = 0; r < v; r++) {
        const uint32_t y = my * v + r;
        for (uint32_t i = 0; i < h; i++) {
          const uint32_t x = mx * h + i;
          const bool real = y < comp->height_blocks && x < comp->width_blocks;
          visit(rows[y][x], y, x, real, restart && r == 0 && i == 0);
        }
      }
    }
  }
}

inline int32_t size_class(int32_t v) {
  const int32_t m = v < 0 ? -v : v;
  return m == 0 ? 0 : 32 - __builtin_clz(static_cast<uint32_t>(m));
}

inline float difference_bits(const uint8_t* bits, int32_t diff) {
  const int32_t s = size_class(diff);
  return static_cast<float>((bits[s] == 0 ? kMissingCodeBits : bits[s]) + s);
}

// The shortest path along one component's blocks. Each block's candidates
// are the two values around its transform's; cost[s] is the least cost of
// the blocks so far with the last at candidate s (lower + s), counted from
// the least, so that the sums keep their precision over any number of
// blocks. choice[n] keeps for each s of block n the predecessor's candidate
// (bit s), and after trace() the candidate chosen.
struct dc_path {
  const uint8_t* bits;
  int32_t point_transform;
  int16_t* lower;
  uint8_t* choice;
  float cost[2] = {0, 0};
  int32_t previous_lower = 0;
  uint32_t count = 0;

  // The next block: its DC in steps, its error's price in bits per squared
  // step, and whether the prediction starts from zero at it.
  void step(float value, float error_scale, bool restart) {
    const int32_t al = point_transform;
    // Both candidates within the range of a DC.
    auto low = static_cast<int32_t>(std::floor(value));
    low = low < -1024 ? -1024 : (low > 1022 ? 1022 : low);
    float next[2];
    uint8_t from = 0;
    for (int32_t s = 0; s < 2; s++) {
      const int32_t v = low + s;
      const float e = value - static_cast<float>(v);
      const float error = error_scale * e * e;
      if (restart || count == 0) {
        from |= static_cast<uint8_t>((cost[1] < cost[0] ? 1 : 0) << s);
        next[s] = (cost[1] < cost[0] ? cost[1] : cost[0]) + error + difference_bits(bits, v >> al);
        continue;
      }
      const float t0 = cost[0] + difference_bits(bits, (v >> al) - (previous_lower >> al));
      const float t1 = cost[1] + difference_bits(bits, (v >> al) - ((previous_lower + 1) >> al));
      from |= static_cast<uint8_t>((t1 < t0 ? 1 : 0) << s);
      next[s] = (t1 < t0 ? t1 : t0) + error;
    }
    const float least = next[0] < next[1] ? next[0] : next[1];
    cost[0] = next[0] - least;
    cost[1] = next[1] - least;
    lower[count] = static_cast<int16_t>(low);
    choice[count] = from;
    previous_lower = low;
    count++;
  }

  void trace() {
    uint32_t state = cost[1] < cost[0] ? 1 : 0;
    for (uint32_t i = count; i-- > 0;) {
      const uint32_t before = (choice[i] >> state) & 1;
      choice[i] = static_cast<uint8_t>(state);
      state = before;
    }
  }

  coef_t value(uint32_t i) const { return static_cast<coef_t>(lower[i] + choice[i]); }
};

}  // namespace

void create_dc_trellis(jpeg_compressor* obj) {
  rd_quantizer* rd = obj->rd;
  for (int32_t c = 0; c < MAX_COMPONENTS; c++) {
    rd->decided[c] = nullptr;
    rd->dc_lower[c] = nullptr;
    rd->dc_choice[c] = nullptr;
    rd->scan_rates[c] = nullptr;
  }
  for (int32_t c = 0; c < obj->component_count; c++) {
    const jpeg_component* comp = &obj->components[c];
    const auto rows =
        static_cast<uint32_t>(round_up(static_cast<int32_t>(comp->height_blocks), comp->v_factor));
    const size_t width =
        static_cast<size_t>(round_up(static_cast<int32_t>(comp->width_blocks), comp->h_factor));
    rd->decided_rows[c] = rows;
    rd->decided[c] = alloc_small<block_row>(obj, POOL_PER_IMAGE, rows);
    rd->dc_lower[c] = alloc_large<int16_t>(obj, POOL_PER_IMAGE, rows * width);
    rd->dc_choice[c] = alloc_large<uint8_t>(obj, POOL_PER_IMAGE, rows * width);
  }
}

void relearn_dc_code_lengths(jpeg_compressor* obj) {
  rd_quantizer* rd = obj->rd;
  int32_t* counts[HUFF_SLOTS] = {};
  for (int32_t c = 0; c < obj->component_count; c++) {
    int32_t*& slot_counts = counts[obj->components[c].dc_slot];
    if (slot_counts == nullptr) reset_symbol_counts(obj, slot_counts);
    const dc_order order = order_of(obj, c);
    int32_t previous = 0;
    walk(obj, rd, c, order, [&](const coef_t* block, uint32_t, uint32_t, bool, bool restart) {
      const int32_t v = block[0] >> order.point_transform;
      if (restart) previous = 0;
      slot_counts[size_class(v - previous)]++;
      previous = v;
    });
  }
  for (int32_t slot = 0; slot < HUFF_SLOTS; slot++) {
    if (counts[slot] == nullptr) continue;
    jpeg_huff_table table;
    build_optimal_huff_table(obj, &table, counts[slot]);
    code_lengths(&table, rd->dc_bits[slot]);
  }
}

void decide_dc(jpeg_compressor* obj, int32_t c) {
  const rd_quantizer* rd = obj->rd;
  const jpeg_component* comp = &obj->components[c];
  const dc_order order = order_of(obj, c);
  const rd_scales& scales = rd->scales[comp->quant_slot];
  const block_rows raw = rd->raw[c];
  const float* lambdas = rd->lambdas[c];
  dc_path path{rd->dc_bits[comp->dc_slot], order.point_transform, rd->dc_lower[c],
               rd->dc_choice[c]};
  walk(obj, rd, c, order, [&](const coef_t*, uint32_t y, uint32_t x, bool real, bool restart) {
    if (!real) return;
    path.step(static_cast<float>(raw[y][x][0]) * scales.inverse_step[0],
              scales.weight[0] / lambdas[size_t{y} * comp->width_blocks + x], restart);
  });
  path.trace();
  // The values in order, and each padding block the one before it.
  uint32_t n = 0;
  coef_t last = 0;
  walk(obj, rd, c, order, [&](coef_t* block, uint32_t, uint32_t, bool real, bool) {
    if (real) last = path.value(n++);
    block[0] = last;
  });
}

void rd_decide_dc_sequence(const coef_t* raw, const float* lambdas, uint32_t count,
                           uint32_t restart_interval, uint16_t step, const uint8_t* dc_bits,
                           int32_t point_transform, int16_t* lower, uint8_t* choice,
                           coef_t* output) {
  dc_path path{dc_bits, point_transform, lower, choice};
  const float inverse_step = 1.0F / (8.0F * static_cast<float>(step == 0 ? 1 : step));
  for (uint32_t i = 0; i < count; i++)
    path.step(static_cast<float>(raw[i]) * inverse_step, 1.0F / lambdas[i],
              restart_interval > 0 && i % restart_interval == 0);
  path.trace();
  for (uint32_t i = 0; i < count; i++) output[i] = path.value(i);
}

}  // namespace tessera
