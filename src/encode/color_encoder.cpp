// Color encoder: caller pixels to per-component planes, table-driven
// fixed-point JFIF YCbCr (BT.601 weights, full range).
#include "encode/color_encoder.h"

#include "dsp/cpu.h"
#include "frame/allocator.h"
#include "frame/errors.h"

namespace tessera {
namespace {

// Turns rows of interleaved input pixels into separate component planes through function pointers
// held in obj->color_encoder. Creation checks the channel and component counts against the color
// spaces and installs one row loop; the pass setup then fills the weight tables if that loop needs
// them and binds the kernels it calls. Conversion must wait for that setup, because the kernel
// pointers are null until then. The row loops keep no state of their own, so the caller supplies
// the position in the planes on each call.
enum class row_conversion { bgrx_to_ycc, bgrx_to_gray, cmyk_to_ycck, deinterleave, first_channel };

// The 8 * 256 entries (2048 values, 8 KiB) come from the per-image pool, so they last as long as
// the image's other allocations there. Nothing here frees them.
void build_ycc_tables(jpeg_compressor* obj) {
  color_encoder* enc = obj->color_encoder;
  int32_t* t = alloc_small<int32_t>(obj, POOL_PER_IMAGE, 8 * 256);
  fill_color_encode_tables(t);
  enc->ycc_tables = t;
}

// Builds the tables where the conversion uses them and picks this CPU's
// kernels.
void setup_pass(jpeg_compressor* obj) {
  if (obj->color_encoder->needs_ycc_tables) build_ycc_tables(obj);
  select_color_encoder_kernels(obj, cpu_flags());
}

// The weighted conversions and the three- and four-component splits: one
// kernel call per row.
void convert_with_row_kernel(jpeg_compressor* obj, sample_rows input, sample_planes output,
                             uint32_t first_row, int32_t row_count) {
  const color_encoder* enc = obj->color_encoder;
  const int32_t count = obj->component_count;
  sample_t* rows[MAX_COMPONENTS];
  for (int32_t n = 0; n < row_count; n++) {
    // Input rows count from 0 but plane rows from first_row: with first_row 8 and row_count 2,
    // input[0] and input[1] land in rows 8 and 9 of each plane.
    for (int32_t c = 0; c < count; c++) rows[c] = output[c][first_row + n];
    // Splitting conversions share this call with the weighted ones; for them ycc_tables is still
    // null.
    enc->row_kernel(enc->ycc_tables, input[n], rows, obj->image_width);
  }
}

// Serves gray and YCC input for a gray file. The step is the input's channel count, not the file's
// component count: YCC input has step 3, so samples 0, 3, 6 and so on are taken, which are already
// the luma.
void copy_first_channel(jpeg_compressor* obj, sample_rows input, sample_planes output,
                        uint32_t first_row, int32_t row_count) {
  const auto step = static_cast<uint32_t>(obj->input_channels);
  for (int32_t n = 0; n < row_count; n++)
    obj->color_encoder->extract_kernel(input[n], output[0][first_row + n], obj->image_width, 0,
                                       step);
}

// Component counts without a dedicated kernel, one channel at a time.
void deinterleave_components(jpeg_compressor* obj, sample_rows input, sample_planes output,
                             uint32_t first_row, int32_t row_count) {
  // The component count doubles as the pixel stride, which holds because this path is installed
  // only where it equals the input channel count. With two components, c = 1 reads samples 1, 3,
  // 5.
  const auto count = static_cast<uint32_t>(obj->component_count);
  for (int32_t n = 0; n < row_count; n++)
    for (uint32_t c = 0; c < count; c++)
      obj->color_encoder->extract_kernel(input[n], output[c][first_row + n], obj->image_width, c,
                                         count);
}

void install(color_encoder* enc, row_conversion conversion, int32_t count) {
  switch (conversion) {
    case row_conversion::bgrx_to_ycc:
    case row_conversion::bgrx_to_gray:
    case row_conversion::cmyk_to_ycck:
      // Gray output needs the tables too, as it is a weighted sum of the color channels.
      enc->needs_ycc_tables = true;
      enc->convert_rows = convert_with_row_kernel;
      break;
    case row_conversion::deinterleave:
      enc->convert_rows =
          count == 3 || count == 4 ? convert_with_row_kernel : deinterleave_components;
      break;
    case row_conversion::first_channel:
      enc->convert_rows = copy_first_channel;
      break;
  }
}

}  // namespace

// Relies on the loop chosen at creation and repeats its case split by color space, so a conversion
// added to one must be added to the other.
void select_color_encoder_kernels(jpeg_compressor* obj, uint32_t cpu_flags) {
  color_encoder* enc = obj->color_encoder;
  color_encode_kernels kernels;
  init_color_encode_kernels(&kernels, cpu_flags);
  enc->extract_kernel = kernels.extract_channel;
  // Null means that no conversion was installed, so there is no row kernel to pick.
  if (enc->convert_rows == nullptr) return;
  switch (obj->input_color_space) {
    case CS_RGB:
      enc->row_kernel =
          obj->file_color_space == CS_GRAY ? kernels.bgrx_to_gray : kernels.bgrx_to_ycc;
      break;
    case CS_CMYK:
      enc->row_kernel =
          obj->file_color_space == CS_YCCK ? kernels.cmyk_to_ycck : kernels.deinterleave4;
      break;
    default:
      // A null kernel is fine for other counts, since their loops go through extract_kernel. YCC
      // to gray, with one component, is such a case.
      enc->row_kernel = obj->component_count == 3   ? kernels.deinterleave3
                        : obj->component_count == 4 ? kernels.deinterleave4
                                                    : nullptr;
      break;
  }
}

void create_color_encoder(jpeg_compressor* obj) {
  color_encoder* enc = alloc_small<color_encoder>(obj, POOL_PER_IMAGE);
  obj->color_encoder = enc;
  enc->setup_pass = setup_pass;
  enc->convert_rows = nullptr;
  enc->ycc_tables = nullptr;
  enc->needs_ycc_tables = false;
  enc->row_kernel = nullptr;
  enc->extract_kernel = nullptr;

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
  // Separates two failures: a component count that contradicts the file color space is reported at
  // once, while a valid count with no path from the input space falls through to the final check.
  bool supported = false;
  switch (obj->file_color_space) {
    case CS_GRAY:
      if (count != 1) raise_error(obj, msg::bad_file_colorspace);
      if (in == CS_GRAY || in == CS_YCC) {
        install(enc, row_conversion::first_channel, count);
        supported = true;
      } else if (in == CS_RGB) {
        install(enc, row_conversion::bgrx_to_gray, count);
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
        install(enc, row_conversion::bgrx_to_ycc, count);
        supported = true;
      } else if (in == CS_YCC) {
        install(enc, row_conversion::deinterleave, count);
        supported = true;
      }
      break;
    case CS_CMYK:
      if (count != 4) raise_error(obj, msg::bad_file_colorspace);
      if (in == CS_CMYK) {
        install(enc, row_conversion::deinterleave, count);
        supported = true;
      }
      break;
    case CS_YCCK:
      if (count != 4) raise_error(obj, msg::bad_file_colorspace);
      if (in == CS_CMYK) {
        install(enc, row_conversion::cmyk_to_ycck, count);
        supported = true;
      } else if (in == CS_YCCK) {
        install(enc, row_conversion::deinterleave, count);
        supported = true;
      }
      break;
    default:
      if (count != channels) raise_error(obj, msg::bad_file_colorspace);
      // Unlisted color spaces are never converted, only split into planes when input and file
      // agree in both space and count.
      if (in == obj->file_color_space && count == channels) {
        install(enc, row_conversion::deinterleave, count);
        supported = true;
      }
      break;
  }
  if (!supported) raise_error(obj, msg::unsupported_conversion);
}

}  // namespace tessera
