// One-pass color quantizer: maps color-converted rows to indexes into a fixed colormap of
// evenly spaced levels per channel, plain or dithered; the post-processor calls it.
#include "quantize/one_pass_quantizer.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/utils.h"

namespace {

constexpr int32_t kMaxChannels = 4;
constexpr int32_t kMaxColors = 256;
constexpr int32_t kDitherSize = 16;
constexpr int32_t kDitherMask = kDitherSize - 1;
// Padding of the color index for ordered dithering: a sample plus its dither
// offset stays within -255 .. 510.
constexpr int32_t kIndexPad = 255;

using dither_matrix = int32_t[kDitherSize][kDitherSize];

// The 16 x 16 ordered-dither matrix of the values 0..255, each once. Entry
// (y, x) interleaves the bits of x XOR y and of x, from bit 0 upward, into
// the bit pairs of the result from the top down, so that neighbouring
// thresholds are as far apart as possible at every scale.
constexpr std::array<std::array<uint8_t, kDitherSize>, kDitherSize> make_bayer_matrix() {
  std::array<std::array<uint8_t, kDitherSize>, kDitherSize> m{};
  for (int y = 0; y < kDitherSize; ++y) {
    for (int x = 0; x < kDitherSize; ++x) {
      int v = 0;
      int xy = x ^ y;
      for (int bit = 0; bit < 4; ++bit) {
        v = (v << 1) | ((xy >> bit) & 1);
        v = (v << 1) | ((x >> bit) & 1);
      }
      m[y][x] = static_cast<uint8_t>(v);
    }
  }
  return m;
}
constexpr auto bayer_matrix = make_bayer_matrix();
static_assert(bayer_matrix[0][1] == 192 && bayer_matrix[0][15] == 255);
static_assert(bayer_matrix[1][0] == 128 && bayer_matrix[15][0] == 170);

}  // namespace

struct one_pass_quant_state {
  color_quantizer ops;  // setup_pass, quantize_rows, close_pass, colormap_changed

  sample_rows saved_colormap;  // nc rows of saved_color_count samples
  int32_t saved_color_count;
  sample_rows color_index;  // per channel: sample value -> premultiplied index part
  jpeg_bool index_padded;   // rows valid for -255 .. 510 (ordered dithering)
  int32_t levels[kMaxChannels];
  int32_t dither_row;  // 0..15, row of the dither matrix for the next output row
  dither_matrix* dither_matrices[kMaxChannels];
  int16_t* diffusion_errors[kMaxChannels];  // output_width + 2 sums in sixteenths
  jpeg_bool right_to_left;

  // Bytes per input pixel, and the channels actually read. For four-byte RGB
  // pixels the fourth byte is never written by the color decoder, so it is
  // taken to be 0 instead of being read: its channel then always contributes
  // index 0 (0 is level 0, a dither offset stays below half a level step,
  // and a constant level produces no diffusion error).
  int32_t pixel_stride;
  int32_t mapped_channels;
};

