// Two-pass color quantizer for three-channel output: a histogram prescan and median cut
// choose the colormap, then pixels map to their nearest entry; the post-processor feeds it.
#include "quantize/two_pass_quantizer.h"

#include <cstddef>
#include <cstdint>

#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/utils.h"

namespace {

constexpr int32_t kMaxColors = 256;
constexpr int32_t kMinColors = 8;

// Cell grid: 5, 6 and 5 bits of channels 0, 1 and 2.
constexpr int32_t kCells0 = 32;
constexpr int32_t kCells1 = 64;
constexpr int32_t kCells2 = 32;
constexpr int32_t kShift0 = 3;
constexpr int32_t kShift1 = 2;
constexpr int32_t kShift2 = 3;
// Distance weights; channel 1 counts most, as its finer cells suggest.
constexpr int32_t kWeight0 = 1;
constexpr int32_t kWeight1 = 3;
constexpr int32_t kWeight2 = 2;
// Weighted distance between neighbouring cell centers.
constexpr int32_t kStep0 = (1 << kShift0) * kWeight0;  // 8
constexpr int32_t kStep1 = (1 << kShift1) * kWeight1;  // 12
constexpr int32_t kStep2 = (1 << kShift2) * kWeight2;  // 16

// The inverse-colormap cache is filled in blocks of 4 x 8 x 4 cells.
constexpr int32_t kBlockShift0 = 2;
constexpr int32_t kBlockShift1 = 3;
constexpr int32_t kBlockShift2 = 2;
constexpr int32_t kBlockCells0 = 1 << kBlockShift0;
constexpr int32_t kBlockCells1 = 1 << kBlockShift1;
constexpr int32_t kBlockCells2 = 1 << kBlockShift2;

constexpr int32_t kNoDistance = 0x7FFFFFFF;

constexpr size_t kSliceCells = kCells1 * kCells2;  // cells of one channel-0 slice

struct color_box {
  int32_t min0, max0;
  int32_t min1, max1;
  int32_t min2, max2;
  int32_t norm;        // squared weighted diagonal; 0 means it cannot be split
  int32_t population;  // nonzero cells inside
};

}  // namespace

struct two_pass_quant_state {
  color_quantizer ops;  // setup_pass, quantize_rows, close_pass, colormap_changed

  sample_rows colormap_store;  // 3 x color_target; null without two-pass quantization
  int32_t color_target;
  uint16_t** color_cells;  // histogram in the prescan, index cache + 1 afterwards
  jpeg_bool cells_dirty;
  int16_t* diffusion_errors;  // (output_width + 2) x 3 sums in sixteenths
  jpeg_bool right_to_left;
  int32_t* error_clamp;  // indexable -255 .. 255
};

