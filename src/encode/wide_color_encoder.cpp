// The 16-bit sample pipeline's color conversion and downsampling.
#include "encode/wide_color_encoder.h"

#include <cstring>

#include "dsp/wide_rows.h"
#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/utils.h"

namespace tessera {
namespace {

// Turns caller rows of 16-bit samples into full-size component planes, then shrinks each row group
// to the component's own sampling. The two halves are separate modules hung on the compressor,
// each with per-image state holding its public struct and a set of kernels. The color half settles
// on one conversion at creation and applies it row by row. The downsampling half widens the
// converted rows in place before averaging them, so a group must be converted first.
enum class conversion : uint8_t { rgb_ycc, rgb_gray, cmyk_ycck, extract };

// The public struct must stay the first member, because convert_rows casts obj->color_encoder back
// to this type.
struct wide_color_state {
  color_encoder pub;
  conversion convert;
  // Largest sample value at the image's precision, handed to the converting kernels: 4095 for 12
  // bits.
  int32_t max_value;
  wide_encode_kernels kernels;
};

struct wide_downsample_state {
  downsampler pub;
  wide_encode_kernels kernels;
};

inline uint16_t* wide(sample_row row) { return reinterpret_cast<uint16_t*>(row); }

void setup_nothing(jpeg_compressor*) {}

// `count` caller rows into rows first.. of every component's plane.
void convert_rows(jpeg_compressor* obj, sample_rows input, sample_planes output, uint32_t first,
                  int32_t count) {
  auto* self = reinterpret_cast<wide_color_state*>(obj->color_encoder);
  const uint32_t width = obj->image_width;
  const uint32_t step = static_cast<uint32_t>(wide_input_channels(obj));
  uint16_t* out[MAX_COMPONENTS];
  for (int32_t r = 0; r < count; ++r) {
    const uint16_t* in = wide(input[r]);
    // Every sample must fit the precision: a wider one would alias.
    uint32_t seen = 0;
    const size_t samples = size_t{width} * step;
    // ORing the samples together allows one test per row; a bit at or above the precision survives
    // in seen. At 12 bits a sample of 4096 leaves 4096 >> 12 = 1.
    for (size_t i = 0; i < samples; ++i) seen |= in[i];
    if ((seen >> obj->precision) != 0) {
      for (size_t i = 0; i < samples; ++i)
        if ((in[i] >> obj->precision) != 0) {
          raise_error(obj, msg::sample_too_wide, in[i], obj->precision);
          return;
        }
    }
    for (int32_t c = 0; c < obj->component_count; ++c)
      out[c] = wide(output[c][first + static_cast<uint32_t>(r)]);
    switch (self->convert) {
      case conversion::rgb_ycc:
        self->kernels.rgb_to_ycc(in, out, width, self->max_value);
        break;
      case conversion::rgb_gray:
        self->kernels.rgb_to_gray(in, out, width, self->max_value);
        break;
      case conversion::cmyk_ycck:
        self->kernels.cmyk_to_ycck(in, out, width, self->max_value);
        break;
      case conversion::extract:
        for (int32_t c = 0; c < obj->component_count; ++c)
          self->kernels.extract(in, out[c], width, static_cast<uint32_t>(c), step);
        break;
    }
  }
}

// Repeats each row's sample at `from - 1` up to column `to`.
void extend_right(sample_rows rows, int32_t count, uint32_t from, uint32_t to) {
  for (int32_t r = 0; r < count; ++r) {
    uint16_t* row = wide(rows[r]);
    // Column from - 1 supplies the value, so from must be at least 1; nothing is written when to
    // is not beyond from.
    for (uint32_t x = from; x < to; ++x) row[x] = row[from - 1];
  }
}

// One full row group of planes (from row input_first_row) to row group
// `group` of output.
void downsample_group(jpeg_compressor* obj, sample_planes input, uint32_t input_first_row,
                      sample_planes output, uint32_t group) {
  const auto* self = reinterpret_cast<wide_downsample_state*>(obj->downsampler);
  for (int32_t c = 0; c < obj->component_count; ++c) {
    const jpeg_component* comp = &obj->components[c];
    // Both divisions are exact because create_wide_downsampler refuses other factors. A component
    // of factor 1 under a maximum of 2 gives 2.
    const int32_t h = obj->max_h_factor / comp->h_factor;
    const int32_t v = obj->max_v_factor / comp->v_factor;
    const uint32_t cols = comp->width_blocks * BLOCK_SIZE;
    sample_rows in = input[c] + input_first_row;
    // Padding runs to cols * h, the input span behind cols averaged outputs. With cols = 16, h = 2
    // and a 17-pixel image, columns 17 to 31 repeat column 16.
    extend_right(in, obj->max_v_factor, obj->image_width, cols * static_cast<uint32_t>(h));
    sample_rows out = output[c] + group * static_cast<uint32_t>(comp->v_factor);
    for (int32_t r = 0; r < comp->v_factor; ++r) {
      if (h == 1 && v == 1) {
        std::memcpy(out[r], in[r], size_t{cols} * sizeof(uint16_t));
        continue;
      }
      const uint16_t* rows[MAX_FACTOR];
      // Output row r takes input rows r * v to r * v + v - 1; over all r this uses exactly the
      // group's max_v_factor rows.
      for (int32_t k = 0; k < v; ++k) rows[k] = wide(in[r * v + k]);
      self->kernels.box(rows, wide(out[r]), cols, h, v);
    }
  }
}

// Tries the real conversions first and falls back to extraction, where the limit on n keeps each
// component index inside one input pixel.
bool choose_conversion(jpeg_compressor* obj, wide_color_state* self) {
  const int32_t in = stored_color_space(obj->input_color_space);
  const int32_t file = stored_color_space(obj->file_color_space);
  const int32_t n = obj->component_count;
  if (in == CS_RGB && file == CS_YCC && n == 3) {
    self->convert = conversion::rgb_ycc;
  } else if (in == CS_RGB && file == CS_GRAY && n == 1) {
    self->convert = conversion::rgb_gray;
  } else if (in == CS_CMYK && file == CS_YCCK && n == 4) {
    self->convert = conversion::cmyk_ycck;
  } else if ((in == file || (in == CS_YCC && file == CS_GRAY)) && n <= wide_input_channels(obj)) {
    // The components as given (gray from YCbCr: the first).
    self->convert = conversion::extract;
  } else {
    raise_error(obj, msg::unsupported_conversion);
    return false;
  }
  return true;
}

}  // namespace

int32_t wide_input_channels(const jpeg_compressor* obj) {
  return wide_samples_per_pixel(stored_color_space(obj->input_color_space), obj->input_channels);
}

void create_wide_color_encoder(jpeg_compressor* obj) {
  auto* self = alloc_small<wide_color_state>(obj, POOL_PER_IMAGE);
  obj->color_encoder = &self->pub;
  self->pub.setup_pass = setup_nothing;
  self->pub.convert_rows = convert_rows;
  self->pub.ycc_tables = nullptr;
  self->pub.needs_ycc_tables = false;
  self->pub.row_kernel = nullptr;
  self->pub.extract_kernel = nullptr;
  self->convert = conversion::extract;
  self->max_value = (1 << obj->precision) - 1;
  init_wide_encode_kernels(&self->kernels);
  // Runs last, so the state is already filled in when a conversion is refused.
  choose_conversion(obj, self);
}

void create_wide_downsampler(jpeg_compressor* obj) {
  auto* self = alloc_small<wide_downsample_state>(obj, POOL_PER_IMAGE);
  obj->downsampler = &self->pub;
  self->pub.setup_pass = setup_nothing;
  self->pub.downsample_group = downsample_group;
  self->pub.needs_context_rows = false;
  self->pub.smoothing = 0;
  for (int32_t c = 0; c < MAX_COMPONENTS; ++c) self->pub.downsample_methods[c] = nullptr;
  init_wide_encode_kernels(&self->kernels);
  if (obj->ccir601_sampling) {
    raise_error(obj, msg::ccir601_unsupported);
    return;
  }
  if (obj->smoothing > 0) {
    raise_error_text(obj, msg::wide_unsupported, "input smoothing");
    return;
  }
  for (int32_t c = 0; c < obj->component_count; ++c) {
    const jpeg_component* comp = &obj->components[c];
    // Box averages need whole ratios: 2 over 1 passes, 3 over 2 leaves a remainder of 1 and is
    // refused.
    if (obj->max_h_factor % comp->h_factor != 0 || obj->max_v_factor % comp->v_factor != 0) {
      raise_error(obj, msg::fractional_sampling);
      return;
    }
  }
}

}  // namespace tessera
