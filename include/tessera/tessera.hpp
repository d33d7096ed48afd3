/* Tessera for C++17: RAII objects over the full API and one-line decoding and
 * encoding, with errors as tessera::Error exceptions. Header-only; it uses
 * nothing but the C interface of tessera.h.
 *
 *   tessera::Image image = tessera::decode(bytes);            // R,G,B pixels
 *   std::vector<uint8_t> jpeg = tessera::encode(image, {90}); // quality 90
 *
 * Decoder and Encoder give the full API's control (header first, scaling,
 * rows into the caller's buffer, several images per object) and expose the
 * underlying object through get() for any field not wrapped here. An Error
 * leaves such an object usable after abort() (or destroyed with it). */
#ifndef TESSERA_TESSERA_HPP
#define TESSERA_TESSERA_HPP

#if !defined(__cplusplus) || \
    (__cplusplus < 201703L && (!defined(_MSVC_LANG) || _MSVC_LANG < 201703L))
#error "tessera.hpp needs C++17 or later (for example -std=c++17); C code includes tessera.h"
#endif

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tessera/tessera.h"

namespace tessera {

/* A failure: the library's message code (or TESSERA_ERROR_INVALID_ARGUMENT,
   TESSERA_ERROR_LIMIT) and its text, which what() returns. */
class Error : public std::runtime_error {
 public:
  Error(int code, const std::string& text) : std::runtime_error(text), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

/* Pixel layouts, as in the one-call functions: gray 1 byte, rgb 3 bytes,
   rgba and bgra 4 bytes with alpha 255 when decoding (ignored when encoding). */
enum class Format : int {
  gray = TESSERA_GRAY,
  rgb = TESSERA_RGB,
  rgba = TESSERA_RGBA,
  bgra = TESSERA_BGRA,
  gray16 = TESSERA_GRAY16, /* 16-bit samples in native byte order, 2 bytes per pixel */
  rgb16 = TESSERA_RGB16    /* R,G,B of 16 bits each, 6 bytes per pixel */
};

inline size_t bytes_per_pixel(Format format) {
  switch (format) {
    case Format::gray:
      return 1;
    case Format::rgb:
      return 3;
    case Format::gray16:
      return 2;
    case Format::rgb16:
      return 6;
    default:
      return 4;
  }
}

/* Tightly packed rows of `format` pixels. */
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  Format format = Format::rgb;
  std::vector<uint8_t> pixels;
  int warnings = 0;  /* decoding: warnings about damaged data (0 for a clean file) */
  int precision = 8; /* decoding: bits per sample of the datastream (16-bit formats hold
                        values up to 2^precision - 1) */
  std::vector<uint8_t> icc_profile; /* the ICC color profile (empty: none); kept both ways */

  size_t stride() const { return static_cast<size_t>(width) * bytes_per_pixel(format); }
};

struct DecodeOptions {
  Format format = Format::rgb;
  int scale_denominator = 1; /* 1, 2, 4 or 8 */
  size_t max_memory = 0;     /* 0 = TESSERA_DEFAULT_MAX_MEMORY */
  uint64_t max_pixels = 0;   /* 0 = TESSERA_DEFAULT_MAX_PIXELS */
  int threads = 0;           /* as tessera_set_threads; 0 = one per CPU */
};

struct EncodeOptions {
  int quality = 75;      /* 1..100 */
  int subsampling = 420; /* 444, 422 or 420 (color images) */
  bool progressive = false;
  bool optimize = false;
  int threads = 0;         /* as tessera_set_threads; 0 = one per CPU */
  int lossless = 0;        /* 1..7: lossless with this predictor (needed by the 16-bit formats
                              unless precision is 12) */
  int point_transform = 0; /* lossless: low bits dropped */
  int precision = 0;       /* lossless: 2..16; 0 = 8, or 16 for the 16-bit formats; 12 with
                              a 16-bit format and no lossless: 12-bit DCT */
  int effort = 0;  /* 0..TESSERA_MAX_EFFORT, as tessera_set_effort */
  bool arithmetic = false; /* arithmetic coding instead of Huffman */
  int tune = TESSERA_TUNE_SSIM; /* or TESSERA_TUNE_PSNR, as tessera_set_tune */
};

/* Header facts without decoding. */
struct Info {
  uint32_t width = 0;
  uint32_t height = 0;
  int components = 0;
  int precision = 8;
  int lossless = 0; /* lossless: the first scan's predictor 1..7; 0 = DCT */
  bool progressive = false;
  bool arithmetic = false; /* arithmetic coding (else Huffman) */
};

namespace detail {

/* Holds a buffer the library handed over until it is copied out. */
struct library_buffer {
  uint8_t* p = nullptr;
  ~library_buffer() { tessera_free(p); }
};

/* The first member is the library's handler, so the object's handler
   pointer leads back here. Fatal errors throw; warnings are counted and
   never written to the standard error stream. */
struct throwing_handler {
  jpeg_error_handler base;

