// Color decoder: full-resolution component planes to interleaved output
// pixels. RGB pixels are four bytes, blue, green, red and one byte that is
// never written; YCCK becomes CMYK; gray is copied or widened to RGB.
#include "decode/color_decoder.h"

#include <cstring>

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

// Terms shared by YCbCr to RGB and YCCK to CMYK; the range-limit table clamps
// y + term (from -227 to 482) to 0..255.
struct ycc_terms {
  const int32_t* red_cr;
  const int32_t* blue_cb;
  const int32_t* green_cr;
  const int32_t* green_cb;
  int32_t red(int cr) const { return red_cr[cr]; }
  int32_t green(int cb, int cr) const { return (green_cb[cb] + green_cr[cr]) >> 16; }
  int32_t blue(int cb) const { return blue_cb[cb]; }
};

ycc_terms terms_of(const color_decoder_state* self) {
  return {self->red_from_cr, self->blue_from_cb, self->green_from_cr, self->green_from_cb};
}

void ycc_to_rgb(jpeg_decompressor* obj, sample_planes input, uint32_t input_row, sample_rows output,
                int32_t num_rows) {
  const ycc_terms t = terms_of(state_of(obj));
  const sample_t* limit = obj->range_limit;
  const uint32_t width = obj->output_width;
  for (int32_t r = 0; r < num_rows; ++r) {
    const sample_t* y = input[0][input_row + r];
    const sample_t* cb = input[1][input_row + r];
    const sample_t* cr = input[2][input_row + r];
    sample_t* out = output[r];
    for (uint32_t col = 0; col < width; ++col, out += 4) {
      int32_t luma = y[col];
      out[2] = limit[luma + t.red(cr[col])];
      out[1] = limit[luma + t.green(cb[col], cr[col])];
      out[0] = limit[luma + t.blue(cb[col])];
    }
  }
}

void ycck_to_cmyk(jpeg_decompressor* obj, sample_planes input, uint32_t input_row,
                  sample_rows output, int32_t num_rows) {
  const ycc_terms t = terms_of(state_of(obj));
  const sample_t* limit = obj->range_limit;
  const uint32_t width = obj->output_width;
  for (int32_t r = 0; r < num_rows; ++r) {
    const sample_t* y = input[0][input_row + r];
    const sample_t* cb = input[1][input_row + r];
    const sample_t* cr = input[2][input_row + r];
    const sample_t* k = input[3][input_row + r];
    sample_t* out = output[r];
    for (uint32_t col = 0; col < width; ++col, out += 4) {
      int32_t luma = y[col];
      out[0] = limit[SAMPLE_MAX - (luma + t.red(cr[col]))];
      out[1] = limit[SAMPLE_MAX - (luma + t.green(cb[col], cr[col]))];
      out[2] = limit[SAMPLE_MAX - (luma + t.blue(cb[col]))];
      out[3] = k[col];
    }
  }
}

void gray_to_rgb(jpeg_decompressor* obj, sample_planes input, uint32_t input_row,
                 sample_rows output, int32_t num_rows) {
  const uint32_t width = obj->output_width;
  for (int32_t r = 0; r < num_rows; ++r) {
    const sample_t* y = input[0][input_row + r];
    sample_t* out = output[r];
    for (uint32_t col = 0; col < width; ++col, out += 4) out[0] = out[1] = out[2] = y[col];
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
  // 16 fraction bits: 91881 = 1.402, 116130 = 1.772, 46802 = 0.71414 and
  // 22554 = 0.34414, each times 65536 and rounded. The green terms stay
  // scaled; green_from_cb carries the rounding half for their sum.
  for (int32_t i = 0; i < 256; ++i) {
    int32_t x = i - SAMPLE_CENTER;
    t.red_from_cr[i] = (91881 * x + 32768) >> 16;
    t.blue_from_cb[i] = (116130 * x + 32768) >> 16;
    t.green_from_cr[i] = -46802 * x;
    t.green_from_cb[i] = -22554 * x + 32768;
  }
  return t;
}

void create_color_decoder(jpeg_decompressor* obj) {
  auto* self = alloc_small<color_decoder_state>(obj, POOL_PER_IMAGE);
  obj->color_decoder = &self->pub;
  self->pub.setup_pass = setup_pass;
  self->pub.convert_rows = nullptr;
  self->red_from_cr = self->blue_from_cb = self->green_from_cr = self->green_from_cb = nullptr;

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
        self->pub.convert_rows = ycc_to_rgb;
      } else if (in == CS_GRAY) {
        self->pub.convert_rows = gray_to_rgb;
      }
      break;
    case CS_CMYK:
      obj->output_color_channels = 4;
      if (in == CS_YCCK) {
        use_ycc_tables();
        self->pub.convert_rows = ycck_to_cmyk;
      } else if (in == CS_CMYK) {
        self->pub.convert_rows = interleave;
      }
      break;
    default:
      if (out == in) {
        obj->output_color_channels = n;
        self->pub.convert_rows = interleave;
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