namespace tessera {
namespace {

one_pass_quant_state* state_of(jpeg_decompressor* obj) {
  return reinterpret_cast<one_pass_quant_state*>(obj->quantizer);
}

// Largest r with r^nc <= desired, then extra levels channel by channel (in
// order of visual importance for RGB) while the product still fits.
int32_t choose_levels(jpeg_decompressor* obj, one_pass_quant_state* q) {
  const int32_t nc = obj->output_color_channels;
  const int64_t desired = obj->desired_colors;
  auto power = [nc](int64_t base) {
    int64_t p = 1;
    for (int32_t i = 0; i < nc; ++i) p *= base;
    return p;
  };
  int64_t r = 1;
  while (r < kMaxColors && power(r + 1) <= desired) ++r;
  if (r < 2) raise_error(obj, msg::quant_too_few_colors, power(2));

  int64_t total = 1;
  for (int32_t i = 0; i < nc; ++i) {
    q->levels[i] = static_cast<int32_t>(r);
    total *= r;
  }
  static constexpr int32_t rgb_order[kMaxChannels] = {1, 2, 0, 0};  // green, red, blue
  const bool is_rgb = obj->output_color_space == CS_RGB;
  bool changed;
  do {
    changed = false;
    for (int32_t i = 0; i < nc; ++i) {
      const int32_t j = is_rgb ? rgb_order[i] : i;
      const int64_t candidate = (total / q->levels[j]) * (q->levels[j] + 1);
      if (candidate > desired) break;
      ++q->levels[j];
      total = candidate;
      changed = true;
    }
  } while (changed);
  return static_cast<int32_t>(total);
}

void build_colormap(jpeg_decompressor* obj, one_pass_quant_state* q) {
  const int32_t nc = obj->output_color_channels;
  const int32_t total = choose_levels(obj, q);
  if (nc == 3)
    trace(obj, 1, msg::trace_quant_3_colors, total, q->levels[0], q->levels[1], q->levels[2]);
  else
    trace(obj, 1, msg::trace_quant_colors, total);

  sample_rows map = obj->allocator->get_sample_rows(
      header_of(obj), POOL_PER_IMAGE, static_cast<uint32_t>(total), static_cast<uint32_t>(nc));
  // Colors in row-major order, the last channel varying fastest.
  int32_t blkdist = total;
  for (int32_t i = 0; i < nc; ++i) {
    const int32_t n = q->levels[i];
    const int32_t blksize = blkdist / n;
    for (int32_t j = 0; j < n; ++j) {
      const auto value = static_cast<sample_t>((j * SAMPLE_MAX + (n - 1) / 2) / (n - 1));
      for (int32_t start = j * blksize; start < total; start += blkdist)
        for (int32_t k = 0; k < blksize; ++k) map[i][start + k] = value;
    }
    blkdist = blksize;
  }
  q->saved_colormap = map;
  q->saved_color_count = total;
}

void build_color_index(jpeg_decompressor* obj, one_pass_quant_state* q) {
  const int32_t nc = obj->output_color_channels;
  const bool padded = obj->dither_mode == DITHER_ORDERED;
  const int32_t pad = padded ? 2 * kIndexPad : 0;
  q->index_padded = padded;

  sample_rows index = obj->allocator->get_sample_rows(header_of(obj), POOL_PER_IMAGE,
                                                      static_cast<uint32_t>(SAMPLE_MAX + 1 + pad),
                                                      static_cast<uint32_t>(nc));
  int32_t blksize = q->saved_color_count;
  for (int32_t i = 0; i < nc; ++i) {
    if (padded) index[i] += kIndexPad;
    sample_row row = index[i];
    const int32_t n = q->levels[i];
    blksize /= n;
    // Upper bound of level v: the largest input that maps to it.
    auto upper_bound = [n](int32_t v) {
      return ((2 * v + 1) * SAMPLE_MAX + (n - 1)) / (2 * (n - 1));
    };
    int32_t v = 0;
    int32_t bound = upper_bound(0);
    for (int32_t x = 0; x <= SAMPLE_MAX; ++x) {
      while (x > bound) bound = upper_bound(++v);
      row[x] = static_cast<sample_t>(v * blksize);
    }
    if (padded) {
      for (int32_t x = 1; x <= kIndexPad; ++x) {
        row[-x] = row[0];
        row[SAMPLE_MAX + x] = row[SAMPLE_MAX];
      }
    }
  }
  q->color_index = index;
}

void build_dither_tables(jpeg_decompressor* obj, one_pass_quant_state* q) {
  const int32_t nc = obj->output_color_channels;
  for (int32_t i = 0; i < nc; ++i) {
    const int32_t n = q->levels[i];
    dither_matrix* m = nullptr;
    for (int32_t j = 0; j < i; ++j)
      if (q->levels[j] == n) m = q->dither_matrices[j];
    if (m == nullptr) {
      m = alloc_small<dither_matrix>(obj, POOL_PER_IMAGE);
      // Offsets symmetric around 0, below half a level step; truncating
      // division (toward zero) keeps the symmetry.
      const int32_t den = 2 * (SAMPLE_MAX + 1) * (n - 1);
      for (int32_t y = 0; y < kDitherSize; ++y)
        for (int32_t x = 0; x < kDitherSize; ++x)
          (*m)[y][x] = (SAMPLE_MAX - 2 * bayer_matrix[y][x]) * SAMPLE_MAX / den;
    }
    q->dither_matrices[i] = m;
  }
}

void alloc_diffusion_errors(jpeg_decompressor* obj, one_pass_quant_state* q) {
  const size_t entries = static_cast<size_t>(obj->output_width) + 2;
  for (int32_t i = 0; i < obj->output_color_channels; ++i)
    q->diffusion_errors[i] = alloc_large<int16_t>(obj, POOL_PER_IMAGE, entries);
}

// ---- Row mappers ---------------------------------------------------------

// Three channels read at once per pixel (YCbCr bytes, or the B, G, R of a
// four-byte RGB pixel).
template <int32_t Stride>
void map_rows_3(jpeg_decompressor* obj, sample_rows input, sample_rows output, uint32_t row_count) {
  one_pass_quant_state* q = state_of(obj);
  const sample_row index0 = q->color_index[0];
  const sample_row index1 = q->color_index[1];
  const sample_row index2 = q->color_index[2];
  const uint32_t width = obj->output_width;
  for (uint32_t row = 0; row < row_count; ++row) {
    const sample_t* in = input[row];
    sample_row out = output[row];
    for (uint32_t x = 0; x < width; ++x, in += Stride)
      out[x] = static_cast<sample_t>(index0[in[0]] + index1[in[1]] + index2[in[2]]);
  }
}

void map_rows_general(jpeg_decompressor* obj, sample_rows input, sample_rows output,
                      uint32_t row_count) {
  one_pass_quant_state* q = state_of(obj);
  const int32_t stride = q->pixel_stride;
  const int32_t channels = q->mapped_channels;
  const uint32_t width = obj->output_width;
  for (uint32_t row = 0; row < row_count; ++row) {
    const sample_t* in = input[row];
    sample_row out = output[row];
    for (uint32_t x = 0; x < width; ++x, in += stride) {
      int32_t index = 0;
      for (int32_t i = 0; i < channels; ++i) index += q->color_index[i][in[i]];
      out[x] = static_cast<sample_t>(index);
    }
  }
}

template <int32_t Stride>
void dither_rows_3(jpeg_decompressor* obj, sample_rows input, sample_rows output,
                   uint32_t row_count) {
  one_pass_quant_state* q = state_of(obj);
  const sample_row index0 = q->color_index[0];
  const sample_row index1 = q->color_index[1];
  const sample_row index2 = q->color_index[2];
  const uint32_t width = obj->output_width;
  for (uint32_t row = 0; row < row_count; ++row) {
    const int32_t* d0 = (*q->dither_matrices[0])[q->dither_row];
    const int32_t* d1 = (*q->dither_matrices[1])[q->dither_row];
    const int32_t* d2 = (*q->dither_matrices[2])[q->dither_row];
    const sample_t* in = input[row];
    sample_row out = output[row];
    for (uint32_t x = 0; x < width; ++x, in += Stride) {
      const uint32_t col = x & kDitherMask;
      out[x] = static_cast<sample_t>(index0[in[0] + d0[col]] + index1[in[1] + d1[col]] +
                                     index2[in[2] + d2[col]]);
    }
    q->dither_row = (q->dither_row + 1) & kDitherMask;
  }
}

void dither_rows_general(jpeg_decompressor* obj, sample_rows input, sample_rows output,
                         uint32_t row_count) {
  one_pass_quant_state* q = state_of(obj);
  const int32_t stride = q->pixel_stride;
  const uint32_t width = obj->output_width;
  for (uint32_t row = 0; row < row_count; ++row) {
    sample_row out = output[row];
    zero_fill(out, width);
    for (int32_t i = 0; i < q->mapped_channels; ++i) {
      const sample_row index = q->color_index[i];
      const int32_t* d = (*q->dither_matrices[i])[q->dither_row];
      const sample_t* in = input[row] + i;
      for (uint32_t x = 0; x < width; ++x, in += stride)
        out[x] = static_cast<sample_t>(out[x] + index[*in + d[x & kDitherMask]]);
    }
    q->dither_row = (q->dither_row + 1) & kDitherMask;
  }
}

// Serpentine Floyd-Steinberg: 7/16 of a pixel's error to the next pixel of
// the row, 3/16, 5/16 and 1/16 to the pixels behind, below and ahead of it in
// the next row, which runs the other way. Errors are kept in sixteenths. The
// channels diffuse independently; they are stepped together through the row
// only so that their dependency chains overlap.
template <int32_t Channels>
void diffuse_rows(jpeg_decompressor* obj, sample_rows input, sample_rows output,
                  uint32_t row_count) {
  one_pass_quant_state* q = state_of(obj);
  const int32_t stride = q->pixel_stride;
  const uint32_t width = obj->output_width;
  const sample_t* limit = obj->range_limit;
  sample_row index[Channels];
  sample_row map[Channels];
  for (int32_t i = 0; i < Channels; ++i) {
    index[i] = q->color_index[i];
    map[i] = q->saved_colormap[i];
  }
  for (uint32_t row = 0; row < row_count; ++row) {
    const sample_t* in = input[row];
    sample_t* out = output[row];
    ptrdiff_t step = 1;
    ptrdiff_t first = 0;  // error entry the row starts at
    if (q->right_to_left) {
      in += static_cast<ptrdiff_t>(width - 1) * stride;
      out += width - 1;
      first = static_cast<ptrdiff_t>(width) + 1;
      step = -1;
    }
    const ptrdiff_t in_step = step * stride;
    int16_t* e[Channels];
    int32_t cur[Channels];
    int32_t below[Channels];
    int32_t below_prev[Channels];
    for (int32_t i = 0; i < Channels; ++i) {
      e[i] = q->diffusion_errors[i] + first;
      cur[i] = below[i] = below_prev[i] = 0;
    }
    for (uint32_t x = 0; x < width; ++x) {
      int32_t pixel_index = 0;
      for (int32_t i = 0; i < Channels; ++i) {
        int32_t v = (cur[i] + e[i][step] + 8) >> 4;  // arithmetic shift: rounds to nearest
        v = limit[v + in[i]];
        const int32_t part = index[i][v];
        pixel_index += part;
        const int32_t err = v - map[i][part];
        e[i][0] = static_cast<int16_t>(below_prev[i] + 3 * err);
        below_prev[i] = below[i] + 5 * err;
        below[i] = err;
        cur[i] = 7 * err;
        e[i] += step;
      }
      *out = static_cast<sample_t>(pixel_index);
      in += in_step;
      out += step;
    }
    for (int32_t i = 0; i < Channels; ++i) e[i][0] = static_cast<int16_t>(below_prev[i]);
    q->right_to_left = !q->right_to_left;
  }
}

// ---- Operations ----------------------------------------------------------

using quantize_fn = void (*)(jpeg_decompressor*, sample_rows, sample_rows, uint32_t);

void setup_pass(jpeg_decompressor* obj, bool /*is_prescan*/) {
  one_pass_quant_state* q = state_of(obj);
  obj->colormap = q->saved_colormap;
  obj->colormap_size = q->saved_color_count;
  const bool three = q->mapped_channels == 3;
  const bool four_byte = q->pixel_stride == 4;
  switch (obj->dither_mode) {
    case DITHER_NONE:
      q->ops.quantize_rows = three ? (four_byte ? map_rows_3<4> : map_rows_3<3>) : map_rows_general;
      break;
    case DITHER_ORDERED:
      q->ops.quantize_rows =
          three ? (four_byte ? dither_rows_3<4> : dither_rows_3<3>) : dither_rows_general;
      q->dither_row = 0;
      if (!q->index_padded) build_color_index(obj, q);
      if (q->dither_matrices[0] == nullptr) build_dither_tables(obj, q);
      break;
    case DITHER_FLOYD_STEINBERG: {
      static constexpr quantize_fn diffusers[kMaxChannels] = {diffuse_rows<1>, diffuse_rows<2>,
                                                              diffuse_rows<3>, diffuse_rows<4>};
      q->ops.quantize_rows = diffusers[q->mapped_channels - 1];
      q->right_to_left = false;
      if (q->diffusion_errors[0] == nullptr) alloc_diffusion_errors(obj, q);
      const size_t bytes = (static_cast<size_t>(obj->output_width) + 2) * sizeof(int16_t);
      for (int32_t i = 0; i < obj->output_color_channels; ++i)
        zero_fill(q->diffusion_errors[i], bytes);
      break;
    }
    default:
      raise_error(obj, msg::feature_omitted);
      break;
  }
}

void close_pass(jpeg_decompressor* /*obj*/) {}

void colormap_changed(jpeg_decompressor* obj) {
  // The colormap is built into the color index; another cannot be adopted.
  raise_error(obj, msg::quant_mode_change);
}

}  // namespace

void create_one_pass_quantizer(jpeg_decompressor* obj) {
  auto* q = alloc_small<one_pass_quant_state>(obj, POOL_PER_IMAGE);
  obj->quantizer = &q->ops;
  q->ops.setup_pass = setup_pass;
  q->ops.quantize_rows = nullptr;
  q->ops.close_pass = close_pass;
  q->ops.colormap_changed = colormap_changed;
  q->dither_matrices[0] = nullptr;
  q->diffusion_errors[0] = nullptr;
  q->index_padded = false;

  const int32_t nc = obj->output_color_channels;
  if (nc > kMaxChannels) raise_error(obj, msg::quant_too_many_components, kMaxChannels);
  if (obj->desired_colors > kMaxColors) raise_error(obj, msg::quant_too_many_colors, kMaxColors);
  const bool four_byte_rgb = obj->output_color_space == CS_RGB && nc == 4;
  q->pixel_stride = nc;
  q->mapped_channels = four_byte_rgb ? 3 : nc;

  build_colormap(obj, q);
  build_color_index(obj, q);
  if (obj->dither_mode == DITHER_FLOYD_STEINBERG) alloc_diffusion_errors(obj, q);
}

}  // namespace tessera
