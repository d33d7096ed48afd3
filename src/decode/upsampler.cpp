// Upsampler: expands each needed component of a row group to full output
// resolution (pass-through, replication, or triangle filters for the 2:1
// cases) and hands the full-resolution rows to the color decoder.
#include "decode/upsampler.h"

#include <cstring>

#include "decode/color_decoder.h"
#include "dsp/cpu.h"
#include "dsp/upsample.h"
#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/utils.h"

namespace tessera {

namespace {

struct upsampler_state;

// (obj, component, input rows of the row group, address of the component's
// expanded_rows entry): the address lets pass-through replace the entry.
using upsample_method = void (*)(jpeg_decompressor* obj, const jpeg_component* component,
                                 sample_rows input, sample_rows* expanded);

struct upsampler_state {
  upsampler pub;
  sample_rows expanded_rows[MAX_COMPONENTS];
  upsample_method component_method[MAX_COMPONENTS];
  int32_t next_output_row;  // max_v_factor: nothing expanded yet
  uint32_t rows_left;
  int32_t rowgroup_rows[MAX_COMPONENTS];
  uint8_t h_repeat[MAX_COMPONENTS];
  uint8_t v_repeat[MAX_COMPONENTS];
  // The row kernels, chosen once for this CPU when the module is created.
  upsample_kernels kernels;
  // YCbCr to RGB with both chroma components 2h1v or 2h2v fancy: the fused
  // kernel converts straight from the chroma input rows (null otherwise).
  fancy_bgrx_fn fused;
  ycc_tables fused_tables;
};

upsampler_state* state_of(jpeg_decompressor* obj) {
  return reinterpret_cast<upsampler_state*>(obj->upsampler);
}

void setup_pass(jpeg_decompressor* obj) {
  upsampler_state* self = state_of(obj);
  self->next_output_row = obj->max_v_factor;
  self->rows_left = obj->output_height;
}

// Output rows first..first + count - 1 of the row group by the fused kernel:
// the chroma "expanded" rows are the input rows themselves (with the
// context rows above and below for 2h2v).
void convert_fused(jpeg_decompressor* obj, uint32_t first, sample_rows output, uint32_t count) {
  const upsampler_state* self = state_of(obj);
  const bool two_rows = self->rowgroup_rows[1] * 2 == obj->max_v_factor;
  const uint32_t chroma_width = obj->components[1].sampled_width;
  for (uint32_t r = 0; r < count; ++r) {
    const uint32_t row = first + r;
    const uint32_t near = two_rows ? row / 2 : row;
    const int32_t far = two_rows ? static_cast<int32_t>(near) + ((row & 1) ? 1 : -1) : 0;
    const uint8_t* chroma[4] = {self->expanded_rows[1][near], self->expanded_rows[1][far],
                                self->expanded_rows[2][near], self->expanded_rows[2][far]};
    self->fused(&self->fused_tables, self->expanded_rows[0][row], chroma, output[r],
                obj->output_width, chroma_width);
  }
}

void upsample_rows(jpeg_decompressor* obj, sample_planes input, uint32_t* in_group,
                   uint32_t /*in_groups_available*/, sample_rows output, uint32_t* out_row,
                   uint32_t out_rows_available) {
  upsampler_state* self = state_of(obj);
  if (self->next_output_row >= obj->max_v_factor) {
    for (int32_t ci = 0; ci < obj->component_count; ++ci) {
      upsample_method method = self->component_method[ci];
      if (method == nullptr) continue;
      method(obj, &obj->components[ci],
             input[ci] + *in_group * static_cast<uint32_t>(self->rowgroup_rows[ci]),
             &self->expanded_rows[ci]);
    }
    self->next_output_row = 0;
  }
  uint32_t count = static_cast<uint32_t>(obj->max_v_factor - self->next_output_row);
  if (count > self->rows_left) count = self->rows_left;
  if (count > out_rows_available - *out_row) count = out_rows_available - *out_row;

  if (self->fused != nullptr) {
    convert_fused(obj, static_cast<uint32_t>(self->next_output_row), output + *out_row, count);
  } else {
    obj->color_decoder->convert_rows(obj, self->expanded_rows,
                                     static_cast<uint32_t>(self->next_output_row),
                                     output + *out_row, static_cast<int32_t>(count));
  }
  *out_row += count;
  self->rows_left -= count;
  self->next_output_row += static_cast<int32_t>(count);
  if (self->next_output_row >= obj->max_v_factor) ++*in_group;
}

// ---- Expansion methods ----

void full_size(jpeg_decompressor*, const jpeg_component*, sample_rows input,
               sample_rows* expanded) {
  *expanded = input;
}

// Each sample twice, whole pairs until output_width is covered (the rows have
// room up to the next multiple of max_h_factor).
void replicate_2h1v(jpeg_decompressor* obj, const jpeg_component*, sample_rows input,
                    sample_rows* expanded) {
  const auto replicate = state_of(obj)->kernels.replicate_h2;
  for (int32_t r = 0; r < obj->max_v_factor; ++r)
    replicate(input[r], (*expanded)[r], obj->output_width);
}

void replicate_2h2v(jpeg_decompressor* obj, const jpeg_component*, sample_rows input,
                    sample_rows* expanded) {
  const auto replicate = state_of(obj)->kernels.replicate_h2;
  sample_rows out = *expanded;
  for (int32_t i = 0; 2 * i < obj->max_v_factor; ++i) {
    replicate(input[i], out[2 * i], obj->output_width);
    copy_sample_rows(out, 2 * i, out, 2 * i + 1, 1, obj->output_width);
  }
}

// Integer factors: each sample h_repeat times across, each row v_repeat
// times down. kAcross fixes the horizontal factor when it is 1 (a copy, the
// 4:4:0 case) or 2 (the replication kernel); 0 means any factor.
template <uint32_t kAcross>
void replicate_integer(jpeg_decompressor* obj, const jpeg_component* component, sample_rows input,
                       sample_rows* expanded) {
  upsampler_state* self = state_of(obj);
  const uint32_t h = kAcross != 0 ? kAcross : self->h_repeat[component->index];
  const int32_t v = self->v_repeat[component->index];
  const uint32_t width = obj->output_width;
  sample_rows out = *expanded;
  for (int32_t i = 0, o = 0; o < obj->max_v_factor; ++i, o += v) {
    const sample_t* in = input[i];
    sample_t* dst = out[o];
    if constexpr (kAcross == 1) {
      std::memcpy(dst, in, width);
    } else if constexpr (kAcross == 2) {
      self->kernels.replicate_h2(in, dst, width);
    } else {
      for (uint32_t col = 0; col < width; col += h, ++in)
        for (uint32_t k = 0; k < h; ++k) dst[col + k] = *in;
    }
    if (v > 1) copy_sample_rows(out, o, out, o + 1, v - 1, width);
  }
}

// Triangle filter across each row (the kernel's biases 1 and 2 alternate so
// that halves round both ways).
void triangle_2h1v(jpeg_decompressor* obj, const jpeg_component* component, sample_rows input,
                   sample_rows* expanded) {
  const auto filter = state_of(obj)->kernels.fancy_h2v1;
  for (int32_t r = 0; r < obj->max_v_factor; ++r)
    filter(input[r], (*expanded)[r], component->sampled_width);
}

// 9/16, 3/16, 3/16, 1/16 weights; reads input[-1] and input[v_in], which the
// main buffer's context rows provide. Each output row comes from its nearer
// input row and the farther one above or below.
void triangle_2h2v(jpeg_decompressor* obj, const jpeg_component* component, sample_rows input,
                   sample_rows* expanded) {
  const upsampler_state* self = state_of(obj);
  const auto filter = self->kernels.fancy_h2v2;
  const uint32_t w = component->sampled_width;
  const int32_t v_in = self->rowgroup_rows[component->index];
  sample_rows out_rows = *expanded;
  for (int32_t i = 0; i < v_in; ++i) {
    filter(input[i], input[i - 1], out_rows[2 * i], w);
    filter(input[i], input[i + 1], out_rows[2 * i + 1], w);
  }
}

// The fused path takes a YCbCr file to RGB whose luma is full size and whose
// two chroma components share one triangle filter and width, where this
// CPU's fused rows beat the filter and conversion: the chroma rows are then
// used as they come, like full-size rows.
void choose_fused(jpeg_decompressor* obj, upsampler_state* self) {
  if (obj->file_color_space != CS_YCC || obj->output_color_space != CS_RGB ||
      obj->component_count != 3 || obj->output_color_channels != 4)
    return;
  const upsample_method chroma = self->component_method[1];
  if (self->component_method[0] != full_size || self->component_method[2] != chroma) return;
  const uint32_t chroma_width = obj->components[1].sampled_width;
  if (obj->components[2].sampled_width != chroma_width || obj->output_width > 2 * chroma_width)
    return;
  if (chroma == triangle_2h1v) {
    self->fused = self->kernels.fancy_h2v1_bgrx;
  } else if (chroma == triangle_2h2v) {
    self->fused = self->kernels.fancy_h2v2_bgrx;
  }
  // Below the levels with fused twins the two steps are faster.
  if (self->fused == nullptr || !fused_rows_pay(self->fused)) {
    self->fused = nullptr;
    return;
  }
  const ycc_rgb_tables t = build_ycc_rgb_tables(obj);
  self->fused_tables = {t.red_from_cr, t.blue_from_cb, t.green_from_cr, t.green_from_cb,
                        obj->range_limit};
  self->component_method[1] = self->component_method[2] = full_size;
}

}  // namespace

void create_upsampler(jpeg_decompressor* obj) {
  auto* self = alloc_small<upsampler_state>(obj, POOL_PER_IMAGE);
  obj->upsampler = &self->pub;
  self->pub.setup_pass = setup_pass;
  self->pub.upsample_rows = upsample_rows;
  self->pub.needs_context_rows = false;
  init_upsample_kernels(&self->kernels, cpu_flags());
  self->fused = nullptr;
  self->fused_tables = {};

  if (obj->ccir601_sampling) {
    raise_error(obj, msg::ccir601_unsupported);
    return;
  }
  // With one row group per iMCU row the main buffer cannot supply context.
  const bool fancy = obj->fancy_upsampling && obj->min_scaled_block > 1;
  const int32_t h_out = obj->max_h_factor;
  const int32_t v_out = obj->max_v_factor;
  const uint32_t padded_width =
      static_cast<uint32_t>(round_up(static_cast<int32_t>(obj->output_width), obj->max_h_factor));

  for (int32_t ci = 0; ci < MAX_COMPONENTS; ++ci) {
    self->expanded_rows[ci] = nullptr;
    self->component_method[ci] = nullptr;
    self->rowgroup_rows[ci] = 0;
    self->h_repeat[ci] = self->v_repeat[ci] = 0;
  }
  for (int32_t ci = 0; ci < obj->component_count; ++ci) {
    const jpeg_component* comp = &obj->components[ci];
    const int32_t h_in = comp->h_factor * comp->scaled_block / obj->min_scaled_block;
    const int32_t v_in = comp->v_factor * comp->scaled_block / obj->min_scaled_block;
    self->rowgroup_rows[ci] = v_in;
    if (!comp->needed) continue;
    upsample_method method;
    if (h_in == h_out && v_in == v_out) {
      self->component_method[ci] = full_size;
      continue;
    }
    if (2 * h_in == h_out && v_in == v_out) {
      method = fancy && comp->sampled_width > 2 ? triangle_2h1v : replicate_2h1v;
    } else if (2 * h_in == h_out && 2 * v_in == v_out) {
      if (fancy && comp->sampled_width > 2) {
        method = triangle_2h2v;
        self->pub.needs_context_rows = true;
      } else {
        method = replicate_2h2v;
      }
    } else if (h_in > 0 && v_in > 0 && h_out % h_in == 0 && v_out % v_in == 0) {
      const int32_t across = h_out / h_in;
      method = across == 1   ? replicate_integer<1>
               : across == 2 ? replicate_integer<2>
                             : replicate_integer<0>;
      self->h_repeat[ci] = static_cast<uint8_t>(across);
      self->v_repeat[ci] = static_cast<uint8_t>(v_out / v_in);
    } else {
      raise_error(obj, msg::fractional_sampling);
      return;
    }
    self->component_method[ci] = method;
  }
  choose_fused(obj, self);
  for (int32_t ci = 0; ci < obj->component_count; ++ci) {
    const upsample_method method = self->component_method[ci];
    if (method == nullptr || method == full_size) continue;
    self->expanded_rows[ci] = obj->allocator->get_sample_rows(
        header_of(obj), POOL_PER_IMAGE, padded_width, static_cast<uint32_t>(v_out));
  }
}

}  // namespace tessera
