// One-call decoding and encoding over the full API. Each call owns a whole
// object, a memory source or sink and an error handler whose on_fatal jumps
// back into the call, so a failure becomes a returned code and text. The
// jump target lives in a small function whose only state is the job record
// of its caller, so nothing the jump crosses or lands in holds a value that
// setjmp would leave indeterminate, and no frame it crosses owns anything.
#include "simple/one_call.h"

#include <climits>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "decode/marker_walk.h"
#include "dsp/cpu.h"
#include "dsp/pixel_pack.h"
#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/utils.h"

namespace tessera {
namespace {

// The object's handler: fatal errors jump back to the call, warnings are
// counted (the first one kept for the report), nothing is ever written to
// the standard error stream.
struct one_call_errors {
  jpeg_error_handler base;  // first, so that the object's handler pointer is ours
  std::jmp_buf escape;
  int first_warning;
  char first_warning_text[JPEG_MESSAGE_LENGTH];
};

one_call_errors* errors_of(jpeg_object_header* obj) {
  return reinterpret_cast<one_call_errors*>(obj->error_handler);
}

[[noreturn]] void escape_to_call(jpeg_object_header* obj) {
  std::longjmp(errors_of(obj)->escape, 1);
}

void count_quietly(jpeg_object_header* obj, int32_t level) {
  if (level >= 0) return;  // trace messages are of no use here
  one_call_errors* errors = errors_of(obj);
  if (errors->base.warning_count == 0) {
    errors->first_warning = errors->base.message_code;
    errors->base.compose_message(obj, errors->first_warning_text);
  }
  errors->base.warning_count++;
}

void write_nothing(jpeg_object_header*) {}

void install_errors(one_call_errors* errors) {
  jpeg_std_error(&errors->base);
  errors->base.on_fatal = escape_to_call;
  errors->base.on_message = count_quietly;
  errors->base.write_message = write_nothing;
  errors->first_warning = 0;
  errors->first_warning_text[0] = '\0';
}

// The outcome of a call: 0, or a code and its composed text.
struct failure {
  int code;
  char text[JPEG_MESSAGE_LENGTH];
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <class... A>
void fail(failure* f, int code, const char* format, A... args) {
  f->code = code;
  std::snprintf(f->text, sizeof(f->text), format, args...);
}
#pragma GCC diagnostic pop

// The library's fatal message, as its handler composes it.
void take_fatal(failure* f, jpeg_object_header* obj) {
  jpeg_error_handler* h = obj->error_handler;
  h->compose_message(obj, f->text);
  // Code 0 composes as "Bogus message code 0"; a failure is never reported as 0.
  f->code = h->message_code != 0 ? h->message_code : TESSERA_ERROR_INVALID_ARGUMENT;
  // The allocator's and the decoder's refusals are limits, reported like the others.
  if (h->message_code == static_cast<int32_t>(msg::memory_limit_exceeded) ||
      h->message_code == static_cast<int32_t>(msg::work_limit_exceeded))
    f->code = TESSERA_ERROR_LIMIT;
}

void copy_message(char* message, size_t message_size, const char* text) {
  if (message == nullptr || message_size == 0) return;
  const size_t length = std::strlen(text);
  const size_t n = length < message_size - 1 ? length : message_size - 1;
  std::memcpy(message, text, n);
  message[n] = '\0';
}

int finish_call(const failure& f, char* message, size_t message_size) {
  copy_message(message, message_size, f.code == 0 ? "" : f.text);
  return f.code;
}

// ---- Decoding -------------------------------------------------------------

// The sizes of the earlier layouts of each options record, oldest first:
// a program built against an older header hands us one of these, and the
// fields it lacks keep their defaults. The encoding record of 1.2.0 ended
// with `effort`.
constexpr size_t kDecodeLayouts[] = {sizeof(tessera_decode_options)};
constexpr size_t kEncodeLayouts[] = {
    (offsetof(tessera_encode_options, arithmetic) + alignof(tessera_encode_options) - 1) /
        alignof(tessera_encode_options) * alignof(tessera_encode_options),
    sizeof(tessera_encode_options)};

template <size_t N>
bool is_earlier_layout(const size_t (&layouts)[N], size_t size) {
  for (size_t layout : layouts)
    if (layout == size) return true;
  return false;
}

// The caller's options record as this library knows it: defaults where the
// caller gave none, false (with the failure filled) for a record whose
// struct_size this library cannot take.
template <class Options, size_t N>
bool take_options(const Options* given, Options* out, const size_t (&layouts)[N], const char* name,
                  failure* result) {
  std::memset(static_cast<void*>(out), 0, sizeof(Options));
  out->struct_size = sizeof(Options);
  if (given == nullptr) return true;
  const size_t size = given->struct_size;
  // A size far beyond any later layout is not a record of this kind (an
  // older layout's first fields, say); its bytes are never read.
  constexpr size_t kMostGrowth = 1024;
  const bool older = size < sizeof(Options) && is_earlier_layout(layouts, size);
  if ((size < sizeof(Options) && !older) || size > sizeof(Options) + kMostGrowth) {
    fail(result, TESSERA_ERROR_INVALID_ARGUMENT,
         "Invalid argument: %s.struct_size %zu is not a size of the record (set it with the "
         "_INIT macro)",
         name, size);
    return false;
  }
  // Fields of a newer header are fine as long as none is asked for.
  const auto* bytes = reinterpret_cast<const unsigned char*>(given);
  for (size_t i = sizeof(Options); i < size; ++i)
    if (bytes[i] != 0) {
      fail(result, TESSERA_ERROR_INVALID_ARGUMENT,
           "Invalid argument: %s sets fields this library (%s) does not know", name,
           TESSERA_VERSION_STRING);
      return false;
    }
  std::memcpy(static_cast<void*>(out), given, older ? size : sizeof(Options));
  out->struct_size = sizeof(Options);
  return true;
}

struct decode_job {
  one_call_errors errors;
  jpeg_decompressor obj;
  const uint8_t* data;
  size_t size;
  bool header_only;
  int format;
  uint32_t scale_denominator;
  int32_t memory_limit;
  uint64_t max_pixels;
  int threads;
  jpeg_progress_hook progress;  // watches the scan count while input is absorbed
  uint8_t* pixels;              // malloc'ed result, handed to the caller on success
  uint32_t width;
  uint32_t height;
  tessera_decode_report report;
  bool want_profile;                 // the caller's report takes the ICC profile
  tessera::pixel_pack_kernels pack;  // the B,G,R,X to R,G,B row kernel
  bool wide;  // the caller asked for a 16-bit format (format holds its 8-bit twin)
  failure result;
};

void note_header(decode_job* job) {
  const jpeg_decompressor* obj = &job->obj;
  tessera_decode_report* r = &job->report;
  r->image_width = obj->image_width;
  r->image_height = obj->image_height;
  r->components = obj->component_count;
  r->color_space = obj->file_color_space;
  r->progressive = obj->progressive ? 1 : 0;
  r->precision = obj->precision;
  r->lossless = obj->lossless ? obj->Ss : 0;
  r->point_transform = obj->lossless ? obj->Al : 0;
  r->arithmetic = obj->use_arithmetic ? 1 : 0;
}

// What the library's rows hold before they become the caller's format.
enum class row_layout {
  gray,  // one byte (gray output of a gray or YCbCr datastream)
  bgrx,  // B,G,R and a byte the library never writes (its RGB output)
  rgb,   // R,G,B: the components of an RGB-coded datastream, in frame order
  cmyk,  // C,M,Y,K as stored (Adobe writes them inverted: 255 is no ink)
};

// Luminance with the weights and rounding of the library's own RGB to gray
// conversion (0.299, 0.587, 0.114 in 16-bit fixed point).
inline uint8_t luminance(uint32_t r, uint32_t g, uint32_t b) {
  return static_cast<uint8_t>((19595 * r + 38470 * g + 7471 * b + 32768) >> 16);
}

void put_pixel(int format, uint8_t r, uint8_t g, uint8_t b, uint8_t* out) {
  switch (format) {
    case TESSERA_GRAY:
      out[0] = luminance(r, g, b);
      break;
    case TESSERA_RGB:
    case TESSERA_RGBA:
      out[0] = r;
      out[1] = g;
      out[2] = b;
      if (format == TESSERA_RGBA) out[3] = 255;
      break;
    default:
      out[0] = b;
      out[1] = g;
      out[2] = r;
      out[3] = 255;
      break;
  }
}

// One row of the library's layout to the caller's format (for the pairs
// that are not decoded in place).
void convert_row(row_layout layout, int format, uint32_t width, const uint8_t* in, uint8_t* out) {
  const size_t step = static_cast<size_t>(one_call_format_bytes(format));
  switch (layout) {
    case row_layout::bgrx:
      for (uint32_t x = 0; x < width; ++x, in += 4, out += step)
        put_pixel(format, in[2], in[1], in[0], out);
      break;
    case row_layout::rgb:
      for (uint32_t x = 0; x < width; ++x, in += 3, out += step)
        put_pixel(format, in[0], in[1], in[2], out);
      break;
    case row_layout::cmyk:
      // Inverted CMYK: red is what cyan and black leave, and so on.
      for (uint32_t x = 0; x < width; ++x, in += 4, out += step)
        put_pixel(format, ink_scale(in[0], in[3]), ink_scale(in[1], in[3]), ink_scale(in[2], in[3]),
                  out);
      break;
    case row_layout::gray:
      break;  // gray output is always decoded in place
  }
}

// Scans of the datastream, counted by walking its markers without decoding
// (up to limit + 1), so that a file of too many refuses at once.
int32_t count_scans(const uint8_t* data, size_t size, int32_t limit) {
  size_t at = 0;
  auto next = [&]() -> int { return at < size ? data[at++] : kWalkEnd; };
  int32_t scans = 0;
  walk_markers(next, false, [&](int marker, size_t length) {
    at += length < size - at ? length : size - at;
    if (marker != 0xDA) return walk_step::next_segment;
    return ++scans > limit ? walk_step::stop : walk_step::scan_data;
  });
  return scans;
}

void fail_scan_limit(decode_job* job) {
  fail(&job->result, TESSERA_ERROR_LIMIT, "Image exceeds the scan limit: more than %d scans",
       kOneCallMaxScans);
}

// Called before every step of absorbing a multi-scan datastream: a stream
// whose scans the walk above miscounted still stops at the limit.
void watch_scans(jpeg_object_header* h) {
  auto* obj = reinterpret_cast<jpeg_decompressor*>(h);
  if (obj->input_scan <= kOneCallMaxScans) return;
  auto* job = static_cast<decode_job*>(obj->user_context);
  fail_scan_limit(job);
  std::longjmp(job->errors.escape, 2);
}

// A lossless or 12-bit datastream through the 16-bit rows: its samples as
// they are (16-bit formats) or rescaled to 0..255 (8-bit formats). A 12-bit
// DCT image is scaled by the library; a lossless one scaled by 1/s gives
// for each output sample the rounded mean of the s x s samples it covers
// (fewer at the right and bottom edges), as a scaled DCT image is a
// reduction of its pixels.
void decode_lossless_rows(decode_job* job) {
  jpeg_decompressor* obj = &job->obj;
  const int components = obj->component_count;
  if (components != 1 && components != 3) raise_error(obj, msg::unsupported_conversion);
  const bool gray = job->format == TESSERA_GRAY;
  // Gray of a YCbCr image is its first component; of RGB, its luminance.
  const bool first_only = gray && components == 3 && obj->file_color_space == CS_YCC;
  obj->output_color_space = first_only ? CS_GRAY : obj->file_color_space;
  if (!obj->lossless) {
    // 12-bit DCT data: YCbCr becomes R,G,B in the library, at any scale.
    if (!first_only && obj->file_color_space == CS_YCC) obj->output_color_space = CS_RGB;
    obj->scale_numerator = 1;
    obj->scale_denominator = job->scale_denominator;
  }
  jpeg_start_decompress(obj);
  const uint32_t n = static_cast<uint32_t>(obj->output_channels);
  const uint32_t max = (1u << obj->precision) - 1;
  const int bytes = job->wide ? (gray ? 2 : 6) : one_call_format_bytes(job->format);
  const uint32_t s = obj->lossless ? job->scale_denominator : 1;
  const uint32_t in_width = obj->output_width;
  job->width = (in_width + s - 1) / s;
  job->height = (obj->output_height + s - 1) / s;
  const size_t row_bytes = static_cast<size_t>(job->width) * static_cast<size_t>(bytes);
  if (job->height != 0 && row_bytes > SIZE_MAX / job->height)
    raise_error(obj, msg::out_of_memory, 12);
  job->pixels = static_cast<uint8_t*>(std::malloc(row_bytes * job->height + 1));
  if (job->pixels == nullptr) raise_error(obj, msg::out_of_memory, 12);
  uint16_t* row = alloc_large<uint16_t>(obj, POOL_PER_IMAGE, static_cast<size_t>(in_width) * n);
  uint16_t* mean = row;
  uint32_t* sums = nullptr;
  if (s > 1) {
    mean = alloc_large<uint16_t>(obj, POOL_PER_IMAGE, static_cast<size_t>(job->width) * n);
    sums = alloc_large<uint32_t>(obj, POOL_PER_IMAGE, static_cast<size_t>(job->width) * n);
  }
  auto to8 = [max](uint32_t v) { return static_cast<uint8_t>((v * 255 + max / 2) / max); };
  for (uint32_t out_row = 0; out_row < job->height; ++out_row) {
    const uint32_t first = out_row * s;
    const uint32_t rows = obj->output_height - first < s ? obj->output_height - first : s;
    if (sums != nullptr) std::memset(sums, 0, sizeof(uint32_t) * job->width * n);
    for (uint32_t r = 0; r < rows; ++r) {
      if (tessera_read_scanlines16(obj, &row, 1) != 1) raise_error(obj, msg::too_few_scanlines);
      if (sums != nullptr)
        for (uint32_t x = 0; x < in_width; ++x)
          for (uint32_t c = 0; c < n; ++c) sums[(x / s) * n + c] += row[x * n + c];
    }
    if (sums != nullptr) {
      for (uint32_t x = 0; x < job->width; ++x) {
        const uint32_t cols = in_width - x * s < s ? in_width - x * s : s;
        const uint32_t count = cols * rows;
        for (uint32_t c = 0; c < n; ++c)
          mean[x * n + c] = static_cast<uint16_t>((sums[x * n + c] + count / 2) / count);
      }
    }
    uint8_t* out = job->pixels + static_cast<size_t>(out_row) * row_bytes;
    for (uint32_t x = 0; x < job->width; ++x) {
      const uint16_t* p = mean + x * n;
      const uint32_t r = p[0], g = p[n == 3 ? 1 : 0], b = p[n == 3 ? 2 : 0];
      if (gray) {
        const uint32_t v = n == 1 ? r : (r * 299 + g * 587 + b * 114 + 500) / 1000;
        if (job->wide) {
          const uint16_t w = static_cast<uint16_t>(v);
          std::memcpy(out + 2 * x, &w, 2);
        } else {
          out[x] = to8(v);
        }
      } else if (job->wide) {
        const uint16_t w[3] = {static_cast<uint16_t>(r), static_cast<uint16_t>(g),
                               static_cast<uint16_t>(b)};
        std::memcpy(out + 6 * x, w, 6);
      } else {
        put_pixel(job->format, to8(r), to8(g), to8(b), out + static_cast<size_t>(bytes) * x);
      }
    }
  }
  jpeg_finish_decompress(obj);
}

// The 8-bit samples of a DCT datastream decoded for a 16-bit format:
// widened in place from the end, so that no value is overwritten unread.
void widen_samples(decode_job* job) {
  const size_t count = static_cast<size_t>(job->width) * job->height *
                       static_cast<size_t>(one_call_format_bytes(job->format));
  auto* wide = static_cast<uint8_t*>(std::realloc(job->pixels, 2 * count + 1));
  if (wide == nullptr) {
    fail(&job->result, TESSERA_ERROR_LIMIT, "Image exceeds the memory limit: needs %llu bytes",
         static_cast<unsigned long long>(2 * count));
    return;
  }
  job->pixels = wide;
  for (size_t i = count; i-- > 0;) {
    const uint16_t v = wide[i];
    std::memcpy(wide + 2 * i, &v, 2);
  }
}

// The limits a decode checks before any image memory is taken; true when
// the image is refused (the failure is in the job's result).
bool refused_by_limits(decode_job* job) {
  jpeg_decompressor* obj = &job->obj;
  const uint64_t pixels = static_cast<uint64_t>(obj->image_width) * obj->image_height;
  if (pixels > job->max_pixels) {
    fail(&job->result, TESSERA_ERROR_LIMIT, "Image exceeds the pixel limit: %u x %u",
         obj->image_width, obj->image_height);
    return true;
  }
  if (count_scans(job->data, job->size, kOneCallMaxScans) > kOneCallMaxScans) {
    fail_scan_limit(job);
    return true;
  }
  const uint64_t coefficients = whole_image_coefficient_bytes(obj);
  if (job->memory_limit > 0 && coefficients > static_cast<uint64_t>(job->memory_limit)) {
    fail(&job->result, TESSERA_ERROR_LIMIT, "Image exceeds the memory limit: needs %llu bytes",
         static_cast<unsigned long long>(coefficients));
    return true;
  }
  return false;
}

// The output color space the decoder is asked for, and the layout (and
// channels) of the rows it will deliver.
row_layout choose_output(decode_job* job, int32_t* channels) {
  jpeg_decompressor* obj = &job->obj;
  // The library's conversions where it has them. RGB-coded and CMYK
  // datastreams it delivers only as their own components, converted here.
  row_layout layout = job->format == TESSERA_GRAY ? row_layout::gray : row_layout::bgrx;
  *channels = job->format == TESSERA_GRAY ? 1 : 4;
  if (obj->file_color_space == CS_RGB && obj->component_count == 3) {
    obj->file_color_space = CS_UNKNOWN;  // components as they are, upsampled
    obj->output_color_space = CS_UNKNOWN;
    layout = row_layout::rgb;
    *channels = 3;
  } else if ((obj->file_color_space == CS_CMYK || obj->file_color_space == CS_YCCK) &&
             obj->component_count == 4) {
    obj->output_color_space = CS_CMYK;
    layout = row_layout::cmyk;
    *channels = 4;
  } else {
    obj->output_color_space = job->format == TESSERA_GRAY ? CS_GRAY : CS_RGB;
  }
  return layout;
}

// Starts the decoder and pumps its rows into the result, converting where
// the library's layout is not the caller's format.
void decode_rows(decode_job* job, row_layout layout, int32_t channels) {
  jpeg_decompressor* obj = &job->obj;
  obj->scale_numerator = 1;
  obj->scale_denominator = job->scale_denominator;
  jpeg_start_decompress(obj);
  if (obj->output_channels != channels) raise_error(obj, msg::unsupported_conversion);

  const int bytes = one_call_format_bytes(job->format);
  job->width = obj->output_width;
  job->height = obj->output_height;
  const size_t row_bytes = static_cast<size_t>(job->width) * static_cast<size_t>(bytes);
  if (job->height != 0 && row_bytes > SIZE_MAX / job->height)
    raise_error(obj, msg::out_of_memory, 12);
  const size_t total = row_bytes * job->height;
  job->pixels = static_cast<uint8_t*>(std::malloc(total != 0 ? total : 1));
  if (job->pixels == nullptr) raise_error(obj, msg::out_of_memory, 12);

  // Rows go straight into the result where the library's layout is the
  // caller's format (or, for RGBA, a byte swap away); the rest through
  // scratch rows.
  const bool in_place = layout == row_layout::gray ||
                        (layout == row_layout::bgrx && job->format != TESSERA_RGB) ||
                        (layout == row_layout::rgb && job->format == TESSERA_RGB);
  // The decoder never writes the fourth byte of a pixel, so alpha set
  // beforehand survives decoding in place.
  if (in_place && bytes == 4) std::memset(job->pixels, 0xFF, total);
  const uint32_t batch =
      static_cast<uint32_t>(obj->recommended_rows > 0 ? obj->recommended_rows : 1);
  sample_rows rows = alloc_small<sample_row>(obj, POOL_PER_IMAGE, batch);
  sample_rows scratch = nullptr;
  if (!in_place)
    scratch = obj->allocator->get_sample_rows(header_of(obj), POOL_PER_IMAGE,
                                              job->width * static_cast<uint32_t>(channels), batch);
  while (obj->output_row < obj->output_height) {
    const uint32_t first = obj->output_row;
    for (uint32_t i = 0; i < batch; ++i) {
      const uint32_t y = first + i < job->height ? first + i : job->height - 1;
      rows[i] = scratch != nullptr ? scratch[i] : job->pixels + static_cast<size_t>(y) * row_bytes;
    }
    const uint32_t got = jpeg_read_scanlines(obj, rows, batch);
    // The memory source never suspends, so no rows means a broken pipeline.
    if (got == 0) raise_error(obj, msg::too_few_scanlines);
    for (uint32_t i = 0; i < got; ++i) {
      uint8_t* out = job->pixels + (static_cast<size_t>(first) + i) * row_bytes;
      if (scratch != nullptr && layout == row_layout::bgrx && job->format == TESSERA_RGB) {
        job->pack.bgrx_to_rgb(scratch[i], out, job->width);
      } else if (scratch != nullptr) {
        convert_row(layout, job->format, job->width, scratch[i], out);
      } else if (job->format == TESSERA_RGBA) {
        for (uint32_t x = 0; x < job->width; ++x, out += 4) {
          const uint8_t blue = out[0];
          out[0] = out[2];
          out[2] = blue;
        }
      }
    }
  }
  jpeg_finish_decompress(obj);
}

// Everything that may raise a fatal message; the jump lands here and the
// caller cleans up from the job record.
void run_decode(decode_job* job) {
  jpeg_decompressor* obj = &job->obj;
  if (setjmp(job->errors.escape) != 0) {
    if (job->result.code == 0) take_fatal(&job->result, header_of(obj));
    return;
  }
  jpeg_create_decompress(obj);
  obj->allocator->memory_limit = job->memory_limit;
  tessera_set_threads(header_of(obj), job->threads);
  tessera_set_max_work(obj, TESSERA_DEFAULT_MAX_WORK);
  obj->user_context = job;
  job->progress.on_progress = watch_scans;
  obj->progress = &job->progress;
  tessera_memory_source(obj, job->data, job->size);
  if (job->want_profile) tessera_keep_icc_profile(obj);
  jpeg_read_header(obj, 1);
  note_header(job);
  if (job->want_profile)
    tessera_read_icc_profile(obj, &job->report.icc_profile, &job->report.icc_profile_size);
  if (job->header_only) return;

  if (refused_by_limits(job)) return;
  if (obj->lossless || obj->precision > 8) {
    decode_lossless_rows(job);
    return;
  }
  int32_t channels = 0;
  const row_layout layout = choose_output(job, &channels);
  decode_rows(job, layout, channels);
}

int decode_call(const uint8_t* data, size_t size, const tessera_decode_options* options,
                bool header_only, uint8_t** pixels, uint32_t* width, uint32_t* height,
                int* components, tessera_decode_report* report, char* message,
                size_t message_size) {
  if (pixels != nullptr) *pixels = nullptr;
  if (width != nullptr) *width = 0;
  if (height != nullptr) *height = 0;
  if (components != nullptr) *components = 0;
  if (report != nullptr) std::memset(report, 0, sizeof(*report));

  // The job (object, handler and jump buffer) is a few kilobytes: on the
  // stack, so that every thread has its own and nothing is allocated for it.
  decode_job job;
  std::memset(&job, 0, sizeof(job));
  failure* result = &job.result;
  tessera_decode_options o;
  if (!take_options(options, &o, kDecodeLayouts, "tessera_decode_options", result))
    return finish_call(*result, message, message_size);
  if (report == nullptr && !header_only && o.report != nullptr) {
    report = o.report;
    std::memset(report, 0, sizeof(*report));
  }
  const int requested = o.format != 0 ? o.format : TESSERA_RGB;
  // 16-bit formats decode through their 8-bit twins' paths.
  const bool wide = requested == TESSERA_GRAY16 || requested == TESSERA_RGB16;
  const int format = requested == TESSERA_GRAY16  ? TESSERA_GRAY
                     : requested == TESSERA_RGB16 ? TESSERA_RGB
                                                  : requested;
  const int scale = o.scale_denominator != 0 ? o.scale_denominator : 1;
  if (!header_only && (pixels == nullptr || width == nullptr || height == nullptr)) {
    fail(result, TESSERA_ERROR_INVALID_ARGUMENT, "Invalid argument: %s",
         "pixels, width and height must not be NULL");
  } else if (data == nullptr && size != 0) {
    fail(result, TESSERA_ERROR_INVALID_ARGUMENT, "Invalid argument: %s",
         "data is NULL but size is not 0");
  } else if (one_call_format_bytes(format) == 0) {
    fail(result, TESSERA_ERROR_INVALID_ARGUMENT, "Invalid argument: format %d is not one of %s",
         format,
         "TESSERA_GRAY, TESSERA_RGB, TESSERA_RGBA, TESSERA_BGRA, TESSERA_GRAY16, TESSERA_RGB16");
  } else if (scale != 1 && scale != 2 && scale != 4 && scale != 8) {
    fail(result, TESSERA_ERROR_INVALID_ARGUMENT, "Invalid argument: scale_denominator %d is not %s",
         scale, "1, 2, 4 or 8");
  }
  if (result->code != 0) return finish_call(*result, message, message_size);

  install_errors(&job.errors);
  job.obj.error_handler = &job.errors.base;
  job.data = data;
  job.size = size;
  job.header_only = header_only;
  job.want_profile = report != nullptr && !header_only;
  tessera::init_pixel_pack_kernels(&job.pack, tessera::cpu_flags());
  job.format = format;
  job.wide = wide;
  job.scale_denominator = static_cast<uint32_t>(scale);
  job.memory_limit = one_call_memory_limit(o.max_memory);
  job.max_pixels = o.max_pixels != 0 ? o.max_pixels : TESSERA_DEFAULT_MAX_PIXELS;
  job.threads = o.threads;
  run_decode(&job);
  jpeg_destroy(header_of(&job.obj));
  if (result->code == 0 && !header_only && wide && job.report.lossless == 0 &&
      job.report.precision <= 8)
    widen_samples(&job);

  job.report.warnings = job.errors.base.warning_count;
  job.report.first_warning = job.errors.first_warning;
  std::memcpy(job.report.first_warning_text, job.errors.first_warning_text,
              sizeof(job.report.first_warning_text));
  if (result->code != 0) {
    // Nothing is the caller's to free after a failure.
    std::free(job.report.icc_profile);
    job.report.icc_profile = nullptr;
    job.report.icc_profile_size = 0;
  }
  if (report != nullptr) *report = job.report;
  if (result->code != 0) {
    std::free(job.pixels);
    return finish_call(*result, message, message_size);
  }
  if (header_only) {
    if (width != nullptr) *width = job.report.image_width;
    if (height != nullptr) *height = job.report.image_height;
    if (components != nullptr) *components = job.report.components;
  } else {
    *pixels = job.pixels;
    *width = job.width;
    *height = job.height;
  }
  return finish_call(*result, message, message_size);
}

// ---- Encoding -------------------------------------------------------------

struct encode_job {
  one_call_errors errors;
  jpeg_compressor obj;
  const uint8_t* pixels;
  uint32_t width;
  uint32_t height;
  size_t stride;
  int format;
  int quality;
  int subsampling;
  bool progressive;
  bool optimize;
  int threads;
  int lossless;  // predictor, 0 = DCT
  int point_transform;
  int precision;
  int effort;
  bool arithmetic;
  int tune;
  const uint8_t* icc_profile;  // written after the header when not null
  size_t icc_profile_size;
  tessera::pixel_pack_kernels pack;  // the R,G,B to B,G,R,X row kernel
  uint8_t* jpeg;                     // the memory sink's buffer; always ours to free or hand over
  size_t jpeg_size;
  failure result;
};

// Four-byte B,G,R,X rows for the compressor from R,G,B (the pack kernel)
// or R,G,B,A rows.
void convert_to_bgrx(const encode_job* job, const uint8_t* in, uint8_t* out) {
  if (job->format == TESSERA_RGB) {
    job->pack.rgb_to_bgrx(in, out, job->width);
    return;
  }
  for (uint32_t x = 0; x < job->width; ++x, in += 4, out += 4) {
    out[0] = in[2];
    out[1] = in[1];
    out[2] = in[0];
    out[3] = 0;
  }
}

// The image as 16-bit rows of gray or R,G,B samples: its size, the
// defaults, the precision, the entropy coding.
void describe_rows16(encode_job* job, bool gray) {
  jpeg_compressor* obj = &job->obj;
  obj->image_width = job->width;
  obj->image_height = job->height;
  obj->input_channels = gray ? 1 : 3;
  obj->input_color_space = gray ? CS_GRAY : CS_RGB;
  jpeg_set_defaults(obj);
  obj->precision = job->precision;
  obj->use_arithmetic = job->arithmetic ? 1 : 0;
}

// The compression started, the profile, the caller's rows as 16-bit rows
// (8-bit formats widened, alpha dropped), the end of the image.
void write_rows16(encode_job* job, bool gray) {
  jpeg_compressor* obj = &job->obj;
  jpeg_start_compress(obj, 1);
  if (job->icc_profile != nullptr && job->icc_profile_size != 0)
    tessera_write_icc_profile(obj, job->icc_profile, job->icc_profile_size);
  const uint32_t n = gray ? 1 : 3;
  uint16_t* row = alloc_large<uint16_t>(obj, POOL_PER_IMAGE, static_cast<size_t>(job->width) * n);
  while (obj->next_row < obj->image_height) {
    const uint8_t* in = job->pixels + static_cast<size_t>(obj->next_row) * job->stride;
    const uint16_t* samples = row;
    switch (job->format) {
      case TESSERA_GRAY16:
      case TESSERA_RGB16:
        std::memcpy(row, in, static_cast<size_t>(job->width) * n * 2);
        break;
      case TESSERA_GRAY:
      case TESSERA_RGB:
        for (uint32_t i = 0; i < job->width * n; ++i) row[i] = in[i];
        break;
      default: {  // RGBA, BGRA: four bytes, alpha ignored
        const bool bgra = job->format == TESSERA_BGRA;
        for (uint32_t x = 0; x < job->width; ++x, in += 4) {
          row[3 * x] = in[bgra ? 2 : 0];
          row[3 * x + 1] = in[1];
          row[3 * x + 2] = in[bgra ? 0 : 2];
        }
      }
    }
    if (tessera_write_scanlines16(obj, &samples, 1) != 1) raise_error(obj, msg::cannot_suspend);
  }
  jpeg_finish_compress(obj);
}

// Lossless: the caller's samples as 16-bit rows of gray or R,G,B
// components (8-bit formats widened, alpha dropped).
void encode_lossless_rows(encode_job* job) {
  jpeg_compressor* obj = &job->obj;
  const bool gray = job->format == TESSERA_GRAY || job->format == TESSERA_GRAY16;
  describe_rows16(job, gray);
  tessera_enable_lossless(obj, job->lossless, job->point_transform);
  write_rows16(job, gray);
}

// 12-bit DCT: 16-bit gray or R,G,B rows (values 0..4095), coded as
// YCbCr or gray with the quality's tables (16-bit entries where they pass
// 255).
void encode_wide_dct_rows(encode_job* job) {
  jpeg_compressor* obj = &job->obj;
  const bool gray = job->format == TESSERA_GRAY16;
  describe_rows16(job, gray);
  jpeg_set_quality(obj, job->quality, 0);
  if (!gray) {
    obj->components[0].h_factor = job->subsampling == 444 ? 1 : 2;
    obj->components[0].v_factor = job->subsampling == 420 ? 2 : 1;
  }
  if (job->progressive) jpeg_simple_progression(obj);
  write_rows16(job, gray);
}

void run_encode(encode_job* job) {
  jpeg_compressor* obj = &job->obj;
  if (setjmp(job->errors.escape) != 0) {
    take_fatal(&job->result, header_of(obj));
    return;
  }
  jpeg_create_compress(obj);
  if (job->lossless != 0) {
    tessera_memory_sink(obj, &job->jpeg, &job->jpeg_size);
    encode_lossless_rows(job);
    return;
  }
  if (job->precision > 8) {
    tessera_memory_sink(obj, &job->jpeg, &job->jpeg_size);
    encode_wide_dct_rows(job);
    return;
  }
  tessera_memory_sink(obj, &job->jpeg, &job->jpeg_size);
  const bool gray = job->format == TESSERA_GRAY;
  obj->image_width = job->width;
  obj->image_height = job->height;
  obj->input_channels = gray ? 1 : 4;
  obj->input_color_space = gray ? CS_GRAY : CS_RGB;
  jpeg_set_defaults(obj);
  jpeg_set_quality(obj, job->quality, 1);
  if (!gray) {
    // The defaults are 4:2:0 (2x2 luma); the chroma components stay 1x1.
    obj->components[0].h_factor = job->subsampling == 444 ? 1 : 2;
    obj->components[0].v_factor = job->subsampling == 420 ? 2 : 1;
  }
  obj->optimize_huffman = job->optimize ? 1 : 0;
  if (job->progressive) jpeg_simple_progression(obj);
  obj->use_arithmetic = job->arithmetic ? 1 : 0;
  tessera_set_effort(obj, job->effort);
  tessera_set_tune(obj, job->tune);
  tessera_set_threads(header_of(obj), job->threads);
  jpeg_start_compress(obj, 1);
  if (job->icc_profile != nullptr && job->icc_profile_size != 0)
    tessera_write_icc_profile(obj, job->icc_profile, job->icc_profile_size);

  constexpr uint32_t kBatch = 16;
  sample_rows rows = alloc_small<sample_row>(obj, POOL_PER_IMAGE, kBatch);
  // Gray and BGRA rows go in as they are (the compressor only reads them
  // and ignores the fourth byte); RGB and RGBA are reordered first.
  const bool direct = gray || job->format == TESSERA_BGRA;
  sample_rows scratch = direct ? nullptr
                               : obj->allocator->get_sample_rows(header_of(obj), POOL_PER_IMAGE,
                                                                 job->width * 4, kBatch);
  while (obj->next_row < obj->image_height) {
    const uint32_t first = obj->next_row;
    const uint32_t left = obj->image_height - first;
    const uint32_t count = left < kBatch ? left : kBatch;
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* row = job->pixels + static_cast<size_t>(first + i) * job->stride;
      if (direct) {
        rows[i] = const_cast<uint8_t*>(row);
      } else {
        convert_to_bgrx(job, row, scratch[i]);
        rows[i] = scratch[i];
      }
    }
    if (jpeg_write_scanlines(obj, rows, count) != count)
      raise_error(obj, msg::cannot_suspend);  // the memory sink never suspends
  }
  jpeg_finish_compress(obj);
}

}  // namespace

int one_call_format_bytes(int format) {
  switch (format) {
    case TESSERA_GRAY:
      return 1;
    case TESSERA_RGB:
      return 3;
    case TESSERA_RGBA:
    case TESSERA_BGRA:
      return 4;
    case TESSERA_GRAY16:
      return 2;
    case TESSERA_RGB16:
      return 6;
    default:
      return 0;
  }
}

int32_t one_call_memory_limit(size_t max_memory) {
  if (max_memory == 0) return TESSERA_DEFAULT_MAX_MEMORY;
  if (max_memory > static_cast<size_t>(INT32_MAX)) return INT32_MAX;
  return static_cast<int32_t>(max_memory);
}

uint64_t whole_image_coefficient_bytes(jpeg_decompressor* obj) {
  if (!jpeg_has_multiple_scans(obj)) return 0;
  uint64_t total = 0;
  for (int32_t ci = 0; ci < obj->component_count; ++ci) {
    const jpeg_component* comp = &obj->components[ci];
    const uint64_t across =
        static_cast<uint64_t>(round_up(static_cast<int32_t>(comp->width_blocks), comp->h_factor));
    const uint64_t down =
        static_cast<uint64_t>(round_up(static_cast<int32_t>(comp->height_blocks), comp->v_factor));
    total += across * down * sizeof(coef_block);
  }
  return total;
}

}  // namespace tessera