  throwing_handler() {
    jpeg_std_error(&base);
    base.on_fatal = on_fatal;
    base.on_message = on_message;
  }

  static void on_fatal(jpeg_object_header* obj) {
    char text[JPEG_MESSAGE_LENGTH];
    obj->error_handler->compose_message(obj, text);
    throw Error(obj->error_handler->message_code, text);
  }
  static void on_message(jpeg_object_header* obj, int32_t level) {
    if (level < 0) obj->error_handler->warning_count++;
  }
};

/* What the library's rows hold before they become a Format. */
enum class row_layout { gray, bgrx, rgb, cmyk };

inline uint8_t scale_by(uint32_t x, uint32_t y) { /* rounded x * y / 255 */
  const uint32_t t = x * y + 128;
  return static_cast<uint8_t>((t + (t >> 8)) >> 8);
}

/* The one-call functions' conversions, for the rows that are not decoded
   in place: luminance weights 0.299, 0.587, 0.114; CMYK taken as inverted. */
inline void convert_row(row_layout layout, Format format, uint32_t width, const uint8_t* in,
                        uint8_t* out) {
  const size_t in_step = layout == row_layout::rgb ? 3 : layout == row_layout::gray ? 1 : 4;
  for (uint32_t x = 0; x < width; ++x, in += in_step) {
    const bool gray = layout == row_layout::gray;
    uint8_t r = in[0], g = in[gray ? 0 : 1], b = in[gray ? 0 : 2];
    if (layout == row_layout::bgrx) std::swap(r, b);
    if (layout == row_layout::cmyk) {
      r = scale_by(in[0], in[3]);
      g = scale_by(in[1], in[3]);
      b = scale_by(in[2], in[3]);
    }
    switch (format) {
      case Format::gray:
        *out++ = static_cast<uint8_t>((19595u * r + 38470u * g + 7471u * b + 32768u) >> 16);
        break;
      case Format::rgb:
      case Format::rgba:
        *out++ = r;
        *out++ = g;
        *out++ = b;
        if (format == Format::rgba) *out++ = 255;
        break;
      case Format::bgra:
        *out++ = b;
        *out++ = g;
        *out++ = r;
        *out++ = 255;
        break;
      case Format::gray16: {  // the 8-bit samples widened
        const uint16_t v =
            static_cast<uint16_t>((19595u * r + 38470u * g + 7471u * b + 32768u) >> 16);
        std::memcpy(out, &v, 2);
        out += 2;
        break;
      }
      case Format::rgb16: {
        const uint16_t v[3] = {r, g, b};
        std::memcpy(out, v, 6);
        out += 6;
        break;
      }
    }
  }
}

inline bool is_wide(Format format) { return format == Format::gray16 || format == Format::rgb16; }

/* One row of a lossless image's samples (1 or 3 per pixel, up to
   2^precision - 1) as a Format: 16-bit formats take them as they are,
   8-bit ones rescaled to 0..255; gray of R,G,B is its luminance. */
inline void convert_samples(const uint16_t* in, uint32_t channels, int precision, Format format,
                            uint32_t width, uint8_t* out) {
  const uint32_t max = (1u << precision) - 1;
  auto to8 = [max](uint32_t v) { return static_cast<uint8_t>((v * 255 + max / 2) / max); };
  for (uint32_t x = 0; x < width; ++x, in += channels) {
    const uint32_t r = in[0], g = in[channels == 3 ? 1 : 0], b = in[channels == 3 ? 2 : 0];
    const uint32_t y = channels == 1 ? r : (r * 299 + g * 587 + b * 114 + 500) / 1000;
    switch (format) {
      case Format::gray16: {
        const uint16_t v = static_cast<uint16_t>(y);
        std::memcpy(out, &v, 2);
        out += 2;
        break;
      }
      case Format::rgb16: {
        const uint16_t v[3] = {static_cast<uint16_t>(r), static_cast<uint16_t>(g),
                               static_cast<uint16_t>(b)};
        std::memcpy(out, v, 6);
        out += 6;
        break;
      }
      case Format::gray:
        *out++ = to8(y);
        break;
      case Format::rgb:
      case Format::rgba:
        *out++ = to8(r);
        *out++ = to8(g);
        *out++ = to8(b);
        if (format == Format::rgba) *out++ = 255;
        break;
      case Format::bgra:
        *out++ = to8(b);
        *out++ = to8(g);
        *out++ = to8(r);
        *out++ = 255;
        break;
    }
  }
}

/* One row of a Format as the lossless encoder's samples (1 or 3 per
   pixel): 16-bit formats as they are, 8-bit ones widened, alpha left out. */
inline void format_to_samples(const uint8_t* in, Format format, uint32_t width, uint16_t* out) {
  switch (format) {
    case Format::gray16:
      std::memcpy(out, in, size_t(width) * 2);
      break;
    case Format::rgb16:
      std::memcpy(out, in, size_t(width) * 6);
      break;
    case Format::gray:
      for (uint32_t x = 0; x < width; ++x) out[x] = in[x];
      break;
    case Format::rgb:
      for (uint32_t x = 0; x < 3 * width; ++x) out[x] = in[x];
      break;
    case Format::rgba:
    case Format::bgra: {
      const bool bgra = format == Format::bgra;
      for (uint32_t x = 0; x < width; ++x, in += 4, out += 3) {
        out[0] = in[bgra ? 2 : 0];
        out[1] = in[1];
        out[2] = in[bgra ? 0 : 2];
      }
      break;
    }
  }
}

[[noreturn]] inline void invalid_argument(const char* what) {
  throw Error(TESSERA_ERROR_INVALID_ARGUMENT, std::string("Invalid argument: ") + what);
}

/* The object's progress hook: refuses a datastream once it has more scans
   than max_scans (0 = no limit), as the one-call functions do, before the
   scan past the limit is decoded. The first member is the library's hook, so
   the object's progress pointer leads back here. */
struct scan_watch {
  jpeg_progress_hook base{};
  int32_t max_scans = TESSERA_DEFAULT_MAX_SCANS;

