// Color encoder: caller pixels to per-component planes, table-driven
// fixed-point JFIF YCbCr (BT.601 weights, full range).
#include "encode/color_encoder.h"

#include "frame/allocator.h"
#include "frame/errors.h"

namespace tessera {
namespace {

// Weights scaled by 2^16 and rounded: 0.299, 0.587, 0.114 for Y; 0.16874,
// 0.33126, 0.5 for Cb; 0.5, 0.41869, 0.08131 for Cr.
constexpr int32_t kOneHalf = 1 << (COLOR_FRAC_BITS - 1);
// Chroma offset 128 plus a rounding bias of one half less one unit, so that
// Cb and Cr round halves down and never exceed 255.
constexpr int32_t kChromaBias = (SAMPLE_CENTER << COLOR_FRAC_BITS) + kOneHalf - 1;

void build_ycc_tables(jpeg_compressor* obj) {
  color_encoder* enc = obj->color_encoder;
  int32_t* t = alloc_small<int32_t>(obj, POOL_PER_IMAGE, 8 * 256);
  for (int32_t i = 0; i < 256; i++) {
    t[kYFromR + i] = 19595 * i;
    t[kYFromG + i] = 38470 * i;
    t[kYFromB + i] = 7471 * i + kOneHalf;
    t[kCbFromR + i] = -11059 * i;
    t[kCbFromG + i] = -21709 * i;
    t[kCbFromB + i] = 32768 * i + kChromaBias;
    t[kCrFromG + i] = -27439 * i;
    t[kCrFromB + i] = -5329 * i;
  }
  enc->ycc_tables = t;
}

void setup_nothing(jpeg_compressor*) {}

inline sample_t luma(const int32_t* t, int32_t r, int32_t g, int32_t b) {
  return static_cast<sample_t>((t[kYFromR + r] + t[kYFromG + g] + t[kYFromB + b]) >>
                               COLOR_FRAC_BITS);
}
inline sample_t blue_chroma(const int32_t* t, int32_t r, int32_t g, int32_t b) {
  return static_cast<sample_t>((t[kCbFromR + r] + t[kCbFromG + g] + t[kCbFromB + b]) >>
                               COLOR_FRAC_BITS);
}
inline sample_t red_chroma(const int32_t* t, int32_t r, int32_t g, int32_t b) {
  return static_cast<sample_t>((t[kCrFromR + r] + t[kCrFromG + g] + t[kCrFromB + b]) >>
                               COLOR_FRAC_BITS);
}

void convert_bgrx_to_ycc(jpeg_compressor* obj, sample_rows input, sample_planes output,
                         uint32_t first_row, int32_t row_count) {
  const int32_t* t = obj->color_encoder->ycc_tables;
  const uint32_t width = obj->image_width;
  for (int32_t n = 0; n < row_count; n++) {
    const sample_t* in = input[n];
    sample_t* y = output[0][first_row + n];
    sample_t* cb = output[1][first_row + n];
    sample_t* cr = output[2][first_row + n];
    for (uint32_t x = 0; x < width; x++, in += 4) {
      const int32_t b = in[0], g = in[1], r = in[2];
      y[x] = luma(t, r, g, b);
      cb[x] = blue_chroma(t, r, g, b);
      cr[x] = red_chroma(t, r, g, b);
    }
  }
}

void convert_bgrx_to_gray(jpeg_compressor* obj, sample_rows input, sample_planes output,
                          uint32_t first_row, int32_t row_count) {
  const int32_t* t = obj->color_encoder->ycc_tables;
  const uint32_t width = obj->image_width;
  for (int32_t n = 0; n < row_count; n++) {
    const sample_t* in = input[n];
    sample_t* y = output[0][first_row + n];
    for (uint32_t x = 0; x < width; x++, in += 4) y[x] = luma(t, in[2], in[1], in[0]);
  }
}

void convert_cmyk_to_ycck(jpeg_compressor* obj, sample_rows input, sample_planes output,
                          uint32_t first_row, int32_t row_count) {
  const int32_t* t = obj->color_encoder->ycc_tables;
  const uint32_t width = obj->image_width;
  for (int32_t n = 0; n < row_count; n++) {
    const sample_t* in = input[n];
    sample_t* y = output[0][first_row + n];
    sample_t* cb = output[1][first_row + n];
    sample_t* cr = output[2][first_row + n];
    sample_t* k = output[3][first_row + n];
    for (uint32_t x = 0; x < width; x++, in += 4) {
      const int32_t r = SAMPLE_MAX - in[0], g = SAMPLE_MAX - in[1], b = SAMPLE_MAX - in[2];
      y[x] = luma(t, r, g, b);
      cb[x] = blue_chroma(t, r, g, b);
      cr[x] = red_chroma(t, r, g, b);
      k[x] = in[3];
    }
  }
}

void copy_first_channel(jpeg_compressor* obj, sample_rows input, sample_planes output,
                        uint32_t first_row, int32_t row_count) {
  const uint32_t width = obj->image_width;
  const auto step = static_cast<uint32_t>(obj->input_channels);
  for (int32_t n = 0; n < row_count; n++) {
    const sample_t* in = input[n];
    sample_t* out = output[0][first_row + n];
    for (uint32_t x = 0; x < width; x++, in += step) out[x] = *in;
  }
}

void deinterleave_components(jpeg_compressor* obj, sample_rows input, sample_planes output,
                             uint32_t first_row, int32_t row_count) {
  const uint32_t width = obj->image_width;
  const int32_t count = obj->component_count;
  for (int32_t n = 0; n < row_count; n++) {
    for (int32_t c = 0; c < count; c++) {
      const sample_t* in = input[n] + c;
      sample_t* out = output[c][first_row + n];
      for (uint32_t x = 0; x < width; x++, in += count) out[x] = *in;
    }
  }
}

}  // namespace

void create_color_encoder(jpeg_compressor* obj) {
  color_encoder* enc = alloc_small<color_encoder>(obj, POOL_PER_IMAGE);
  obj->color_encoder = enc;
  enc->setup_pass = setup_nothing;
  enc->convert_rows = nullptr;
  enc->ycc_tables = nullptr;

  const color_space in = obj->input_color_space;
  const int32_t channels = obj->input_channels;
  bool channels_ok = false;
  switch (in) {
    case CS_GRAY:
      channels_ok = channels == 1;
      break;
    case CS_RGB:
      channels_ok = channels == 4;
      break;
    case CS_YCC:
      channels_ok = channels == 3;
      break;
    case CS_CMYK:
    case CS_YCCK:
      channels_ok = channels == 4;
      break;
    default:
      channels_ok = channels >= 1;
      break;
  }
  if (!channels_ok) raise_error(obj, msg::bad_input_colorspace);

  const int32_t count = obj->component_count;
  bool supported = false;
  switch (obj->file_color_space) {
    case CS_GRAY:
      if (count != 1) raise_error(obj, msg::bad_file_colorspace);
      if (in == CS_GRAY || in == CS_YCC) {
        enc->convert_rows = copy_first_channel;
        supported = true;
      } else if (in == CS_RGB) {
        enc->setup_pass = build_ycc_tables;
        enc->convert_rows = convert_bgrx_to_gray;
        supported = true;
      }
      break;
    case CS_RGB:
      // RGB pixels carry four bytes, so an RGB-coded file is never produced.
      if (count != 3) raise_error(obj, msg::bad_file_colorspace);
      break;
    case CS_YCC:
      if (count != 3) raise_error(obj, msg::bad_file_colorspace);
      if (in == CS_RGB) {
        enc->setup_pass = build_ycc_tables;
        enc->convert_rows = convert_bgrx_to_ycc;
        supported = true;
      } else if (in == CS_YCC) {
        enc->convert_rows = deinterleave_components;
        supported = true;
      }
      break;
    case CS_CMYK:
      if (count != 4) raise_error(obj, msg::bad_file_colorspace);
      if (in == CS_CMYK) {
        enc->convert_rows = deinterleave_components;
        supported = true;
      }
      break;
    case CS_YCCK:
      if (count != 4) raise_error(obj, msg::bad_file_colorspace);
      if (in == CS_CMYK) {
        enc->setup_pass = build_ycc_tables;
        enc->convert_rows = convert_cmyk_to_ycck;
        supported = true;
      } else if (in == CS_YCCK) {
        enc->convert_rows = deinterleave_components;
        supported = true;
      }
      break;
    default:
      if (count != channels) raise_error(obj, msg::bad_file_colorspace);
      if (in == obj->file_color_space && count == channels) {
        enc->convert_rows = deinterleave_components;
        supported = true;
      }
      break;
  }
  if (!supported) raise_error(obj, msg::unsupported_conversion);
}

}  // namespace tessera