using namespace tessera;

TESSERA_API int tessera_info(const uint8_t* data, size_t size, uint32_t* width, uint32_t* height,
                             int* components, char* message, size_t message_size) {
  return decode_call(data, size, nullptr, true, nullptr, width, height, components, nullptr,
                     message, message_size);
}

TESSERA_API int tessera_info_ex(const uint8_t* data, size_t size, tessera_decode_report* report,
                                char* message, size_t message_size) {
  tessera_decode_report local;
  return decode_call(data, size, nullptr, true, nullptr, nullptr, nullptr, nullptr,
                     report != nullptr ? report : &local, message, message_size);
}

TESSERA_API int tessera_decode(const uint8_t* data, size_t size,
                               const tessera_decode_options* options, uint8_t** pixels,
                               uint32_t* width, uint32_t* height, char* message,
                               size_t message_size) {
  return decode_call(data, size, options, false, pixels, width, height, nullptr, nullptr, message,
                     message_size);
}

TESSERA_API int tessera_decode_ex(const uint8_t* data, size_t size,
                                  const tessera_decode_options* options, uint8_t** pixels,
                                  uint32_t* width, uint32_t* height, tessera_decode_report* report,
                                  char* message, size_t message_size) {
  // A 1.1 program's record ends after icc_profile_size: the later fields are
  // filled in a record of our own and only the 1.1 ones are handed over.
  tessera_decode_report full;
  const int code = decode_call(data, size, options, false, pixels, width, height, nullptr,
                               report != nullptr ? &full : nullptr, message, message_size);
  if (report != nullptr)
    std::memcpy(static_cast<void*>(report), &full, offsetof(tessera_decode_report, precision));
  return code;
}