  scan_watch() { base.on_progress = on_progress; }

  static void on_progress(jpeg_object_header* obj) {
    const scan_watch* self = reinterpret_cast<const scan_watch*>(obj->progress);
    const int32_t scan = reinterpret_cast<const jpeg_decompressor*>(obj)->input_scan;
    if (self->max_scans > 0 && scan > self->max_scans)
      throw Error(TESSERA_ERROR_LIMIT, "Image exceeds the scan limit: more than " +
                                           std::to_string(self->max_scans) + " scans");
  }
};

}  // namespace detail

inline Info info(const uint8_t* data, size_t size) {
  Info result;
  char message[JPEG_MESSAGE_LENGTH];
  tessera_decode_report report;
  const int code = tessera_info_ex(data, size, &report, message, sizeof(message));
  if (code != 0) throw Error(code, message);
  result.width = report.image_width;
  result.height = report.image_height;
  result.components = report.components;
  result.precision = report.precision;
  result.lossless = report.lossless;
  result.progressive = report.progressive != 0;
  result.arithmetic = report.arithmetic != 0;
  return result;
}

inline Image decode(const uint8_t* data, size_t size, const DecodeOptions& options = {}) {
  tessera_decode_report report;
  tessera_decode_options o = TESSERA_DECODE_OPTIONS_INIT;
  o.format = static_cast<int>(options.format);
  o.scale_denominator = options.scale_denominator;
  o.max_memory = options.max_memory;
  o.max_pixels = options.max_pixels;
  o.threads = options.threads;
  o.report = &report;
  detail::library_buffer pixels;
  Image image;
  image.format = options.format;
  char message[JPEG_MESSAGE_LENGTH];
  const int code = tessera_decode(data, size, &o, &pixels.p, &image.width, &image.height, message,
                                  sizeof(message));
  if (code != 0) throw Error(code, message);
  image.pixels.assign(pixels.p, pixels.p + image.stride() * image.height);
  image.warnings = report.warnings;
  image.precision = report.precision;
  detail::library_buffer profile;
  profile.p = report.icc_profile;
  if (profile.p != nullptr)
    image.icc_profile.assign(profile.p, profile.p + report.icc_profile_size);
  return image;
}

/* Any contiguous container of bytes: std::vector<uint8_t>, std::string,
   std::array, a span... */
template <class Bytes>
auto decode(const Bytes& bytes, const DecodeOptions& options = {})
    -> decltype(std::data(bytes), std::size(bytes), Image()) {
  static_assert(sizeof(*std::data(bytes)) == 1, "decode takes bytes");
  return decode(reinterpret_cast<const uint8_t*>(std::data(bytes)), std::size(bytes), options);
}

template <class Bytes>
auto info(const Bytes& bytes) -> decltype(std::data(bytes), std::size(bytes), Info()) {
  static_assert(sizeof(*std::data(bytes)) == 1, "info takes bytes");
  return info(reinterpret_cast<const uint8_t*>(std::data(bytes)), std::size(bytes));
}

/* Pixels with rows `stride` bytes apart (0 = packed) to a JPEG datastream. */
inline std::vector<uint8_t> encode(const uint8_t* pixels, uint32_t width, uint32_t height,
                                   size_t stride, Format format, const EncodeOptions& options = {},
                                   const std::vector<uint8_t>& icc_profile = {}) {
  tessera_encode_options o = TESSERA_ENCODE_OPTIONS_INIT;
  o.quality = options.quality;
  o.subsampling = options.subsampling;
  o.progressive = options.progressive ? 1 : 0;
  o.optimize = options.optimize ? 1 : 0;
  o.threads = options.threads;
  o.effort = options.effort;
  o.tune = options.tune;
  o.icc_profile = icc_profile.data();
  o.icc_profile_size = icc_profile.size();
  o.lossless = options.lossless;
  o.point_transform = options.point_transform;
  o.precision = options.precision;
  o.arithmetic = options.arithmetic ? 1 : 0;
  detail::library_buffer jpeg;
  size_t size = 0;
  char message[JPEG_MESSAGE_LENGTH];
  const int code = tessera_encode(pixels, width, height, stride, static_cast<int>(format), &o,
                                  &jpeg.p, &size, message, sizeof(message));
  if (code != 0) throw Error(code, message);
  return std::vector<uint8_t>(jpeg.p, jpeg.p + size);
}

inline std::vector<uint8_t> encode(const Image& image, const EncodeOptions& options = {}) {
  if (image.pixels.size() < image.stride() * image.height)
    detail::invalid_argument("the image holds fewer pixels than width x height");
  return encode(image.pixels.data(), image.width, image.height, image.stride(), image.format,
                options, image.icc_profile);
}

/* The full decompression API on an object of its own.
     Decoder d;  d.set_source(bytes);  d.read_header();
     d.set_format(Format::rgba);  d.set_scale(2);  d.start();
     while (d.output_row() < d.output_height()) d.read_rows(buffer);
     d.finish();
   Rows come in the chosen Format; get() reaches every field of the object
   (between read_header() and start(), for example dct_method). The 16-bit
   formats give a lossless image's samples as they are (up to
   2^precision - 1; precision() tells) and an 8-bit image's samples
   widened; the 8-bit formats give a lossless image of more than 8 bits
   rescaled to 0..255, and set_scale() reduces a lossless image (box
   means), as tessera::decode does. A lossless image of one scan is decoded
   as its rows are read.
   A new Decoder has the limits of tessera::decode, for input from strangers:
   TESSERA_DEFAULT_MAX_MEMORY (or JPEGMEM when that is lower),
   TESSERA_DEFAULT_MAX_PIXELS, TESSERA_DEFAULT_MAX_SCANS and
   TESSERA_DEFAULT_MAX_WORK; the setters below change them. The scan limit
   lives in the object's progress hook: a caller who installs a hook of its
   own through get() takes it over. */
class Decoder {
 public:
  Decoder() : state_(new state) {
    state_->obj.error_handler = &state_->errors.base;
    jpeg_create_decompress(&state_->obj);
    const int32_t from_environment = state_->obj.allocator->memory_limit;
    if (from_environment == 0 || from_environment > TESSERA_DEFAULT_MAX_MEMORY)
      set_memory_limit(TESSERA_DEFAULT_MAX_MEMORY);
    set_work_limit(TESSERA_DEFAULT_MAX_WORK);
    state_->obj.progress = &state_->scans.base;
  }
  ~Decoder() {
    if (state_) jpeg_destroy_decompress(&state_->obj);
  }
  Decoder(Decoder&&) noexcept = default;
  Decoder& operator=(Decoder&& other) noexcept {
    if (this != &other) {
      if (state_) jpeg_destroy_decompress(&state_->obj);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  jpeg_decompressor* get() { return &state_->obj; }
  const jpeg_decompressor* get() const { return &state_->obj; }

  /* The bytes are read in place: keep them alive and unchanged until finish(). */
  void set_source(const uint8_t* data, size_t size) {
    tessera_memory_source(&state_->obj, data, size);
  }
  template <class Bytes>
  auto set_source(const Bytes& bytes) -> decltype(std::data(bytes), std::size(bytes), void()) {
    static_assert(sizeof(*std::data(bytes)) == 1, "set_source takes bytes");
    set_source(reinterpret_cast<const uint8_t*>(std::data(bytes)), std::size(bytes));
  }
  /* An open stream, read from its current position; the caller closes it. */
  void set_source(std::FILE* stream) { jpeg_stdio_src(&state_->obj, stream); }

  /* Bounds the object's working memory (bytes; 0 = none); values above
     INT32_MAX act as INT32_MAX. A datastream needing more fails with
     "Memory limit exceeded: ...". */
  void set_memory_limit(size_t bytes) {
    state_->obj.allocator->memory_limit =
        bytes > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(bytes);
  }
  /* Bounds image_width x image_height (0 = none): start() refuses a larger
     image, before any image memory is taken, with TESSERA_ERROR_LIMIT
     "Image exceeds the pixel limit: W x H". */
  void set_pixel_limit(uint64_t pixels) { state_->max_pixels = pixels; }
  /* Bounds the scans of a datastream (0 = none): TESSERA_ERROR_LIMIT "Image
     exceeds the scan limit: more than N scans" when the next one starts. */
  void set_scan_limit(int32_t scans) { state_->scans.max_scans = scans > 0 ? scans : 0; }
  /* Bounds the blocks decoded from a datastream (0 = none; see
     tessera_set_max_work): TESSERA_DEFAULT_MAX_WORK stops a small file that
     would take minutes. Beyond it an Error "Work limit exceeded: ...". */
  void set_work_limit(uint64_t blocks) { tessera_set_max_work(&state_->obj, blocks); }
  /* Threads for the image, before start() (see tessera_set_threads): 1, the
     default, creates none; 0 is one per CPU the process may use. The pixels
     are the same for every count. */
  void set_threads(int threads) {
    tessera_set_threads(reinterpret_cast<jpeg_object_header*>(&state_->obj), threads);
  }

  /* Reads up to the first scan; the header facts and parameters are then set. */
  void read_header() {
    jpeg_read_header(&state_->obj, 1);
    state_->format = state_->obj.output_color_space == CS_GRAY ? Format::gray : Format::rgb;
    apply_format();
  }
  uint32_t image_width() const { return state_->obj.image_width; }
  uint32_t image_height() const { return state_->obj.image_height; }
  int components() const { return state_->obj.component_count; }
  color_space file_color_space() const { return state_->obj.file_color_space; }
  bool progressive() const { return state_->obj.progressive != 0; }
  /* Bits per sample: 8, or 2..16 for a lossless image. */
  int precision() const { return state_->obj.precision; }
  bool lossless() const { return state_->obj.lossless != 0; }

  /* Between read_header() and start(). */
  void set_format(Format format) {
    state_->format = format;
    apply_format();
  }
  void set_scale(int denominator) {
    if (denominator != 1 && denominator != 2 && denominator != 4 && denominator != 8)
      detail::invalid_argument("scale denominator must be 1, 2, 4 or 8");
    state_->obj.scale_numerator = 1;
    state_->obj.scale_denominator = static_cast<uint32_t>(denominator);
  }
  Format format() const { return state_->format; }

  /* RGB-coded and CMYK datastreams, which the library delivers only as
     their own components, are converted to the Format as tessera_decode does. */
  void start() {
    jpeg_decompressor* obj = &state_->obj;
    const uint64_t pixels = static_cast<uint64_t>(obj->image_width) * obj->image_height;
    if (state_->max_pixels != 0 && pixels > state_->max_pixels)
      throw Error(TESSERA_ERROR_LIMIT,
                  "Image exceeds the pixel limit: " + std::to_string(obj->image_width) + " x " +
                      std::to_string(obj->image_height));
    state_->box = 1;
    if (obj->lossless) {
      start_lossless();
      return;
    }
    state_->samples.clear();
    // An 8-bit image for a 16-bit format: decoded as its 8-bit twin, widened.
    const Format format = state_->format == Format::gray16  ? Format::gray
                          : state_->format == Format::rgb16 ? Format::rgb
                                                            : state_->format;
    using detail::row_layout;
    row_layout layout = format == Format::gray ? row_layout::gray : row_layout::bgrx;
    int32_t channels = format == Format::gray ? 1 : 4;
    if (obj->file_color_space == CS_RGB && obj->component_count == 3) {
      obj->file_color_space = CS_UNKNOWN;
      obj->output_color_space = CS_UNKNOWN;
      layout = row_layout::rgb;
      channels = 3;
    } else if ((obj->file_color_space == CS_CMYK || obj->file_color_space == CS_YCCK) &&
               obj->component_count == 4) {
      obj->output_color_space = CS_CMYK;
      layout = row_layout::cmyk;
      channels = 4;
    }
    jpeg_start_decompress(obj);
    if (obj->output_channels != channels || obj->quantize) {
      jpeg_abort_decompress(obj);
      detail::invalid_argument("the output color space set through get() does not suit the format");
    }
    state_->layout = layout;
    state_->in_place =
        !detail::is_wide(state_->format) &&
        (layout == row_layout::gray || (layout == row_layout::bgrx && format != Format::rgb) ||
         (layout == row_layout::rgb && format == Format::rgb));
    state_->scratch.assign(
        state_->in_place ? 0 : static_cast<size_t>(obj->output_width) * size_t(channels), 0);
  }
  uint32_t output_width() const {
    return state_->box > 1 ? state_->box_width : state_->obj.output_width;
  }
  uint32_t output_height() const {
    return state_->box > 1 ? state_->box_height : state_->obj.output_height;
  }
  uint32_t output_row() const { return state_->box > 1 ? state_->box_row : state_->obj.output_row; }
  /* Bytes in one packed output row. */
  size_t row_bytes() const {
    return static_cast<size_t>(output_width()) * bytes_per_pixel(state_->format);
  }

  /* Reads up to max_rows rows to dst, rows `stride` bytes apart; returns the
     rows read (0 once all rows were read). */
  uint32_t read_rows(uint8_t* dst, size_t stride, uint32_t max_rows) {
    const size_t bytes = row_bytes();
    if (stride < bytes) detail::invalid_argument("stride is smaller than an output row");
    jpeg_decompressor* obj = &state_->obj;
    uint32_t done = 0;
    if (!state_->samples.empty()) {
      // A lossless image: 16-bit rows (a suspending source may give none).
      const uint32_t n = static_cast<uint32_t>(obj->output_channels);
      while (done < max_rows && output_row() < output_height()) {
        uint16_t* row = state_->samples.data();
        if (state_->box > 1) {
          if (!read_box_row()) break;
          row = state_->box_mean.data();
        } else if (tessera_read_scanlines16(obj, &row, 1) != 1) {
          break;
        }
        detail::convert_samples(row, n, obj->precision, state_->format, output_width(),
                                dst + static_cast<size_t>(done) * stride);
        done++;
      }
      return done;
    }
    while (done < max_rows && obj->output_row < obj->output_height) {
      uint8_t* out = dst + static_cast<size_t>(done) * stride;
      sample_row row = state_->in_place ? out : state_->scratch.data();
      // The library never writes the fourth byte of a pixel: alpha stays 255.
      if (state_->in_place && bytes_per_pixel(state_->format) == 4) std::memset(out, 0xFF, bytes);
      if (jpeg_read_scanlines(obj, &row, 1) != 1) break;
      if (!state_->in_place) {
        detail::convert_row(state_->layout, state_->format, obj->output_width, row, out);
      } else if (state_->format == Format::rgba) {
        for (uint32_t x = 0; x < obj->output_width; ++x) std::swap(out[4 * x], out[4 * x + 2]);
      }
      done++;
    }
    return done;
  }
  /* As many whole rows as fit in a caller's contiguous buffer (a vector,
     an array, a span...) of bytes. */
  template <class Buffer>
  auto read_rows(Buffer& buffer) -> decltype(std::data(buffer), std::size(buffer), uint32_t()) {
    static_assert(sizeof(*std::data(buffer)) == 1, "read_rows fills bytes");
    const size_t bytes = row_bytes();
    const size_t fit = bytes != 0 ? std::size(buffer) / bytes : 0;
    if (fit == 0) detail::invalid_argument("buffer is smaller than one output row");
    const uint32_t rows = fit > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(fit);
    return read_rows(reinterpret_cast<uint8_t*>(std::data(buffer)), bytes, rows);
  }
  /* All remaining rows, packed. */
  std::vector<uint8_t> read_image() {
    const uint32_t left = output_height() - output_row();
    std::vector<uint8_t> pixels(row_bytes() * left);
    if (left != 0) read_rows(pixels.data(), row_bytes(), left);
    return pixels;
  }

  /* Reads to the end of the datastream; the object is ready for another. */
  void finish() { jpeg_finish_decompress(&state_->obj); }
  /* Abandons the current image (after an Error, for example). */
  void abort() { jpeg_abort_decompress(&state_->obj); }
  /* Warnings about damaged data in the current (or last) datastream. */
  int warnings() const { return state_->errors.base.warning_count; }

 private:
  struct state {
    detail::throwing_handler errors;
    detail::scan_watch scans;
    jpeg_decompressor obj{};
    uint64_t max_pixels = TESSERA_DEFAULT_MAX_PIXELS;
    Format format = Format::rgb;
    detail::row_layout layout = detail::row_layout::bgrx;
    bool in_place = true;           // rows decoded straight into the caller's buffer
    std::vector<uint8_t> scratch;   // one library row otherwise
    std::vector<uint16_t> samples;  // one row of a lossless image's samples
    // A scaled lossless image: each output sample the rounded mean of the
    // box x box samples it covers, as tessera::decode gives it.
    uint32_t box = 1;
    uint32_t box_width = 0, box_height = 0, box_row = 0;
    uint32_t box_rows_summed = 0;  // of the output row being gathered
    std::vector<uint32_t> box_sums;
    std::vector<uint16_t> box_mean;
  };

  void apply_format() {
    const bool gray = state_->format == Format::gray || state_->format == Format::gray16;
    state_->obj.output_color_space = gray ? CS_GRAY : CS_RGB;
  }
  /* A lossless image comes as its components: gray of a YCbCr image is its
     first one, of R,G,B the luminance, as tessera::decode gives them. */
  void start_lossless() {
    jpeg_decompressor* obj = &state_->obj;
    const int n = obj->component_count;
    if (n != 1 && n != 3)
      detail::invalid_argument("a lossless image of other than 1 or 3 components has no Format");
    const bool gray = state_->format == Format::gray || state_->format == Format::gray16;
    obj->output_color_space =
        gray && n == 3 && obj->file_color_space == CS_YCC ? CS_GRAY : obj->file_color_space;
    // The library delivers lossless images at full size; the Decoder
    // reduces them itself.
    state_->box = obj->scale_numerator != 0 ? obj->scale_denominator / obj->scale_numerator : 1;
    if (state_->box < 1) state_->box = 1;
    obj->scale_numerator = obj->scale_denominator = 1;
    jpeg_start_decompress(obj);
    const size_t channels = static_cast<size_t>(obj->output_channels);
    state_->samples.assign(static_cast<size_t>(obj->output_width) * channels, 0);
    if (state_->box > 1) {
      const uint32_t b = state_->box;
      state_->box_width = (obj->output_width + b - 1) / b;
      state_->box_height = (obj->output_height + b - 1) / b;
      state_->box_row = 0;
      state_->box_rows_summed = 0;
      state_->box_sums.assign(state_->box_width * channels, 0);
      state_->box_mean.assign(state_->box_width * channels, 0);
    }
  }
  /* Gathers the source rows of the next output row of a scaled lossless
     image into box_mean; false when the source suspended (the rows summed
     so far are kept). */
  bool read_box_row() {
    jpeg_decompressor* obj = &state_->obj;
    const uint32_t b = state_->box, n = static_cast<uint32_t>(obj->output_channels);
    const uint32_t first = state_->box_row * b;
    const uint32_t rows = obj->output_height - first < b ? obj->output_height - first : b;
    while (state_->box_rows_summed < rows) {
      uint16_t* row = state_->samples.data();
      if (tessera_read_scanlines16(obj, &row, 1) != 1) return false;
      for (uint32_t x = 0; x < obj->output_width; ++x)
        for (uint32_t c = 0; c < n; ++c) state_->box_sums[(x / b) * n + c] += row[x * n + c];
      state_->box_rows_summed++;
    }
    for (uint32_t x = 0; x < state_->box_width; ++x) {
      const uint32_t cols = obj->output_width - x * b < b ? obj->output_width - x * b : b;
      const uint32_t count = cols * rows;
      for (uint32_t c = 0; c < n; ++c) {
        uint32_t& sum = state_->box_sums[x * n + c];
        state_->box_mean[x * n + c] = static_cast<uint16_t>((sum + count / 2) / count);
        sum = 0;
      }
    }
    state_->box_rows_summed = 0;
    state_->box_row++;
    return true;
  }
  std::unique_ptr<state> state_;
};

/* The full compression API on an object of its own.
     Encoder e(width, height, Format::rgb);  e.set_quality(90);  e.start();
     e.write_rows(pixels, stride, height);
     std::vector<uint8_t> jpeg = e.finish();
   set_image() resets every parameter to the defaults; the setters and get()
   change them until start(). Without set_destination() the datastream is
   collected in memory and returned by finish(). set_lossless() codes the
   samples without loss (the 16-bit formats need it: rows of 16-bit samples
   in native byte order, at precision 16 unless set_precision() says
   otherwise; 8-bit formats are coded at precision 8, alpha left out). */
class Encoder {
 public:
  Encoder() : state_(new state) {
    state_->obj.error_handler = &state_->errors.base;
    jpeg_create_compress(&state_->obj);
  }
  Encoder(uint32_t width, uint32_t height, Format format) : Encoder() {
    set_image(width, height, format);
  }
  ~Encoder() {
    if (state_) {
      jpeg_destroy_compress(&state_->obj);
      tessera_free(state_->buffer);
    }
  }
  Encoder(Encoder&&) noexcept = default;
  Encoder& operator=(Encoder&& other) noexcept {
    if (this != &other) {
      if (state_) {
        jpeg_destroy_compress(&state_->obj);
        tessera_free(state_->buffer);
      }
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  jpeg_compressor* get() { return &state_->obj; }

  void set_image(uint32_t width, uint32_t height, Format format) {
    jpeg_compressor* obj = &state_->obj;
    state_->format = format;
    const bool gray = format == Format::gray || format == Format::gray16;
    obj->image_width = width;
    obj->image_height = height;
    obj->input_channels = gray ? 1 : 4;
    obj->input_color_space = gray ? CS_GRAY : CS_RGB;
    jpeg_set_defaults(obj);
    if (detail::is_wide(format)) obj->precision = 16;
  }
  /* Lossless coding with predictor 1..7, dropping point_transform low bits
     (see tessera_enable_lossless). */
  void set_lossless(int predictor, int point_transform = 0) {
    tessera_enable_lossless(&state_->obj, predictor, point_transform);
  }
  /* Lossless: bits per sample, 2..16 (every sample must fit). */
  void set_precision(int bits) { state_->obj.precision = bits; }
  /* Arithmetic coding instead of Huffman (SOF9, SOF10, SOF11 lossless). */
  void set_arithmetic(bool arithmetic) { state_->obj.use_arithmetic = arithmetic ? 1 : 0; }
  void set_quality(int quality) { jpeg_set_quality(&state_->obj, quality, 1); }
  /* 444, 422 or 420; color images only. */
  void set_subsampling(int subsampling) {
    if (subsampling != 444 && subsampling != 422 && subsampling != 420)
      detail::invalid_argument("subsampling must be 444, 422 or 420");
    if (state_->obj.components == nullptr) detail::invalid_argument("set_image() comes first");
    if (state_->format == Format::gray) return;
    state_->obj.components[0].h_factor = subsampling == 444 ? 1 : 2;
    state_->obj.components[0].v_factor = subsampling == 420 ? 2 : 1;
  }
  /* The standard progressive script (until the next set_image()). */
  void set_progressive() { jpeg_simple_progression(&state_->obj); }
  void set_optimize(bool optimize) { state_->obj.optimize_huffman = optimize ? 1 : 0; }
  /* Threads for the image, before start() (see tessera_set_threads): 1, the
     default, creates none; 0 is one per CPU the process may use. The bytes
     are the same for every count. */
  void set_threads(int threads) {
    tessera_set_threads(reinterpret_cast<jpeg_object_header*>(&state_->obj), threads);
  }
  /* 0..TESSERA_MAX_EFFORT (see tessera_set_effort); TESSERA_TUNE_SSIM or TESSERA_TUNE_PSNR. */
  void set_effort(int level) { tessera_set_effort(&state_->obj, level); }
  void set_tune(int tune) { tessera_set_tune(&state_->obj, tune); }
  /* An open stream; the caller closes it. */
  void set_destination(std::FILE* stream) {
    state_->to_memory = false;
    jpeg_stdio_dest(&state_->obj, stream);
  }

  void start() {
    if (detail::is_wide(state_->format) && !state_->obj.lossless)
      detail::invalid_argument(
          "the 16-bit formats are written lossless: call set_lossless() first");
    if (state_->to_memory) {
      tessera_free(state_->buffer);
      state_->buffer = nullptr;
      tessera_memory_sink(&state_->obj, &state_->buffer, &state_->size);
    }
    jpeg_start_compress(&state_->obj, 1);
    state_->samples.clear();
    if (state_->obj.lossless)
      state_->samples.resize(static_cast<size_t>(state_->obj.image_width) *
                             static_cast<size_t>(state_->obj.component_count));
    else if (state_->format == Format::rgb || state_->format == Format::rgba)
      state_->scratch.resize(static_cast<size_t>(state_->obj.image_width) * 4);
  }
  uint32_t next_row() const { return state_->obj.next_row; }

  /* Writes `count` rows of the chosen Format, `stride` bytes apart (0 = packed). */
  void write_rows(const uint8_t* rows, size_t stride, uint32_t count) {
    const size_t bytes =
        static_cast<size_t>(state_->obj.image_width) * bytes_per_pixel(state_->format);
    if (stride == 0) stride = bytes;
    if (stride < bytes) detail::invalid_argument("stride is smaller than a row");
    if (!state_->samples.empty()) {
      for (uint32_t i = 0; i < count; ++i) {
        detail::format_to_samples(rows + static_cast<size_t>(i) * stride, state_->format,
                                  state_->obj.image_width, state_->samples.data());
        const uint16_t* row = state_->samples.data();
        tessera_write_scanlines16(&state_->obj, &row, 1);
      }
      return;
    }
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* in = rows + static_cast<size_t>(i) * stride;
      sample_row row = const_cast<uint8_t*>(in);  // the library only reads input rows
      if (!state_->scratch.empty()) {
        row = state_->scratch.data();
        const size_t step = bytes_per_pixel(state_->format);
        uint8_t* out = row;
        for (uint32_t x = 0; x < state_->obj.image_width; ++x, in += step, out += 4) {
          out[0] = in[2];
          out[1] = in[1];
          out[2] = in[0];
        }
      }
      jpeg_write_scanlines(&state_->obj, &row, 1);
    }
  }

  /* Ends the image; the datastream when writing to memory (else empty). */
  std::vector<uint8_t> finish() {
    jpeg_finish_compress(&state_->obj);
    state_->scratch.clear();
    state_->samples.clear();
    std::vector<uint8_t> out;
    if (state_->to_memory && state_->buffer != nullptr) {
      out.assign(state_->buffer, state_->buffer + state_->size);
      tessera_free(state_->buffer);
      state_->buffer = nullptr;
      state_->size = 0;
    }
    return out;
  }
  void abort() {
    jpeg_abort_compress(&state_->obj);
    state_->scratch.clear();
    state_->samples.clear();
  }

 private:
  struct state {
    detail::throwing_handler errors;
    jpeg_compressor obj{};
    Format format = Format::rgb;
    bool to_memory = true;
    uint8_t* buffer = nullptr;  // the memory sink's current buffer
    size_t size = 0;
    std::vector<uint8_t> scratch;   // one B,G,R,X row for rgb and rgba input
    std::vector<uint16_t> samples;  // lossless: one row of samples
  };

  std::unique_ptr<state> state_;
};

}  // namespace tessera

#endif /* TESSERA_TESSERA_HPP */
