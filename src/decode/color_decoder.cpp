// Color decoder: full-resolution component planes to interleaved output
// pixels. RGB pixels are four bytes, blue, green, red and one byte that is
// never written; YCCK becomes CMYK; gray is copied or widened to RGB.
#include "decode/color_decoder.h"

#include <cstring>

#include "dsp/color_decode.h"
#include "dsp/cpu.h"
#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/utils.h"

namespace tessera {

namespace {

struct color_decoder_state {
  color_decoder pub;
  int32_t* red_from_cr;
  int32_t* blue_from_cb;
  int32_t* green_from_cr;
  int32_t* green_from_cb;
  // The conversion's row kernel (null for the gray copy and the general
  // interleave), chosen once from the kernel table, how many planes it
  // reads, and what it needs besides the rows.
  color_row_fn convert_row;
  int32_t plane_count;
  ycc_tables tables;
};

color_decoder_state* state_of(jpeg_decompressor* obj) {
  return reinterpret_cast<color_decoder_state*>(obj->color_decoder);
}

void setup_pass(jpeg_decompressor*) {}

// A color space field as the caller stored it: any int may be there, which
// need not be a valid value of the C++ enumeration.
int32_t stored_space(const color_space& field) {
  static_assert(sizeof field == sizeof(int32_t));
  int32_t value;
  std::memcpy(&value, &field, sizeof value);
  return value;
}

// Every conversion with a kernel: one kernel call per row.
void convert_by_kernel(jpeg_decompressor* obj, sample_planes input, uint32_t input_row,
                       sample_rows output, int32_t num_rows) {
  const color_decoder_state* self = state_of(obj);
  const uint8_t* planes[MAX_COMPONENTS];
  for (int32_t r = 0; r < num_rows; ++r) {
    for (int32_t c = 0; c < self->plane_count; ++c) planes[c] = input[c][input_row + r];
    self->convert_row(&self->tables, planes, output[r], obj->output_width);
  }
}

void gray_copy(jpeg_decompressor* obj, sample_planes input, uint32_t input_row, sample_rows output,
               int32_t num_rows) {
  copy_sample_rows(input[0], static_cast<int32_t>(input_row), output, 0, num_rows,
                   obj->output_width);
}

void interleave(jpeg_decompressor* obj, sample_planes input, uint32_t input_row, sample_rows output,
                int32_t num_rows) {
  const int32_t n = obj->component_count;
  const uint32_t width = obj->output_width;
  for (int32_t r = 0; r < num_rows; ++r) {
    for (int32_t c = 0; c < n; ++c) {
      const sample_t* in = input[c][input_row + r];
      sample_t* out = output[r] + c;
      for (uint32_t col = 0; col < width; ++col, out += n) *out = in[col];
    }
  }
}

}  // namespace

ycc_rgb_tables build_ycc_rgb_tables(jpeg_decompressor* obj) {
  ycc_rgb_tables t{};
  t.red_from_cr = alloc_small<int32_t>(obj, POOL_PER_IMAGE, 256);
  t.blue_from_cb = alloc_small<int32_t>(obj, POOL_PER_IMAGE, 256);
  t.green_from_cr = alloc_small<int32_t>(obj, POOL_PER_IMAGE, 256);
  t.green_from_cb = alloc_small<int32_t>(obj, POOL_PER_IMAGE, 256);
  fill_ycc_tables(t.red_from_cr, t.blue_from_cb, t.green_from_cr, t.green_from_cb);
  return t;
}

void create_color_decoder(jpeg_decompressor* obj) {
  auto* self = alloc_small<color_decoder_state>(obj, POOL_PER_IMAGE);
  obj->color_decoder = &self->pub;
  self->pub.setup_pass = setup_pass;
  self->pub.convert_rows = nullptr;
  self->red_from_cr = self->blue_from_cb = self->green_from_cr = self->green_from_cb = nullptr;
  self->convert_row = nullptr;
  self->plane_count = 0;
  self->tables = {};
  color_decode_kernels kernels;
  init_color_decode_kernels(&kernels, cpu_flags());
  // A conversion done by a row kernel reading `planes` component rows.
  auto use_kernel = [&](color_row_fn kernel, int32_t planes) {
    self->pub.convert_rows = convert_by_kernel;
    self->convert_row = kernel;
    self->plane_count = planes;
  };

  const int32_t n = obj->component_count;
  bool valid;
  const int32_t in = stored_space(obj->file_color_space);
  const int32_t out = stored_space(obj->output_color_space);
  switch (in) {
    case CS_GRAY:
      valid = n == 1;
      break;
    case CS_RGB:
    case CS_YCC:
      valid = n == 3;
      break;
    case CS_CMYK:
    case CS_YCCK:
      valid = n == 4;
      break;
    default:
      valid = n >= 1;
      break;
  }
  if (!valid) {
    raise_error(obj, msg::bad_file_colorspace);
    return;
  }

  auto use_ycc_tables = [&] {
    ycc_rgb_tables t = build_ycc_rgb_tables(obj);
    self->red_from_cr = t.red_from_cr;
    self->blue_from_cb = t.blue_from_cb;
    self->green_from_cr = t.green_from_cr;
    self->green_from_cb = t.green_from_cb;
    self->tables = {t.red_from_cr, t.blue_from_cb, t.green_from_cr, t.green_from_cb,
                    obj->range_limit};
  };

  switch (out) {
    case CS_GRAY:
      if (in != CS_GRAY && in != CS_YCC) break;
      obj->output_color_channels = 1;
      self->pub.convert_rows = gray_copy;
      // Only luminance is read: the chroma planes are not decoded at all.
      for (int32_t ci = 1; ci < n; ++ci) obj->components[ci].needed = false;
      break;
    case CS_RGB:
      obj->output_color_channels = 4;
      if (in == CS_YCC) {
        use_ycc_tables();
        use_kernel(kernels.ycc_to_bgrx, 3);
      } else if (in == CS_GRAY) {
        use_kernel(kernels.gray_to_bgrx, 1);
      }
      break;
    case CS_CMYK:
      obj->output_color_channels = 4;
      if (in == CS_YCCK) {
        use_ycc_tables();
        use_kernel(kernels.ycck_to_cmyk, 4);
      } else if (in == CS_CMYK) {
        use_kernel(kernels.interleave_4, 4);
      }
      break;
    default:
      if (out == in) {
        obj->output_color_channels = n;
        if (n == 3) {
          use_kernel(kernels.interleave_3, 3);
        } else if (n == 4) {
          use_kernel(kernels.interleave_4, 4);
        } else {
          self->pub.convert_rows = interleave;
        }
      }
      break;
  }
  if (self->pub.convert_rows == nullptr) {
    raise_error(obj, msg::unsupported_conversion);
    return;
  }
  obj->output_channels = obj->quantize ? 1 : obj->output_color_channels;
}

}  // namespace tessera