TESSERA_API int tessera_encode(const uint8_t* pixels, uint32_t width, uint32_t height,
                               size_t stride, int format, const tessera_encode_options* options,
                               uint8_t** jpeg, size_t* jpeg_size, char* message,
                               size_t message_size) {
  if (jpeg != nullptr) *jpeg = nullptr;
  if (jpeg_size != nullptr) *jpeg_size = 0;
  encode_job job;
  std::memset(&job, 0, sizeof(job));
  failure* result = &job.result;
  tessera_encode_options o;
  if (!take_options(options, &o, kEncodeLayouts, "tessera_encode_options", result))
    return finish_call(*result, message, message_size);
  const uint8_t* icc_profile = o.icc_profile;
  const size_t icc_profile_size = o.icc_profile_size;
  const int bytes = one_call_format_bytes(format);
  const int quality = o.quality != 0 ? o.quality : 75;
  const int subsampling = o.subsampling != 0 ? o.subsampling : 420;
  const bool wide = format == TESSERA_GRAY16 || format == TESSERA_RGB16;
  const int lossless = o.lossless;
  const int point_transform = o.point_transform;
  const int precision = o.precision != 0 ? o.precision : wide ? 16 : 8;
  const size_t row_bytes = static_cast<size_t>(width) * static_cast<size_t>(bytes);
  const size_t row_stride = stride != 0 ? stride : row_bytes;
  if (jpeg == nullptr || jpeg_size == nullptr) {
    fail(result, TESSERA_ERROR_INVALID_ARGUMENT, "Invalid argument: %s",
         "jpeg and jpeg_size must not be NULL");
  } else if (bytes == 0) {
    fail(result, TESSERA_ERROR_INVALID_ARGUMENT, "Invalid argument: format %d is not one of %s",
         format,
         "TESSERA_GRAY, TESSERA_RGB, TESSERA_RGBA, TESSERA_BGRA, TESSERA_GRAY16, TESSERA_RGB16");
  } else if (lossless < 0 || lossless > 7) {
    fail(result, TESSERA_ERROR_INVALID_ARGUMENT, "Invalid argument: lossless %d is not %s",
         lossless, "0 (DCT) or a predictor 1..7");
  } else if (wide && lossless == 0 && precision != 12) {
    fail(result, TESSERA_ERROR_INVALID_ARGUMENT, "Invalid argument: %s",
         "the 16-bit formats are written lossless or at precision 12: set lossless to a "
         "predictor 1..7 or precision to 12");
  } else if (lossless != 0 ? precision < 2 || precision > (wide ? 16 : 8)
                           : precision != (wide ? 12 : 8)) {
    fail(result, TESSERA_ERROR_INVALID_ARGUMENT, "Invalid argument: precision %d is not %s",
         precision,
         lossless == 0 ? (wide ? "12 (DCT of a 16-bit format)" : "8 (DCT of an 8-bit format)")
         : wide        ? "2..16"
                       : "2..8 for an 8-bit format");
  } else if (point_transform < 0 || point_transform >= precision) {
    fail(result, TESSERA_ERROR_INVALID_ARGUMENT,
         "Invalid argument: point_transform %d is not 0..%d", point_transform, precision - 1);
  } else if (pixels == nullptr && width != 0 && height != 0) {
    fail(result, TESSERA_ERROR_INVALID_ARGUMENT, "Invalid argument: %s", "pixels is NULL");
  } else if (row_stride < row_bytes) {
    fail(result, TESSERA_ERROR_INVALID_ARGUMENT,
         "Invalid argument: stride %zu is smaller than a row of %zu bytes", row_stride, row_bytes);
  } else if (height != 0 && row_stride > SIZE_MAX / height) {
    fail(result, TESSERA_ERROR_INVALID_ARGUMENT, "Invalid argument: %s",
         "stride x height does not fit in memory");
  } else if (quality < 1 || quality > 100) {
    fail(result, TESSERA_ERROR_INVALID_ARGUMENT, "Invalid argument: quality %d is not %s", quality,
         "1..100");
  } else if (subsampling != 444 && subsampling != 422 && subsampling != 420) {
    fail(result, TESSERA_ERROR_INVALID_ARGUMENT, "Invalid argument: subsampling %d is not %s",
         subsampling, "444, 422 or 420");
  } else if (icc_profile == nullptr && icc_profile_size != 0) {
    fail(result, TESSERA_ERROR_INVALID_ARGUMENT, "Invalid argument: %s",
         "icc_profile is NULL but icc_profile_size is not 0");
  } else if (o.effort < 0 || o.effort > TESSERA_MAX_EFFORT) {
    fail(result, TESSERA_ERROR_INVALID_ARGUMENT, "Invalid argument: effort %d is not %s", o.effort,
         "0..TESSERA_MAX_EFFORT (3)");
  } else if (o.tune != TESSERA_TUNE_SSIM && o.tune != TESSERA_TUNE_PSNR) {
    fail(result, TESSERA_ERROR_INVALID_ARGUMENT, "Invalid argument: tune %d is not %s", o.tune,
         "TESSERA_TUNE_SSIM or TESSERA_TUNE_PSNR");
  }
  if (result->code != 0) return finish_call(*result, message, message_size);

  install_errors(&job.errors);
  job.obj.error_handler = &job.errors.base;
  job.pixels = pixels;
  job.width = width;
  job.height = height;
  job.stride = row_stride;
  job.format = format;
  job.quality = quality;
  job.subsampling = subsampling;
  job.progressive = o.progressive != 0;
  job.optimize = o.optimize != 0;
  job.threads = o.threads;
  job.lossless = lossless;
  job.point_transform = point_transform;
  job.precision = precision;
  job.effort = o.effort;
  job.arithmetic = o.arithmetic != 0;
  job.tune = o.tune;
  job.icc_profile = icc_profile;
  job.icc_profile_size = icc_profile_size;
  tessera::init_pixel_pack_kernels(&job.pack, tessera::cpu_flags());
  run_encode(&job);
  jpeg_destroy(header_of(&job.obj));
  if (result->code != 0) {
    std::free(job.jpeg);
    return finish_call(*result, message, message_size);
  }
  *jpeg = job.jpeg;
  *jpeg_size = job.jpeg_size;
  return finish_call(*result, message, message_size);
}

TESSERA_API int tessera_encode_ex(const uint8_t* pixels, uint32_t width, uint32_t height,
                                  size_t stride, int format, const tessera_encode_options* options,
                                  const uint8_t* icc_profile, size_t icc_profile_size,
                                  uint8_t** jpeg, size_t* jpeg_size, char* message,
                                  size_t message_size) {
  tessera_encode_options with_profile = TESSERA_ENCODE_OPTIONS_INIT;
  if (options != nullptr) {
    failure result{};
    if (!take_options(options, &with_profile, kEncodeLayouts, "tessera_encode_options", &result)) {
      if (jpeg != nullptr) *jpeg = nullptr;
      if (jpeg_size != nullptr) *jpeg_size = 0;
      return finish_call(result, message, message_size);
    }
  }
  with_profile.icc_profile = icc_profile;
  with_profile.icc_profile_size = icc_profile_size;
  return tessera_encode(pixels, width, height, stride, format, &with_profile, jpeg, jpeg_size,
                        message, message_size);
}
