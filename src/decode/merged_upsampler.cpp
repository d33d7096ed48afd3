// Merged upsampler: replicates 2h1v or 2h2v chroma and converts YCbCr to RGB in one loop,
// standing in for both the general upsampler and the color decoder.
#include "decode/merged_upsampler.h"

#include <cstdint>

#include "decode/color_decoder.h"
#include "decode/upsampler.h"
#include "dsp/cpu.h"
#include "dsp/upsample.h"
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
  // The row kernel for this layout and CPU (chosen at creation) and what it
  // reads besides the rows.
  tessera::upsample_kernels kernels;
  tessera::ycc_tables tables;
};

namespace tessera {
namespace {

merged_upsampler_state* state_of(jpeg_decompressor* obj) {
  return reinterpret_cast<merged_upsampler_state*>(obj->upsampler);
}

// One row group: Y row `group` (2h1v) or rows 2 group and 2 group + 1
// (2h2v) with chroma row `group`, each chroma sample covering two adjacent
// pixels (an odd last column takes the last chroma sample).
void convert_group_2h1v(jpeg_decompressor* obj, sample_planes input_planes, uint32_t group,
                        sample_row* output_rows) {
  const merged_upsampler_state* up = state_of(obj);
  up->kernels.merged_h2v1(&up->tables, input_planes[0][group], input_planes[1][group],
                          input_planes[2][group], output_rows[0], obj->output_width);
}

void convert_group_2h2v(jpeg_decompressor* obj, sample_planes input_planes, uint32_t group,
                        sample_row* output_rows) {
  const merged_upsampler_state* up = state_of(obj);
  up->kernels.merged_h2v2(&up->tables, input_planes[0][2 * group], input_planes[0][2 * group + 1],
                          input_planes[1][group], input_planes[2][group], output_rows[0],
                          output_rows[1], obj->output_width);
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
    up->convert_row_group = convert_group_2h2v;
    up->extra_row = alloc_large<sample_t>(obj, POOL_PER_IMAGE, up->row_bytes);
  } else {
    up->pub.upsample_rows = upsample_one_row;
    up->convert_row_group = convert_group_2h1v;
    up->extra_row = nullptr;
  }
  // The color decoder's tables, so that both paths round alike.
  const ycc_rgb_tables tables = build_ycc_rgb_tables(obj);
  up->red_from_cr = tables.red_from_cr;
  up->blue_from_cb = tables.blue_from_cb;
  up->green_from_cr = tables.green_from_cr;
  up->green_from_cb = tables.green_from_cb;
  up->tables = {tables.red_from_cr, tables.blue_from_cb, tables.green_from_cr, tables.green_from_cb,
                obj->range_limit};
  init_upsample_kernels(&up->kernels, tessera::cpu_flags());
}

}  // namespace tessera
