// Merged upsampler: replicates 2h1v or 2h2v chroma and converts YCbCr to RGB in one loop,
// standing in for both the general upsampler and the color decoder.
#include "decode/merged_upsampler.h"

#include <cstdint>

#include "decode/color_decoder.h"
#include "decode/upsampler.h"
#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/utils.h"

struct merged_upsampler_state {
  upsampler pub;
  void (*convert_row_group)(jpeg_decompressor* obj, sample_planes input_planes, uint32_t group,
                            sample_row* output_rows);
  int32_t* red_from_cr;
  int32_t* blue_from_cb;
  int32_t* green_from_cr;
  int32_t* green_from_cb;
  sample_row extra_row;
  jpeg_bool extra_row_full;
  uint32_t row_bytes;
  uint32_t rows_left;
};

namespace tessera {
namespace {

merged_upsampler_state* state_of(jpeg_decompressor* obj) {
  return reinterpret_cast<merged_upsampler_state*>(obj->upsampler);
}

// The green terms stay scaled by 2^16 (the rounding half is in
// green_from_cb) and are summed before the one shift per chroma sample.
constexpr int32_t kScaleBits = 16;

// The color terms one chroma sample adds to the luminance of its pixels.
struct chroma_terms {
  int32_t red, green, blue;
};

inline chroma_terms terms_of(const merged_upsampler_state* up, int32_t cb, int32_t cr) {
  return {up->red_from_cr[cr], (up->green_from_cb[cb] + up->green_from_cr[cr]) >> kScaleBits,
          up->blue_from_cb[cb]};
}

// Blue, green, red; the fourth byte is left as the caller had it.
inline void put_pixel(sample_t* pixel, int32_t y, const chroma_terms& t,
                      const sample_t* range_limit) {
  pixel[0] = range_limit[y + t.blue];
  pixel[1] = range_limit[y + t.green];
  pixel[2] = range_limit[y + t.red];
}

// One row routine for both layouts: each chroma sample covers two
// horizontally adjacent pixels in each of `kLumaRows` luma rows; an odd
// last column takes the last chroma sample.
template <int kLumaRows>
void convert_group(jpeg_decompressor* obj, sample_planes input_planes, uint32_t group,
                   sample_row* output_rows) {
  const merged_upsampler_state* up = state_of(obj);
  const sample_t* range_limit = obj->range_limit;
  const sample_t* luma[kLumaRows];
  sample_t* out[kLumaRows];
  for (int r = 0; r < kLumaRows; r++) {
    luma[r] = input_planes[0][group * kLumaRows + static_cast<uint32_t>(r)];
    out[r] = output_rows[r];
  }
  const sample_t* cb_row = input_planes[1][group];
  const sample_t* cr_row = input_planes[2][group];

  const uint32_t pairs = obj->output_width / 2;
  for (uint32_t col = 0; col < pairs; col++) {
    const chroma_terms t = terms_of(up, cb_row[col], cr_row[col]);
    for (int r = 0; r < kLumaRows; r++) {
      put_pixel(out[r] + 8 * col, luma[r][2 * col], t, range_limit);
      put_pixel(out[r] + 8 * col + 4, luma[r][2 * col + 1], t, range_limit);
    }
  }
  if (obj->output_width & 1) {
    const chroma_terms t = terms_of(up, cb_row[pairs], cr_row[pairs]);
    for (int r = 0; r < kLumaRows; r++)
      put_pixel(out[r] + 8 * pairs, luma[r][2 * pairs], t, range_limit);
  }
}

void setup_pass(jpeg_decompressor* obj) {
  merged_upsampler_state* up = state_of(obj);
  up->extra_row_full = false;
  up->rows_left = obj->output_height;
}

// 2h1v: every row group is exactly one output row; the caller always leaves
// room for one and stops at the image height itself.
void upsample_one_row(jpeg_decompressor* obj, sample_planes input_planes, uint32_t* in_group,
                      uint32_t /*in_groups_available*/, sample_rows output_rows, uint32_t* out_row,
                      uint32_t /*out_rows_available*/) {
  merged_upsampler_state* up = state_of(obj);
  up->convert_row_group(obj, input_planes, *in_group, output_rows + *out_row);
  *out_row += 1;
  *in_group += 1;
}

// 2h2v: a row group makes two output rows. When the caller has room for only
// one, the second goes to extra_row and is handed out by the next call, and
// the row group counts as consumed only then.
void upsample_two_rows(jpeg_decompressor* obj, sample_planes input_planes, uint32_t* in_group,
                       uint32_t /*in_groups_available*/, sample_rows output_rows, uint32_t* out_row,
                       uint32_t out_rows_available) {
  merged_upsampler_state* up = state_of(obj);
  uint32_t count;
  if (up->extra_row_full) {
    // Copy the three color bytes of each pixel only: the fourth byte of the
    // caller's row is never written, and extra_row's own is undefined.
    const sample_t* from = up->extra_row;
    sample_t* to = output_rows[*out_row];
    for (uint32_t i = 0; i < up->row_bytes; i += 4) {
      to[i] = from[i];
      to[i + 1] = from[i + 1];
      to[i + 2] = from[i + 2];
    }
    count = 1;
    up->extra_row_full = false;
  } else {
    count = 2;
    if (count > up->rows_left) count = up->rows_left;
    if (count > out_rows_available - *out_row) count = out_rows_available - *out_row;
    sample_row targets[2];
    targets[0] = output_rows[*out_row];
    if (count > 1) {
      targets[1] = output_rows[*out_row + 1];
    } else {
      targets[1] = up->extra_row;
      up->extra_row_full = true;
    }
    up->convert_row_group(obj, input_planes, *in_group, targets);
  }
  *out_row += count;
  up->rows_left -= count;
  if (!up->extra_row_full) *in_group += 1;
}

}  // namespace

void create_merged_upsampler(jpeg_decompressor* obj) {
  auto* up = alloc_small<merged_upsampler_state>(obj, POOL_PER_IMAGE);
  obj->upsampler = &up->pub;
  up->pub.setup_pass = setup_pass;
  up->pub.needs_context_rows = false;
  up->extra_row_full = false;
  up->rows_left = 0;
  up->row_bytes = obj->output_width * static_cast<uint32_t>(obj->output_color_channels);
  if (obj->max_v_factor == 2) {
    up->pub.upsample_rows = upsample_two_rows;
    up->convert_row_group = convert_group<2>;
    up->extra_row = alloc_large<sample_t>(obj, POOL_PER_IMAGE, up->row_bytes);
  } else {
    up->pub.upsample_rows = upsample_one_row;
    up->convert_row_group = convert_group<1>;
    up->extra_row = nullptr;
  }
  // The color decoder's tables, so that both paths round alike.
  const ycc_rgb_tables tables = build_ycc_rgb_tables(obj);
  up->red_from_cr = tables.red_from_cr;
  up->blue_from_cb = tables.blue_from_cb;
  up->green_from_cr = tables.green_from_cr;
  up->green_from_cb = tables.green_from_cb;
}

}  // namespace tessera