namespace tessera {
namespace {

two_pass_quant_state* state_of(jpeg_decompressor* obj) {
  return reinterpret_cast<two_pass_quant_state*>(obj->quantizer);
}

uint16_t& cell_at(two_pass_quant_state* q, int32_t c0, int32_t c1, int32_t c2) {
  return q->color_cells[c0][c1 * kCells2 + c2];
}

// ---- Prescan -------------------------------------------------------------

void count_rows(jpeg_decompressor* obj, sample_rows input, sample_rows /*output*/,
                uint32_t row_count) {
  two_pass_quant_state* q = state_of(obj);
  const uint32_t width = obj->output_width;
  for (uint32_t row = 0; row < row_count; ++row) {
    const sample_t* in = input[row];
    for (uint32_t x = 0; x < width; ++x, in += 3) {
      uint16_t& cell = cell_at(q, in[0] >> kShift0, in[1] >> kShift1, in[2] >> kShift2);
      if (++cell == 0) cell = UINT16_MAX;  // saturate instead of wrapping
    }
  }
}

// ---- Median cut ----------------------------------------------------------

bool slice0_used(two_pass_quant_state* q, const color_box& b, int32_t c0) {
  for (int32_t c1 = b.min1; c1 <= b.max1; ++c1)
    for (int32_t c2 = b.min2; c2 <= b.max2; ++c2)
      if (cell_at(q, c0, c1, c2) != 0) return true;
  return false;
}

bool slice1_used(two_pass_quant_state* q, const color_box& b, int32_t c1) {
  for (int32_t c0 = b.min0; c0 <= b.max0; ++c0)
    for (int32_t c2 = b.min2; c2 <= b.max2; ++c2)
      if (cell_at(q, c0, c1, c2) != 0) return true;
  return false;
}

bool slice2_used(two_pass_quant_state* q, const color_box& b, int32_t c2) {
  for (int32_t c0 = b.min0; c0 <= b.max0; ++c0)
    for (int32_t c1 = b.min1; c1 <= b.max1; ++c1)
      if (cell_at(q, c0, c1, c2) != 0) return true;
  return false;
}

// Narrows [lo, hi] to the outermost used slices; a range without any used
// slice is left as it is.
template <class Used>
void shrink_range(int32_t& lo, int32_t& hi, Used used) {
  if (hi > lo) {
    for (int32_t c = lo; c <= hi; ++c)
      if (used(c)) {
        lo = c;
        break;
      }
  }
  if (hi > lo) {
    for (int32_t c = hi; c >= lo; --c)
      if (used(c)) {
        hi = c;
        break;
      }
  }
}

void shrink_box(two_pass_quant_state* q, color_box& b) {
  shrink_range(b.min0, b.max0, [&](int32_t c) { return slice0_used(q, b, c); });
  shrink_range(b.min1, b.max1, [&](int32_t c) { return slice1_used(q, b, c); });
  shrink_range(b.min2, b.max2, [&](int32_t c) { return slice2_used(q, b, c); });

  const int32_t d0 = ((b.max0 - b.min0) << kShift0) * kWeight0;
  const int32_t d1 = ((b.max1 - b.min1) << kShift1) * kWeight1;
  const int32_t d2 = ((b.max2 - b.min2) << kShift2) * kWeight2;
  b.norm = d0 * d0 + d1 * d1 + d2 * d2;

  int32_t population = 0;
  for (int32_t c0 = b.min0; c0 <= b.max0; ++c0)
    for (int32_t c1 = b.min1; c1 <= b.max1; ++c1)
      for (int32_t c2 = b.min2; c2 <= b.max2; ++c2)
        if (cell_at(q, c0, c1, c2) != 0) ++population;
  b.population = population;
}

// The splittable box with the most used cells (strictly more, so the
// earliest wins a tie), or null.
color_box* most_populated(color_box* boxes, int32_t count) {
  color_box* best = nullptr;
  int32_t most = 0;
  for (int32_t i = 0; i < count; ++i)
    if (boxes[i].norm > 0 && boxes[i].population > most) {
      most = boxes[i].population;
      best = &boxes[i];
    }
  return best;
}

color_box* largest(color_box* boxes, int32_t count) {
  color_box* best = nullptr;
  int32_t most = 0;
  for (int32_t i = 0; i < count; ++i)
    if (boxes[i].norm > most) {
      most = boxes[i].norm;
      best = &boxes[i];
    }
  return best;
}

// Splits boxes until `target` exist or none can be split; returns the count.
// The first half of the splits goes by population, the rest by size.
int32_t split_boxes(two_pass_quant_state* q, color_box* boxes, int32_t target) {
  int32_t n = 1;
  while (n < target) {
    color_box* b = 2 * n <= target ? most_populated(boxes, n) : largest(boxes, n);
    if (b == nullptr) break;
    color_box* fresh = &boxes[n];
    *fresh = *b;

    // Longest weighted extent; ties go to channel 1, then 2, then 0.
    const int32_t e0 = (b->max0 - b->min0) * kStep0;
    const int32_t e1 = (b->max1 - b->min1) * kStep1;
    const int32_t e2 = (b->max2 - b->min2) * kStep2;
    int32_t axis = 1;
    int32_t longest = e1;
    if (e2 > longest) {
      axis = 2;
      longest = e2;
    }
    if (e0 > longest) axis = 0;

    switch (axis) {
      case 0: {
        const int32_t mid = (b->max0 + b->min0) / 2;
        b->max0 = mid;
        fresh->min0 = mid + 1;
        break;
      }
      case 1: {
        const int32_t mid = (b->max1 + b->min1) / 2;
        b->max1 = mid;
        fresh->min1 = mid + 1;
        break;
      }
      default: {
        const int32_t mid = (b->max2 + b->min2) / 2;
        b->max2 = mid;
        fresh->min2 = mid + 1;
        break;
      }
    }
    shrink_box(q, *b);
    shrink_box(q, *fresh);
    ++n;
  }
  return n;
}

// Mean of the box's pixels, each cell counted at its center.
void box_color(two_pass_quant_state* q, const color_box& b, sample_rows map, int32_t entry) {
  // A saturated histogram can hold 2^32 pixels: the sums need 64 bits.
  int64_t total = 0;
  int64_t sum0 = 0;
  int64_t sum1 = 0;
  int64_t sum2 = 0;
  for (int32_t c0 = b.min0; c0 <= b.max0; ++c0)
    for (int32_t c1 = b.min1; c1 <= b.max1; ++c1)
      for (int32_t c2 = b.min2; c2 <= b.max2; ++c2) {
        const int64_t k = cell_at(q, c0, c1, c2);
        if (k == 0) continue;
        total += k;
        sum0 += k * ((c0 << kShift0) + (1 << kShift0) / 2);
        sum1 += k * ((c1 << kShift1) + (1 << kShift1) / 2);
        sum2 += k * ((c2 << kShift2) + (1 << kShift2) / 2);
      }
  if (total == 0) {  // only an image without pixels leaves a box empty
    map[0][entry] = map[1][entry] = map[2][entry] = 0;
    return;
  }
  map[0][entry] = static_cast<sample_t>((sum0 + total / 2) / total);
  map[1][entry] = static_cast<sample_t>((sum1 + total / 2) / total);
  map[2][entry] = static_cast<sample_t>((sum2 + total / 2) / total);
}

void choose_colormap(jpeg_decompressor* obj, two_pass_quant_state* q) {
  auto* boxes = alloc_small<color_box>(obj, POOL_PER_IMAGE, static_cast<size_t>(q->color_target));
  boxes[0] = {0, kCells0 - 1, 0, kCells1 - 1, 0, kCells2 - 1, 0, 0};
  shrink_box(q, boxes[0]);
  const int32_t count = split_boxes(q, boxes, q->color_target);
  for (int32_t i = 0; i < count; ++i) box_color(q, boxes[i], obj->colormap, i);
  obj->colormap_size = count;
  trace(obj, 1, msg::trace_quant_selected, count);
}

// ---- Inverse colormap ----------------------------------------------------

// Near and far squared weighted distances of value x from the interval
// [lo, hi] of cell centers with midpoint mid.
void channel_bounds(int32_t x, int32_t lo, int32_t hi, int32_t mid, int32_t w, int32_t& near,
                    int32_t& far) {
  auto sq = [w](int32_t d) { return (d * w) * (d * w); };
  if (x < lo) {
    near = sq(x - lo);
    far = sq(x - hi);
  } else if (x > hi) {
    near = sq(x - hi);
    far = sq(x - lo);
  } else {
    near = 0;
    far = x <= mid ? sq(x - hi) : sq(x - lo);
  }
}

// Colormap entries that can be nearest to some cell of the block: those
// whose nearest possible distance does not exceed the smallest farthest one.
int32_t candidate_colors(jpeg_decompressor* obj, const int32_t lo[3], const int32_t hi[3],
                         uint8_t* candidates) {
  static constexpr int32_t weights[3] = {kWeight0, kWeight1, kWeight2};
  int32_t mid[3];
  for (int32_t j = 0; j < 3; ++j) mid[j] = (lo[j] + hi[j]) >> 1;
  int32_t mindist[kMaxColors];
  int32_t minmax = kNoDistance;
  const int32_t colors = obj->colormap_size;
  for (int32_t i = 0; i < colors; ++i) {
    int32_t near_sum = 0;
    int32_t far_sum = 0;
    for (int32_t j = 0; j < 3; ++j) {
      int32_t near = 0;
      int32_t far = 0;
      channel_bounds(obj->colormap[j][i], lo[j], hi[j], mid[j], weights[j], near, far);
      near_sum += near;
      far_sum += far;
    }
    mindist[i] = near_sum;
    if (far_sum < minmax) minmax = far_sum;
  }
  int32_t count = 0;
  for (int32_t i = 0; i < colors; ++i)
    if (mindist[i] <= minmax) candidates[count++] = static_cast<uint8_t>(i);
  return count;
}

// Nearest candidate for each of the block's 128 cells; a strictly smaller
// distance is needed to replace, so ties keep the lower colormap index.
// Distances grow incrementally: along a channel the squared difference rises
// by a first difference that itself rises by 2 x step^2 per cell.
void nearest_in_cell_block(jpeg_decompressor* obj, const int32_t lo[3], const uint8_t* candidates,
                           int32_t count,
                           uint8_t best_color[kBlockCells0][kBlockCells1][kBlockCells2]) {
  int32_t best_dist[kBlockCells0][kBlockCells1][kBlockCells2];
  for (auto& plane : best_dist)
    for (auto& line : plane)
      for (int32_t& d : line) d = kNoDistance;

  for (int32_t k = 0; k < count; ++k) {
    const int32_t color = candidates[k];
    int32_t inc0 = (lo[0] - obj->colormap[0][color]) * kWeight0;
    int32_t dist0 = inc0 * inc0;
    int32_t inc1 = (lo[1] - obj->colormap[1][color]) * kWeight1;
    dist0 += inc1 * inc1;
    int32_t inc2 = (lo[2] - obj->colormap[2][color]) * kWeight2;
    dist0 += inc2 * inc2;
    inc0 = inc0 * (2 * kStep0) + kStep0 * kStep0;
    inc1 = inc1 * (2 * kStep1) + kStep1 * kStep1;
    inc2 = inc2 * (2 * kStep2) + kStep2 * kStep2;
    int32_t xx0 = inc0;
    for (int32_t i0 = 0; i0 < kBlockCells0; ++i0) {
      int32_t dist1 = dist0;
      int32_t xx1 = inc1;
      for (int32_t i1 = 0; i1 < kBlockCells1; ++i1) {
        int32_t dist2 = dist1;
        int32_t xx2 = inc2;
        for (int32_t i2 = 0; i2 < kBlockCells2; ++i2) {
          if (dist2 < best_dist[i0][i1][i2]) {
            best_dist[i0][i1][i2] = dist2;
            best_color[i0][i1][i2] = static_cast<uint8_t>(color);
          }
          dist2 += xx2;
          xx2 += 2 * kStep2 * kStep2;
        }
        dist1 += xx1;
        xx1 += 2 * kStep1 * kStep1;
      }
      dist0 += xx0;
      xx0 += 2 * kStep0 * kStep0;
    }
  }
}

void fill_cell_block(jpeg_decompressor* obj, two_pass_quant_state* q, int32_t c0, int32_t c1,
                     int32_t c2) {
  const int32_t b0 = c0 >> kBlockShift0;
  const int32_t b1 = c1 >> kBlockShift1;
  const int32_t b2 = c2 >> kBlockShift2;
  // Centers of the block's first and last cells, in sample units.
  const int32_t lo[3] = {
      (b0 << (kBlockShift0 + kShift0)) + (1 << kShift0) / 2,
      (b1 << (kBlockShift1 + kShift1)) + (1 << kShift1) / 2,
      (b2 << (kBlockShift2 + kShift2)) + (1 << kShift2) / 2,
  };
  const int32_t hi[3] = {
      lo[0] + ((kBlockCells0 - 1) << kShift0),
      lo[1] + ((kBlockCells1 - 1) << kShift1),
      lo[2] + ((kBlockCells2 - 1) << kShift2),
  };
  uint8_t candidates[kMaxColors];
  const int32_t count = candidate_colors(obj, lo, hi, candidates);
  uint8_t best[kBlockCells0][kBlockCells1][kBlockCells2];
  nearest_in_cell_block(obj, lo, candidates, count, best);

  for (int32_t i0 = 0; i0 < kBlockCells0; ++i0)
    for (int32_t i1 = 0; i1 < kBlockCells1; ++i1)
      for (int32_t i2 = 0; i2 < kBlockCells2; ++i2)
        cell_at(q, (b0 << kBlockShift0) + i0, (b1 << kBlockShift1) + i1,
                (b2 << kBlockShift2) + i2) = static_cast<uint16_t>(best[i0][i1][i2] + 1);
}

// Colormap index of a pixel, filling its cache block on first use.
int32_t lookup(jpeg_decompressor* obj, two_pass_quant_state* q, int32_t p0, int32_t p1,
               int32_t p2) {
  const int32_t c0 = p0 >> kShift0;
  const int32_t c1 = p1 >> kShift1;
  const int32_t c2 = p2 >> kShift2;
  uint16_t& cell = cell_at(q, c0, c1, c2);
  if (cell == 0) fill_cell_block(obj, q, c0, c1, c2);
  return cell - 1;
}

// ---- Output-pass mappers -------------------------------------------------

void map_rows(jpeg_decompressor* obj, sample_rows input, sample_rows output, uint32_t row_count) {
  two_pass_quant_state* q = state_of(obj);
  const uint32_t width = obj->output_width;
  for (uint32_t row = 0; row < row_count; ++row) {
    const sample_t* in = input[row];
    sample_row out = output[row];
    for (uint32_t x = 0; x < width; ++x, in += 3)
      out[x] = static_cast<sample_t>(lookup(obj, q, in[0], in[1], in[2]));
  }
}

// Serpentine Floyd-Steinberg with the three channels' sums interleaved in
// one array; the error carried into a pixel is first limited by
// error_clamp, which keeps large errors from smearing across flat areas.
void diffuse_rows(jpeg_decompressor* obj, sample_rows input, sample_rows output,
                  uint32_t row_count) {
  two_pass_quant_state* q = state_of(obj);
  const uint32_t width = obj->output_width;
  const sample_t* limit = obj->range_limit;
  const int32_t* clamp = q->error_clamp;
  for (uint32_t row = 0; row < row_count; ++row) {
    const sample_t* in = input[row];
    sample_t* out = output[row];
    int16_t* e = q->diffusion_errors;
    ptrdiff_t step = 1;
    if (q->right_to_left) {
      in += static_cast<ptrdiff_t>(width - 1) * 3;
      out += width - 1;
      e += static_cast<ptrdiff_t>(width + 1) * 3;
      step = -1;
      q->right_to_left = false;
    } else {
      q->right_to_left = true;
    }
    const ptrdiff_t estep = step * 3;
    int32_t cur[3] = {0, 0, 0};
    int32_t below[3] = {0, 0, 0};
    int32_t below_prev[3] = {0, 0, 0};
    for (uint32_t x = 0; x < width; ++x) {
      for (int32_t j = 0; j < 3; ++j) {
        const int32_t carried = clamp[(cur[j] + e[estep + j] + 8) >> 4];
        cur[j] = limit[carried + in[j]];
      }
      const int32_t index = lookup(obj, q, cur[0], cur[1], cur[2]);
      *out = static_cast<sample_t>(index);
      for (int32_t j = 0; j < 3; ++j) {
        const int32_t err = cur[j] - obj->colormap[j][index];
        e[j] = static_cast<int16_t>(below_prev[j] + 3 * err);
        below_prev[j] = below[j] + 5 * err;
        below[j] = err;
        cur[j] = 7 * err;
      }
      in += estep;
      out += step;
      e += estep;
    }
    for (int32_t j = 0; j < 3; ++j) e[j] = static_cast<int16_t>(below_prev[j]);
  }
}

// ---- Set-up --------------------------------------------------------------

// |e| up to 15 passes, 16 .. 47 is halved above 16, 48 and more become 32.
void build_error_clamp(jpeg_decompressor* obj, two_pass_quant_state* q) {
  int32_t* table = alloc_small<int32_t>(obj, POOL_PER_IMAGE, 2 * SAMPLE_MAX + 1);
  table += SAMPLE_MAX;
  for (int32_t e = 0; e <= SAMPLE_MAX; ++e) {
    const int32_t v = e < 16 ? e : e < 48 ? 16 + (e - 16) / 2 : 32;
    table[e] = v;
    table[-e] = -v;
  }
  q->error_clamp = table;
}

size_t diffusion_entries(jpeg_decompressor* obj) {
  return (static_cast<size_t>(obj->output_width) + 2) * 3;
}

void close_prescan(jpeg_decompressor* obj) {
  two_pass_quant_state* q = state_of(obj);
  obj->colormap = q->colormap_store;
  choose_colormap(obj, q);
  q->cells_dirty = true;  // the histogram becomes an empty cache
}

void close_output_pass(jpeg_decompressor* /*obj*/) {}

void setup_pass(jpeg_decompressor* obj, bool is_prescan) {
  two_pass_quant_state* q = state_of(obj);
  // Ordered dithering is not offered: any dithering means diffusion.
  if (obj->dither_mode != DITHER_NONE) obj->dither_mode = DITHER_FLOYD_STEINBERG;

  if (is_prescan) {
    // Without a store there is nowhere to put a chosen colormap.
    if (q->colormap_store == nullptr) raise_error(obj, msg::quant_mode_change);
    q->ops.quantize_rows = count_rows;
    q->ops.close_pass = close_prescan;
    q->cells_dirty = true;
  } else {
    q->ops.quantize_rows = obj->dither_mode == DITHER_FLOYD_STEINBERG ? diffuse_rows : map_rows;
    q->ops.close_pass = close_output_pass;
    if (obj->colormap_size < 1) raise_error(obj, msg::quant_too_few_colors, 1);
    if (obj->colormap_size > kMaxColors) raise_error(obj, msg::quant_too_many_colors, kMaxColors);
    if (obj->dither_mode == DITHER_FLOYD_STEINBERG) {
      if (q->diffusion_errors == nullptr)
        q->diffusion_errors = alloc_large<int16_t>(obj, POOL_PER_IMAGE, diffusion_entries(obj));
      zero_fill(q->diffusion_errors, diffusion_entries(obj) * sizeof(int16_t));
      if (q->error_clamp == nullptr) build_error_clamp(obj, q);
      q->right_to_left = false;
    }
  }
  if (q->cells_dirty) {
    for (int32_t c0 = 0; c0 < kCells0; ++c0)
      zero_fill(q->color_cells[c0], kSliceCells * sizeof(uint16_t));
    q->cells_dirty = false;
  }
}

void colormap_changed(jpeg_decompressor* obj) {
  // The cache was built against the old colormap.
  state_of(obj)->cells_dirty = true;
}

}  // namespace

void create_two_pass_quantizer(jpeg_decompressor* obj) {
  auto* q = alloc_small<two_pass_quant_state>(obj, POOL_PER_IMAGE);
  obj->quantizer = &q->ops;
  q->ops.setup_pass = setup_pass;
  q->ops.quantize_rows = nullptr;
  q->ops.close_pass = close_output_pass;
  q->ops.colormap_changed = colormap_changed;
  q->diffusion_errors = nullptr;
  q->error_clamp = nullptr;
  q->right_to_left = false;

  if (obj->output_color_channels != 3) raise_error(obj, msg::not_implemented);

  q->color_cells = alloc_small<uint16_t*>(obj, POOL_PER_IMAGE, kCells0);
  for (int32_t c0 = 0; c0 < kCells0; ++c0)
    q->color_cells[c0] = alloc_large<uint16_t>(obj, POOL_PER_IMAGE, kSliceCells);
  q->cells_dirty = true;

  if (obj->allow_two_pass_quant) {
    const int32_t desired = obj->desired_colors;
    if (desired < kMinColors) raise_error(obj, msg::quant_too_few_colors, kMinColors);
    if (desired > kMaxColors) raise_error(obj, msg::quant_too_many_colors, kMaxColors);
    q->colormap_store = obj->allocator->get_sample_rows(header_of(obj), POOL_PER_IMAGE,
                                                        static_cast<uint32_t>(desired), 3);
    q->color_target = desired;
  } else {
    q->colormap_store = nullptr;
    q->color_target = 0;
  }

  if (obj->dither_mode != DITHER_NONE) obj->dither_mode = DITHER_FLOYD_STEINBERG;
  if (obj->dither_mode == DITHER_FLOYD_STEINBERG) {
    q->diffusion_errors = alloc_large<int16_t>(obj, POOL_PER_IMAGE, diffusion_entries(obj));
    build_error_clamp(obj, q);
  }
}

}  // namespace tessera
