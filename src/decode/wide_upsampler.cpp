// The 16-bit sample pipeline's upsampler and color conversion.
#include "decode/wide_upsampler.h"

#include <cstring>

#include "dsp/cpu.h"
#include "dsp/wide_rows.h"
#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/utils.h"

namespace tessera {
namespace {

// Turns row groups of component planes into interleaved 16-bit pixels. create_wide_upsampler picks
// the conversion first, since that can mark components as unneeded, and then an expansion for the
// components still needed. upsample_rows expands a row group into expanded_rows and lets
// convert_rows hand it out, over several calls if the caller has little space. next_output_row
// holds the place inside the group between calls, and rows_left ends the output at the image
// height. setup_pass has to run before the first upsample_rows call, because creation leaves
// rows_left at 0.
enum class expansion : uint8_t { none, full, integer, fancy_h2v1, fancy_h2v2 };

enum class conversion : uint8_t { ycc_rgb, ycck_cmyk, gray_rgb, interleave, first };

struct wide_upsampler_state {
  // Must stay the first member: obj->upsampler points at it, and state_of casts that pointer back
  // to the whole state.
  upsampler pub;
  // Entries of expansion::full components are repointed at the input rows for each group; other
  // needed components get a buffer at creation, and unneeded ones stay null.
  sample_rows expanded_rows[MAX_COMPONENTS];
  expansion method[MAX_COMPONENTS];
  int32_t rowgroup_rows[MAX_COMPONENTS];
  uint8_t h_repeat[MAX_COMPONENTS];
  uint8_t v_repeat[MAX_COMPONENTS];
  int32_t next_output_row;  // max_v_factor: nothing expanded yet
  // Keeps padding rows out of the output: with height 5 and max_v_factor 2 the groups yield 2, 2
  // and 1 rows.
  uint32_t rows_left;
  conversion convert;
  int32_t plane_count;
  int32_t max_value;
  wide_row_kernels kernels;
};

wide_upsampler_state* state_of(jpeg_decompressor* obj) {
  return reinterpret_cast<wide_upsampler_state*>(obj->upsampler);
}

inline uint16_t* wide(sample_row row) { return reinterpret_cast<uint16_t*>(row); }

void setup_pass(jpeg_decompressor* obj) {
  wide_upsampler_state* self = state_of(obj);
  self->next_output_row = obj->max_v_factor;
  self->rows_left = obj->output_height;
}

void copy_row(sample_row from, sample_row to, uint32_t width) {
  std::memcpy(to, from, size_t{width} * sizeof(uint16_t));
}

// One component's row group (input rows of its own height) to max_v_factor
// full-width rows in *expanded.
void expand(jpeg_decompressor* obj, wide_upsampler_state* self, const jpeg_component* comp,
            sample_rows input, sample_rows* expanded) {
  const int32_t ci = comp->index;
  const uint32_t width = obj->output_width;
  const int32_t v_out = obj->max_v_factor;
  const wide_row_kernels& k = self->kernels;
  sample_rows out = *expanded;
  switch (self->method[ci]) {
    case expansion::none:
      return;
    // Nothing is copied, so the input rows must stay unchanged until the last row of the group is
    // converted, which may be several upsample_rows calls later.
    case expansion::full:
      *expanded = input;
      return;
    case expansion::fancy_h2v1:
      for (int32_t r = 0; r < v_out; ++r)
        k.fancy_h2v1(wide(input[r]), wide(out[r]), comp->sampled_width);
      return;
    case expansion::fancy_h2v2:
      // Reads input[-1] and input[v_in]: the main buffer's context rows.
      for (int32_t i = 0; i < self->rowgroup_rows[ci]; ++i) {
        // Each input row gives two output rows, the even one filtered with the row above and the
        // odd one with the row below. For i = 0 these are out[0] and out[1].
        k.fancy_h2v2(wide(input[i]), wide(input[i - 1]), wide(out[2 * i]), comp->sampled_width);
        k.fancy_h2v2(wide(input[i]), wide(input[i + 1]), wide(out[2 * i + 1]), comp->sampled_width);
      }
      return;
    case expansion::integer: {
      const uint32_t h = self->h_repeat[ci];
      const int32_t v = self->v_repeat[ci];
      for (int32_t i = 0, o = 0; o < v_out; ++i, o += v) {
        const uint16_t* in = wide(input[i]);
        uint16_t* dst = wide(out[o]);
        if (h == 1) {
          copy_row(input[i], out[o], width);
        } else if (h == 2) {
          k.replicate_h2(in, dst, width);
        } else {
          // Writes whole runs of h samples and so may pass width: with width 10 and h 4 the last
          // run fills columns 8 to 11. The buffer is wide enough because its width is rounded up
          // to a multiple of max_h_factor.
          for (uint32_t col = 0; col < width; col += h, ++in)
            for (uint32_t j = 0; j < h; ++j) dst[col + j] = *in;
        }
        for (int32_t j = 1; j < v; ++j) copy_row(out[o], out[o + j], width);
      }
      return;
    }
  }
}

void convert_rows(jpeg_decompressor* obj, wide_upsampler_state* self, uint32_t first,
                  sample_rows output, uint32_t count) {
  const uint16_t* planes[MAX_COMPONENTS];
  for (uint32_t r = 0; r < count; ++r) {
    // Goes by plane_count, not component_count: when YCC becomes gray, the chroma entries of
    // expanded_rows are null.
    for (int32_t c = 0; c < self->plane_count; ++c)
      planes[c] = wide(self->expanded_rows[c][first + r]);
    uint16_t* out = wide(output[r]);
    const uint32_t w = obj->output_width;
    switch (self->convert) {
      case conversion::ycc_rgb:
        self->kernels.ycc_to_rgb(planes, out, w, self->max_value);
        break;
      case conversion::ycck_cmyk:
        self->kernels.ycck_to_cmyk(planes, out, w, self->max_value);
        break;
      case conversion::gray_rgb:
        self->kernels.interleave(planes, out, w, 0);
        break;
      case conversion::first:
        self->kernels.interleave(planes, out, w, 1);
        break;
      case conversion::interleave:
        self->kernels.interleave(planes, out, w, self->plane_count);
        break;
    }
  }
}

void upsample_rows(jpeg_decompressor* obj, sample_planes input, uint32_t* in_group, uint32_t,
                   sample_rows output, uint32_t* out_row, uint32_t out_rows_available) {
  wide_upsampler_state* self = state_of(obj);
  if (self->next_output_row >= obj->max_v_factor) {
    for (int32_t ci = 0; ci < obj->component_count; ++ci) {
      if (self->method[ci] == expansion::none) continue;
      // *in_group counts row groups, so it is scaled by the component's own height: group 3 starts
      // at row 6 with 2 rows per group and at row 3 with 1.
      expand(obj, self, &obj->components[ci],
             input[ci] + *in_group * static_cast<uint32_t>(self->rowgroup_rows[ci]),
             &self->expanded_rows[ci]);
    }
    self->next_output_row = 0;
  }
  // With 2 rows in the group and space for 1, this call emits row 0 and the next one emits row 1
  // without expanding again.
  uint32_t count = static_cast<uint32_t>(obj->max_v_factor - self->next_output_row);
  if (count > self->rows_left) count = self->rows_left;
  if (count > out_rows_available - *out_row) count = out_rows_available - *out_row;
  convert_rows(obj, self, static_cast<uint32_t>(self->next_output_row), output + *out_row, count);
  *out_row += count;
  self->rows_left -= count;
  self->next_output_row += static_cast<int32_t>(count);
  // The caller's group counter moves only once the group is fully emitted; a last group cut short
  // by rows_left leaves it unchanged.
  if (self->next_output_row >= obj->max_v_factor) ++*in_group;
}

// The conversion from the file's color space to the output's; false when
// there is none.
bool choose_conversion(jpeg_decompressor* obj, wide_upsampler_state* self) {
  const int32_t n = obj->component_count;
  const int32_t in = stored_color_space(obj->file_color_space);
  const int32_t out = stored_color_space(obj->output_color_space);
  bool valid = n >= 1;
  if (in == CS_GRAY) valid = n == 1;
  if (in == CS_RGB || in == CS_YCC) valid = n == 3;
  if (in == CS_CMYK || in == CS_YCCK) valid = n == 4;
  if (!valid) {
    raise_error(obj, msg::bad_file_colorspace);
    return false;
  }
  self->plane_count = n;
  // The first plane alone is the gray image, so the others are marked unneeded and
  // create_wide_upsampler gives them no expansion or buffer.
  if (out == CS_GRAY && (in == CS_GRAY || in == CS_YCC)) {
    self->convert = conversion::first;
    self->plane_count = 1;
    for (int32_t ci = 1; ci < n; ++ci) obj->components[ci].needed = false;
  } else if (out == CS_RGB && in == CS_YCC) {
    self->convert = conversion::ycc_rgb;
  } else if (out == CS_RGB && in == CS_GRAY) {
    self->convert = conversion::gray_rgb;
  } else if (out == CS_CMYK && in == CS_YCCK) {
    self->convert = conversion::ycck_cmyk;
  } else if (out == in) {
    self->convert = n == 1 ? conversion::first : conversion::interleave;
  } else {
    raise_error(obj, msg::unsupported_conversion);
    return false;
  }
  obj->output_color_channels = wide_output_channels(obj);
  obj->output_channels = obj->output_color_channels;
  return true;
}

}  // namespace

int32_t wide_output_channels(const jpeg_decompressor* obj) {
  return wide_samples_per_pixel(stored_color_space(obj->output_color_space), obj->component_count);
}

void create_wide_upsampler(jpeg_decompressor* obj) {
  auto* self = alloc_small<wide_upsampler_state>(obj, POOL_PER_IMAGE);
  obj->upsampler = &self->pub;
  self->pub.setup_pass = setup_pass;
  self->pub.upsample_rows = upsample_rows;
  self->pub.needs_context_rows = false;
  self->next_output_row = 0;
  self->rows_left = 0;
  self->convert = conversion::first;
  self->plane_count = 0;
  self->max_value = (1 << obj->precision) - 1;
  init_wide_row_kernels(&self->kernels, cpu_flags());
  // Sets every slot before the first early return. Components skipped later keep expansion::none,
  // which upsample_rows relies on.
  for (int32_t ci = 0; ci < MAX_COMPONENTS; ++ci) {
    self->expanded_rows[ci] = nullptr;
    self->method[ci] = expansion::none;
    self->rowgroup_rows[ci] = 0;
    self->h_repeat[ci] = self->v_repeat[ci] = 0;
  }
  if (obj->ccir601_sampling) {
    raise_error(obj, msg::ccir601_unsupported);
    return;
  }
  if (!choose_conversion(obj, self)) return;

  // With one row group per iMCU row the main buffer cannot supply context.
  const bool fancy = obj->fancy_upsampling && obj->min_scaled_block > 1;
  const int32_t h_out = obj->max_h_factor;
  const int32_t v_out = obj->max_v_factor;
  const uint32_t padded_width =
      static_cast<uint32_t>(round_up(static_cast<int32_t>(obj->output_width), obj->max_h_factor));
  for (int32_t ci = 0; ci < obj->component_count; ++ci) {
    const jpeg_component* comp = &obj->components[ci];
    // DCT scaling may already have enlarged a component: h_factor 1 with scaled_block 16 and
    // min_scaled_block 8 gives 2, which needs no horizontal expansion if max_h_factor is 2.
    const int32_t h_in = comp->h_factor * comp->scaled_block / obj->min_scaled_block;
    const int32_t v_in = comp->v_factor * comp->scaled_block / obj->min_scaled_block;
    self->rowgroup_rows[ci] = v_in;
    if (!comp->needed) continue;
    expansion method;
    // The fancy filters must be tried before replication, which would accept 2:1 ratios too. A 1x1
    // component against 2x2 gets fancy_h2v2, or integer with repeats of 2 if fancy is false or
    // sampled_width is at most 2.
    if (h_in == h_out && v_in == v_out) {
      method = expansion::full;
    } else if (fancy && comp->sampled_width > 2 && 2 * h_in == h_out && v_in == v_out) {
      method = expansion::fancy_h2v1;
    } else if (fancy && comp->sampled_width > 2 && 2 * h_in == h_out && 2 * v_in == v_out) {
      method = expansion::fancy_h2v2;
      self->pub.needs_context_rows = true;
    } else if (h_in > 0 && v_in > 0 && h_out % h_in == 0 && v_out % v_in == 0) {
      method = expansion::integer;
      self->h_repeat[ci] = static_cast<uint8_t>(h_out / h_in);
      self->v_repeat[ci] = static_cast<uint8_t>(v_out / v_in);
    } else {
      raise_error(obj, msg::fractional_sampling);
      return;
    }
    self->method[ci] = method;
    // Full-size components borrow the input rows and need no buffer. For the others padded_width
    // is doubled to give two bytes per sample.
    if (method != expansion::full)
      self->expanded_rows[ci] = obj->allocator->get_sample_rows(
          header_of(obj), POOL_PER_IMAGE, padded_width * 2, static_cast<uint32_t>(v_out));
  }
}

}  // namespace tessera
