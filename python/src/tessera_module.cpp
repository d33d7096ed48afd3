// The native part of the Python package: numpy arrays in and out of the
// one-call functions, and the full API where they have no call of their own
// (headers with their metadata, lossless transforms, image files). Every
// library call runs without the GIL, on the calling thread's own objects, so
// Python threads decode in parallel; decode_many runs a pool of native
// threads. Failures travel out of the GIL-free parts as call_error and become
// Python exceptions when the GIL is back (tessera.Error, tessera.LimitError,
// OSError). The argument checks a Python user sees live in tessera/__init__.py.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "imagefile/icc_description.h"
#include "imagefile/image_io.h"
#include "imagefile/image_orientation.h"
#include "imagefile/ppm_format.h"
#include "imagefile/wide_image_file.h"
#include "tessera/tessera.h"
#if defined(TESSERA_HAVE_PNG)
#include "imagefile/png_format.h"
#endif

namespace py = pybind11;

namespace {

// ---- Failures ---------------------------------------------------------------

enum class failure_kind { library, limit, os, value };

struct call_error : std::exception {
  failure_kind kind;
  int code;          // the library's message code, or errno for os
  std::string text;  // the library's message, or what is wrong
  std::string path;  // the file, for os
  call_error(failure_kind k, int c, std::string t, std::string p = {})
      : kind(k), code(c), text(std::move(t)), path(std::move(p)) {}
  const char* what() const noexcept override { return text.c_str(); }
};

call_error library_failure(int code, const char* text) {
  const bool limit = code == TESSERA_ERROR_LIMIT;
  return call_error(limit ? failure_kind::limit : failure_kind::library, code, text);
}

// Sets the Python exception for a failure (the GIL is held).
void set_python_error(const call_error& e) {
  if (e.kind == failure_kind::os) {
    py::object error = py::reinterpret_steal<py::object>(PyObject_CallFunction(
        PyExc_OSError, "isO", e.code, std::strerror(e.code), py::str(e.path).ptr()));
    if (error) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    return;
  }
  if (e.kind == failure_kind::value) {
    PyErr_SetString(PyExc_ValueError, e.text.c_str());
    return;
  }
  py::module_ errors = py::module_::import("tessera._errors");
  py::object type = errors.attr(e.kind == failure_kind::limit ? "LimitError" : "Error");
  py::object error = type(e.text, e.code);
  PyErr_SetObject(type.ptr(), error.ptr());
}

// ---- Input ------------------------------------------------------------------

// The bytes of one input: a buffer held for the call (bytes, bytearray,
// memoryview, numpy arrays...) or the contents of a named file, read
// without the GIL. Created and destroyed with the GIL held.
class input_bytes {
 public:
  explicit input_bytes(py::handle source) {
    if (py::isinstance<py::str>(source)) {
      path_ = source.cast<std::string>();
      return;
    }
    if (PyObject_GetBuffer(source.ptr(), &view_, PyBUF_SIMPLE) != 0) {
      PyErr_Clear();
      throw py::type_error(std::string("data must be bytes, a contiguous buffer or a path, not ") +
                           Py_TYPE(source.ptr())->tp_name);
    }
    held_ = true;
  }
  ~input_bytes() {
    if (held_) PyBuffer_Release(&view_);
  }
  input_bytes(const input_bytes&) = delete;
  input_bytes& operator=(const input_bytes&) = delete;

  // Reads a named file (call without the GIL).
  void load() {
    if (path_.empty() || loaded_) return;
    FILE* f = std::fopen(path_.c_str(), "rb");
    if (f == nullptr) throw call_error(failure_kind::os, errno, "", path_);
    std::vector<uint8_t> bytes;
    uint8_t chunk[1 << 16];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0)
      bytes.insert(bytes.end(), chunk, chunk + got);
    const int failed = std::ferror(f) ? errno : 0;
    std::fclose(f);
    if (failed != 0) throw call_error(failure_kind::os, failed, "", path_);
    file_ = std::move(bytes);
    loaded_ = true;
  }
  const uint8_t* data() const {
    return held_ ? static_cast<const uint8_t*>(view_.buf) : file_.data();
  }
  size_t size() const { return held_ ? static_cast<size_t>(view_.len) : file_.size(); }

 private:
  Py_buffer view_{};
  bool held_ = false;
  std::string path_;
  std::vector<uint8_t> file_;
  bool loaded_ = false;
};

// ---- Pixel buffers as arrays --------------------------------------------

// Pixels either from the library (tessera_free) or from the binding (free).
struct pixel_buffer {
  uint8_t* data = nullptr;
  bool from_library = false;
  pixel_buffer() = default;
  pixel_buffer(const pixel_buffer&) = delete;
  pixel_buffer& operator=(const pixel_buffer&) = delete;
  pixel_buffer(pixel_buffer&& o) noexcept : data(o.data), from_library(o.from_library) {
    o.data = nullptr;
  }
  pixel_buffer& operator=(pixel_buffer&& o) noexcept {
    std::swap(data, o.data);
    std::swap(from_library, o.from_library);
    return *this;
  }
  ~pixel_buffer() { release(data, from_library); }
  static void release(uint8_t* p, bool library) {
    if (library)
      tessera_free(p);
    else
      std::free(p);
  }
};

// ---- Full-API objects ---------------------------------------------------

// The handler of the binding's full-API objects: fatal errors throw
// call_error through the library (which allows it and owns nothing in the
// frames it crosses), warnings are counted, nothing is printed.
struct binding_errors {
  jpeg_error_handler base;
  int first_warning = 0;
  std::string first_warning_text;
  int frame_marker = -1;  // the SOFn marker the header named, -1 before one
};

[[noreturn]] void throw_fatal(jpeg_object_header* obj) {
  char text[JPEG_MESSAGE_LENGTH];
  obj->error_handler->compose_message(obj, text);
  const int code = obj->error_handler->message_code;
  if (code == tessera::kLibraryMemoryLimit)
    throw call_error(failure_kind::limit, TESSERA_ERROR_LIMIT, text);
  throw call_error(failure_kind::library, code != 0 ? code : TESSERA_ERROR_INVALID_ARGUMENT, text);
}

void count_warning(jpeg_object_header* obj, int32_t level) {
  auto* errors = reinterpret_cast<binding_errors*>(obj->error_handler);
  // The frame header's trace names its SOFn marker, which tells baseline
  // from extended sequential.
  if (errors->base.message_code == tessera::kLibraryTraceFrame)
    errors->frame_marker = errors->base.message_params.i[0];
  if (level >= 0) return;
  if (errors->base.warning_count == 0) {
    char text[JPEG_MESSAGE_LENGTH];
    errors->base.compose_message(obj, text);
    errors->first_warning = errors->base.message_code;
    errors->first_warning_text = text;
  }
  errors->base.warning_count++;
}

void print_nothing(jpeg_object_header*) {}

jpeg_error_handler* install_binding_errors(binding_errors* errors) {
  jpeg_std_error(&errors->base);
  errors->base.on_fatal = throw_fatal;
  errors->base.on_message = count_warning;
  errors->base.write_message = print_nothing;
  return &errors->base;
}

// Datastreams with more scans than real encoders write are refused while
// their input is absorbed, as the one-call functions do.
void watch_scans(jpeg_object_header* h) {
  auto* obj = reinterpret_cast<jpeg_decompressor*>(h);
  if (obj->input_scan > TESSERA_DEFAULT_MAX_SCANS)
    throw call_error(failure_kind::limit, TESSERA_ERROR_LIMIT,
                     "Image exceeds the scan limit: more than " +
                         std::to_string(TESSERA_DEFAULT_MAX_SCANS) + " scans");
}

class decompressor {
 public:
  decompressor() {
    obj_.error_handler = install_binding_errors(&errors_);
    jpeg_create_decompress(&obj_);
    obj_.allocator->memory_limit = TESSERA_DEFAULT_MAX_MEMORY;
    progress_.on_progress = watch_scans;
    obj_.progress = &progress_;
  }
  ~decompressor() { jpeg_destroy_decompress(&obj_); }
  decompressor(const decompressor&) = delete;
  decompressor& operator=(const decompressor&) = delete;
  jpeg_decompressor* get() { return &obj_; }
  int frame_marker() const { return errors_.frame_marker; }

 private:
  binding_errors errors_;
  jpeg_progress_hook progress_{};
  jpeg_decompressor obj_{};
};

class compressor {
 public:
  compressor() {
    obj_.error_handler = install_binding_errors(&errors_);
    jpeg_create_compress(&obj_);
    obj_.allocator->memory_limit = TESSERA_DEFAULT_MAX_MEMORY;
  }
  ~compressor() {
    jpeg_destroy_compress(&obj_);
    tessera_free(buffer_);
  }
  compressor(const compressor&) = delete;
  compressor& operator=(const compressor&) = delete;
  jpeg_compressor* get() { return &obj_; }
  void use_memory_sink() { tessera_memory_sink(&obj_, &buffer_, &size_); }
  std::string take_bytes() const {
    return std::string(reinterpret_cast<const char*>(buffer_), size_);
  }

 private:
  binding_errors errors_;
  jpeg_compressor obj_{};
  uint8_t* buffer_ = nullptr;
  size_t size_ = 0;
};

void check_pixel_limit(const jpeg_decompressor* obj, uint64_t max_pixels) {
  if (uint64_t{obj->image_width} * obj->image_height > max_pixels)
    throw call_error(failure_kind::limit, TESSERA_ERROR_LIMIT,
                     "Image exceeds the pixel limit: " + std::to_string(obj->image_width) + " x " +
                         std::to_string(obj->image_height));
}

// ---- Headers --------------------------------------------------------------

constexpr uint8_t kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};

struct header_facts {
  uint32_t width = 0, height = 0;
  int components = 0;
  int color_space = 0;
  bool progressive = false;
  bool arithmetic = false;
  int frame_marker = -1;  // SOFn, -1 if the library did not say
  int precision = 0;
  int predictor = 0;        // lossless: the first scan's predictor; 0 = DCT
  int point_transform = 0;  // lossless: the first scan's point transform
  int orientation = 0;      // 0: no Exif orientation
  std::vector<uint8_t> icc_profile;
  std::vector<uint8_t> exif;  // the first Exif APP1 payload, "Exif\0\0" included
};

header_facts read_header_facts(const uint8_t* data, size_t size) {
  decompressor d;
  jpeg_decompressor* obj = d.get();
  tessera_memory_source(obj, data, size);
  tessera_keep_icc_profile(obj);
  tessera_keep_exif(obj);
  jpeg_read_header(obj, 1);
  header_facts facts;
  facts.width = obj->image_width;
  facts.height = obj->image_height;
  facts.components = obj->component_count;
  facts.color_space = obj->file_color_space;
  facts.progressive = obj->progressive != 0;
  facts.arithmetic = obj->use_arithmetic != 0;
  facts.frame_marker = d.frame_marker();
  facts.precision = obj->precision;
  if (obj->lossless) {
    facts.predictor = obj->Ss;
    facts.point_transform = obj->Al;
  }
  facts.orientation = tessera_exif_orientation(obj);
  uint8_t* profile = nullptr;
  size_t profile_size = 0;
  if (tessera_read_icc_profile(obj, &profile, &profile_size)) {
    facts.icc_profile.assign(profile, profile + profile_size);
    tessera_free(profile);
  }
  for (const jpeg_marker_record* m = obj->saved_markers; m != nullptr; m = m->next) {
    if (m->marker == 0xE1 && m->length_kept >= sizeof kExifHeader &&
        std::memcmp(m->data, kExifHeader, sizeof kExifHeader) == 0) {
      facts.exif.assign(m->data, m->data + m->length_kept);
      break;
    }
  }
  return facts;
}

// ---- Decoding -----------------------------------------------------------

// Sample depth of decoded arrays: uint16 for images above 8 bits (auto),
// or always one of the two.
enum class sample_depth { automatic = 0, narrow = 8, wide = 16 };

struct decode_settings {
  int format = TESSERA_RGB;
  sample_depth depth = sample_depth::automatic;
  int scale = 1;
  int threads = 0;
  uint64_t max_pixels = 0;
  size_t max_memory = 0;
  bool auto_orient = false;
};

// The one place the threads= argument reaches the library: the one-call
// options' thread count (the setting of tessera_set_threads).
void apply_decode_threads(tessera_decode_options* options, int threads) {
  options->threads = threads;
}

struct decoded_image {
  pixel_buffer pixels;
  uint32_t width = 0, height = 0;
  int channels = 0;
  bool wide = false;  // uint16 samples
  int warnings = 0;
  int first_warning = 0;
  std::string first_warning_text;
  std::vector<uint8_t> icc_profile;
};

int channels_of(int format) { return format == TESSERA_GRAY ? 1 : format == TESSERA_RGB ? 3 : 4; }

// The one-call format the pixels come in: the 16-bit twin of gray or RGB
// when the depth asks for it, or (automatic) when the header says the
// samples have more than 8 bits. A header the library cannot read decodes
// in the 8-bit format, whose call then reports what is wrong.
int one_call_format(const uint8_t* data, size_t size, const decode_settings& s) {
  bool wide = s.depth == sample_depth::wide;
  if (s.depth == sample_depth::automatic) {
    tessera_decode_report header{};
    wide = tessera_info_ex(data, size, &header, nullptr, 0) == 0 && header.precision > 8;
  }
  if (!wide) return s.format;
  if (s.format == TESSERA_GRAY) return TESSERA_GRAY16;
  if (s.format == TESSERA_RGB) return TESSERA_RGB16;
  throw call_error(failure_kind::value, 0,
                   "samples above 8 bits come only as GRAY or RGB (uint16); "
                   "ask for depth=8 to get RGBA or BGRA");
}

// Decodes with the one-call API (no GIL needed), then turns the pixels
// upright when asked, the way the tool's decompress --auto-orient does.
decoded_image decode_bytes(const uint8_t* data, size_t size, const decode_settings& s) {
  tessera_decode_options options = TESSERA_DECODE_OPTIONS_INIT;
  options.format = one_call_format(data, size, s);
  options.scale_denominator = s.scale;
  options.max_memory = s.max_memory;
  options.max_pixels = s.max_pixels;
  apply_decode_threads(&options, s.threads);
  decoded_image image;
  tessera_decode_report report{};
  char message[JPEG_MESSAGE_LENGTH];
  uint8_t* pixels = nullptr;
  options.report = &report;
  const int code = tessera_decode(data, size, &options, &pixels, &image.width, &image.height,
                                  message, sizeof message);
  if (code != 0) throw library_failure(code, message);
  image.pixels.data = pixels;
  image.pixels.from_library = true;
  image.channels = channels_of(s.format);
  image.wide = options.format == TESSERA_GRAY16 || options.format == TESSERA_RGB16;
  image.warnings = report.warnings;
  image.first_warning = report.first_warning;
  image.first_warning_text = report.first_warning_text;
  if (report.icc_profile != nullptr) {
    image.icc_profile.assign(report.icc_profile, report.icc_profile + report.icc_profile_size);
    tessera_free(report.icc_profile);
  }
  if (s.auto_orient) {
    const transform_kind upright =
        tessera_orientation_transform(read_header_facts(data, size).orientation);
    if (upright != TRANSFORM_NONE) {
      const size_t pixel_bytes = static_cast<size_t>(image.channels) * (image.wide ? 2 : 1);
      const size_t bytes = size_t{image.width} * image.height * pixel_bytes;
      pixel_buffer turned;
      turned.data = static_cast<uint8_t*>(std::malloc(bytes != 0 ? bytes : 1));
      if (turned.data == nullptr) throw std::bad_alloc();
      tessera_tool::transform_pixels(upright, image.pixels.data, image.width, image.height,
                                     pixel_bytes, turned.data);
      image.pixels = std::move(turned);
      if (tessera_tool::transform_swaps_axes(upright)) std::swap(image.width, image.height);
    }
  }
  return image;
}

// The array owns the pixels; no copy is made.
py::array to_array(decoded_image& image) {
  uint8_t* data = image.pixels.data;
  const bool library = image.pixels.from_library;
  image.pixels.data = nullptr;
  py::capsule owner(
      data, library ? [](void* p) { pixel_buffer::release(static_cast<uint8_t*>(p), true); }
                    : [](void* p) { pixel_buffer::release(static_cast<uint8_t*>(p), false); });
  const auto c = static_cast<py::ssize_t>(image.channels);
  const auto w = static_cast<py::ssize_t>(image.width);
  const auto h = static_cast<py::ssize_t>(image.height);
  if (image.wide) {
    constexpr py::ssize_t n = sizeof(uint16_t);
    return py::array_t<uint16_t>({h, w, c}, {w * c * n, c * n, n},
                                 reinterpret_cast<uint16_t*>(data), owner);
  }
  return py::array_t<uint8_t>({h, w, c}, {w * c, c, py::ssize_t{1}}, data, owner);
}

py::tuple decode_result(decoded_image& image, bool with_profile) {
  py::object profile = py::none();
  if (with_profile && !image.icc_profile.empty())
    profile = py::bytes(reinterpret_cast<const char*>(image.icc_profile.data()),
                        image.icc_profile.size());
  return py::make_tuple(to_array(image), image.warnings, image.first_warning,
                        image.first_warning_text, profile);
}

decode_settings make_settings(int format, int depth, int scale, int threads, uint64_t max_pixels,
                              size_t max_memory, bool auto_orient) {
  return decode_settings{
      format,     static_cast<sample_depth>(depth), scale, threads, max_pixels, max_memory,
      auto_orient};
}

// (array, warnings, first warning code, its text, ICC profile or None)
py::tuple decode(py::handle source, int format, int depth, int scale, int threads,
                 uint64_t max_pixels, size_t max_memory, bool auto_orient, bool with_profile) {
  input_bytes input(source);
  const decode_settings s =
      make_settings(format, depth, scale, threads, max_pixels, max_memory, auto_orient);
  decoded_image image;
  {
    py::gil_scoped_release unlocked;
    input.load();
    image = decode_bytes(input.data(), input.size(), s);
  }
  return decode_result(image, with_profile);
}

// Decodes every source on a pool of native threads (0: one per core), in
// order; raises the failure of the first source that failed.
py::list decode_many(py::sequence sources, int pool_threads, int format, int depth, int scale,
                     int threads, uint64_t max_pixels, size_t max_memory, bool auto_orient) {
  std::vector<std::unique_ptr<input_bytes>> inputs;
  inputs.reserve(sources.size());
  for (py::handle source : sources) inputs.push_back(std::make_unique<input_bytes>(source));
  const decode_settings s =
      make_settings(format, depth, scale, threads, max_pixels, max_memory, auto_orient);
  const size_t n = inputs.size();
  std::vector<decoded_image> images(n);
  std::vector<std::unique_ptr<call_error>> failures(n);
  {
    py::gil_scoped_release unlocked;
    size_t workers = pool_threads > 0 ? static_cast<size_t>(pool_threads)
                                      : std::max(1u, std::thread::hardware_concurrency());
    workers = std::min(workers, n);
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i = next++; i < n; i = next++) {
        try {
          inputs[i]->load();
          images[i] = decode_bytes(inputs[i]->data(), inputs[i]->size(), s);
        } catch (const call_error& e) {
          failures[i] = std::make_unique<call_error>(e);
        } catch (const std::bad_alloc&) {
          failures[i] = std::make_unique<call_error>(failure_kind::library, 0, "Out of memory");
        }
      }
    };
    std::vector<std::thread> pool;
    for (size_t t = 1; t < workers; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
  }
  for (size_t i = 0; i < n; ++i)
    if (failures[i]) throw *failures[i];
  py::list out;
  for (decoded_image& image : images) out.append(decode_result(image, false));
  return out;
}

py::dict info(py::handle source) {
  input_bytes input(source);
  header_facts facts;
  {
    py::gil_scoped_release unlocked;
    input.load();
    facts = read_header_facts(input.data(), input.size());
  }
  py::dict d;
  d["width"] = facts.width;
  d["height"] = facts.height;
  d["components"] = facts.components;
  d["color_space"] = facts.color_space;
  d["progressive"] = facts.progressive;
  d["arithmetic"] = facts.arithmetic;
  d["frame_marker"] = facts.frame_marker;
  d["precision"] = facts.precision;
  d["predictor"] = facts.predictor;
  d["point_transform"] = facts.point_transform;
  d["orientation"] = facts.orientation;
  d["icc_profile"] =
      py::bytes(reinterpret_cast<const char*>(facts.icc_profile.data()), facts.icc_profile.size());
  d["exif"] = py::bytes(reinterpret_cast<const char*>(facts.exif.data()), facts.exif.size());
  return d;
}

// ---- Encoding -------------------------------------------------------------

// Rows of `height` x `width` pixels of `format`, `stride` bytes apart (the
// caller has checked the layout and keeps the array alive).
py::bytes encode(py::buffer pixels, uint32_t width, uint32_t height, size_t stride, int format,
                 int quality, int subsampling, bool progressive, bool optimize, py::object icc,
                 int effort, int tune, int lossless, int point_transform, int precision,
                 bool arithmetic) {
  py::buffer_info view = pixels.request();
  // The layout the Python side worked out must be the buffer's own, or the
  // library would read outside it.
  const bool wide = format == TESSERA_GRAY16 || format == TESSERA_RGB16;
  const int channels = format == TESSERA_GRAY || format == TESSERA_GRAY16 ? 1
                       : format == TESSERA_RGB || format == TESSERA_RGB16 ? 3
                                                                          : 4;
  const py::ssize_t item = wide ? 2 : 1;
  const bool consistent =
      view.itemsize == item && view.ndim == 3 &&
      view.shape[0] == static_cast<py::ssize_t>(height) &&
      view.shape[1] == static_cast<py::ssize_t>(width) && view.shape[2] == channels &&
      view.strides[0] == static_cast<py::ssize_t>(stride) && view.strides[1] == channels * item &&
      (view.strides[2] == item || channels == 1);
  if (!consistent) throw py::value_error("pixels do not have the layout given for them");
  std::string profile;
  if (!icc.is_none()) profile = icc.cast<std::string>();
  tessera_encode_options options = TESSERA_ENCODE_OPTIONS_INIT;
  options.quality = quality;
  options.subsampling = subsampling;
  options.progressive = progressive ? 1 : 0;
  options.optimize = optimize ? 1 : 0;
  options.effort = effort;
  options.tune = tune;
  options.lossless = lossless;
  options.point_transform = point_transform;
  options.precision = precision;
  options.arithmetic = arithmetic ? 1 : 0;
  uint8_t* jpeg = nullptr;
  size_t jpeg_size = 0;
  char message[JPEG_MESSAGE_LENGTH];
  int code = 0;
  {
    py::gil_scoped_release unlocked;
    code = tessera_encode_ex(static_cast<const uint8_t*>(view.ptr), width, height, stride, format,
                             &options, reinterpret_cast<const uint8_t*>(profile.data()),
                             profile.size(), &jpeg, &jpeg_size, message, sizeof message);
  }
  if (code != 0) throw library_failure(code, message);
  py::bytes out(reinterpret_cast<const char*>(jpeg), jpeg_size);
  tessera_free(jpeg);
  return out;
}

// ---- Lossless transforms --------------------------------------------------

// The tool's transform, from memory to memory: the coefficients are moved,
// never decoded.
std::string transform_bytes(const uint8_t* data, size_t size, transform_kind operation, bool trim,
                            bool grayscale, marker_copy_option copy, bool keep_icc, bool keep_exif,
                            bool auto_orient) {
  decompressor d;
  compressor c;
  jpeg_decompressor* src = d.get();
  jpeg_compressor* dst = c.get();
  tessera_memory_source(src, data, size);
  jcopy_markers_setup(src, copy);
  if (keep_icc) tessera_keep_icc_profile(src);
  tessera_keep_exif(src);
  jpeg_read_header(src, 1);
  if (auto_orient)
    operation = tessera_compose_transforms(
        tessera_orientation_transform(tessera_exif_orientation(src)), operation);
  check_pixel_limit(src, TESSERA_DEFAULT_MAX_PIXELS);
  const bool reducible = (src->file_color_space == CS_YCC && src->component_count == 3) ||
                         (src->file_color_space == CS_GRAY && src->component_count == 1);
  if (grayscale && !reducible)
    throw call_error(failure_kind::value, 0,
                     "grayscale needs a YCbCr or grayscale image, not " +
                         std::to_string(src->component_count) + " components");
  jpeg_transform_options options{};
  options.operation = operation;
  options.trim_edges = trim || auto_orient ? 1 : 0;
  options.to_grayscale = grayscale ? 1 : 0;
  jtransform_request_workspace(src, &options);
  virt_block_array* src_arrays = jpeg_read_coefficients(src);
  jpeg_copy_critical_parameters(src, dst);
  virt_block_array* dst_arrays = jtransform_adjust_parameters(src, dst, src_arrays, &options);
  c.use_memory_sink();
  jpeg_write_coefficients(dst, dst_arrays);
  // As the tool does: the copied Exif describes the new picture.
  if (copy != MARKERS_ALL) tessera_tool::forget_uncopied_markers(src, keep_exif);
  if (copy == MARKERS_ALL || keep_exif)
    tessera_update_exif(src, dst, operation, auto_orient ? 1 : 0);
  jcopy_markers_execute(src, dst, copy);
  jtransform_execute_transformation(src, dst, src_arrays, &options);
  jpeg_finish_compress(dst);
  jpeg_finish_decompress(src);
  return c.take_bytes();
}

py::bytes transform(py::handle source, int operation, bool trim, bool grayscale, int copy,
                    bool keep_icc, bool keep_exif, bool auto_orient) {
  input_bytes input(source);
  std::string out;
  {
    py::gil_scoped_release unlocked;
    input.load();
    out = transform_bytes(input.data(), input.size(), static_cast<transform_kind>(operation), trim,
                          grayscale, static_cast<marker_copy_option>(copy), keep_icc, keep_exif,
                          auto_orient);
  }
  return py::bytes(out);
}

// ---- Image files ----------------------------------------------------------

// A memory FILE for the tool's image writers.
class memory_file {
 public:
  memory_file() : file_(open_memstream(&data_, &size_)) {
    if (file_ == nullptr) throw std::bad_alloc();
  }
  ~memory_file() {
    if (file_ != nullptr) std::fclose(file_);
    std::free(data_);
  }
  memory_file(const memory_file&) = delete;
  memory_file& operator=(const memory_file&) = delete;
  FILE* get() { return file_; }
  std::string take() {
    std::fclose(file_);
    file_ = nullptr;
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  FILE* file_;
};

// Gray or R,G,B rows written by the tool's own PPM/PGM or PNG writer, so
// the file is the one `tessera decompress` writes for the same pixels.
std::string write_image_bytes(const uint8_t* pixels, uint32_t width, uint32_t height, int channels,
                              bool png, const std::string& icc_profile) {
  decompressor d;
  jpeg_decompressor* obj = d.get();
  // The writers read the output description of a started decompressor.
  obj->output_width = width;
  obj->output_height = height;
  obj->output_color_space = channels == 1 ? CS_GRAY : CS_RGB;
  obj->output_channels = channels == 1 ? 1 : 4;
  obj->output_color_channels = channels == 1 ? 1 : 3;
  memory_file out;
  tessera::image_writer* writer = nullptr;
#if defined(TESSERA_HAVE_PNG)
  std::unique_ptr<tessera_tool::png_output> png_writer;
#endif
  if (png) {
#if defined(TESSERA_HAVE_PNG)
    png_writer = std::make_unique<tessera_tool::png_output>(obj, out.get());
    png_writer->set_icc_profile(std::vector<uint8_t>(icc_profile.begin(), icc_profile.end()));
    writer = png_writer->writer();
#else
    throw call_error(failure_kind::value, 0, "PNG output is not supported by this build");
#endif
  } else {
    writer = tessera::create_ppm_writer(obj, out.get());
  }
  std::vector<uint8_t> bgrx;
  sample_row bgrx_row = nullptr;
  if (channels != 1) {
    bgrx.assign(size_t{width} * 4, 0);
    bgrx_row = bgrx.data();
    writer->bgrx_rows = true;
    writer->buffer = &bgrx_row;
    writer->buffer_height = 1;
  }
  writer->start_output(obj, writer);
  const size_t row_bytes = size_t{width} * static_cast<size_t>(channels);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* in = pixels + y * row_bytes;
    if (channels == 1) {
      std::memcpy(writer->buffer[0], in, row_bytes);
    } else {
      for (uint32_t x = 0; x < width; ++x, in += 3) {
        bgrx_row[4 * x] = in[2];
        bgrx_row[4 * x + 1] = in[1];
        bgrx_row[4 * x + 2] = in[0];
      }
    }
    writer->put_pixel_rows(obj, writer, 1);
  }
  writer->finish_output(obj, writer);
  return out.take();
}

py::bytes write_image(py::array_t<uint8_t, py::array::c_style> pixels, bool png, py::object icc) {
  if (pixels.ndim() != 3 || (pixels.shape(2) != 1 && pixels.shape(2) != 3))
    throw py::value_error("pixels must be an (H, W, 1) or (H, W, 3) uint8 array");
  std::string profile;
  if (!icc.is_none()) profile = icc.cast<std::string>();
  const auto height = static_cast<uint32_t>(pixels.shape(0));
  const auto width = static_cast<uint32_t>(pixels.shape(1));
  const int channels = static_cast<int>(pixels.shape(2));
  std::string out;
  {
    py::gil_scoped_release unlocked;
    out = write_image_bytes(pixels.data(), width, height, channels, png, profile);
  }
  return py::bytes(out);
}

// Gray or R,G,B samples of `precision` bits written as `tessera decompress`
// writes an image above 8 bits: PGM/PPM with maxval 2^precision - 1, or a
// 16-bit PNG with an sBIT chunk (and the ICC profile).
py::bytes write_wide_image(py::array_t<uint16_t, py::array::c_style> pixels, bool png,
                           int precision, py::object icc) {
  if (pixels.ndim() != 3 || (pixels.shape(2) != 1 && pixels.shape(2) != 3))
    throw py::value_error("pixels must be an (H, W, 1) or (H, W, 3) uint16 array");
  if (precision < 2 || precision > 16) throw py::value_error("precision must be 2..16");
  tessera_tool::wide_image image;
  image.height = static_cast<uint32_t>(pixels.shape(0));
  image.width = static_cast<uint32_t>(pixels.shape(1));
  image.components = static_cast<int>(pixels.shape(2));
  image.precision = precision;
  image.samples.assign(pixels.data(), pixels.data() + pixels.size());
  if (!icc.is_none()) {
    const std::string profile = icc.cast<std::string>();
    image.icc_profile.assign(profile.begin(), profile.end());
  }
  std::string out;
  {
    py::gil_scoped_release unlocked;
    memory_file file;
    try {
      tessera_tool::write_wide_image(
          file.get(), png ? tessera_tool::wide_file_kind::png : tessera_tool::wide_file_kind::pnm,
          image, 16);
    } catch (const tessera_tool::wide_image_error& e) {
      throw call_error(failure_kind::value, 0, e.what());
    }
    out = file.take();
  }
  return py::bytes(out);
}

}  // namespace

PYBIND11_MODULE(_tessera, m) {
  m.doc() = "Native part of the tessera package; use the functions of tessera itself.";
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const call_error& e) {
      set_python_error(e);
    }
  });
  m.def("decode", &decode);
  m.def("decode_many", &decode_many);
  m.def("info", &info);
  m.def("encode", &encode);
  m.def("transform", &transform);
  m.def("write_image", &write_image);
  m.def("write_wide_image", &write_wide_image);
  m.def("library_version", [] { return std::string(tessera_version()); });
  m.attr("GRAY") = static_cast<int>(TESSERA_GRAY);
  m.attr("RGB") = static_cast<int>(TESSERA_RGB);
  m.attr("RGBA") = static_cast<int>(TESSERA_RGBA);
  m.attr("BGRA") = static_cast<int>(TESSERA_BGRA);
  m.attr("GRAY16") = static_cast<int>(TESSERA_GRAY16);
  m.attr("RGB16") = static_cast<int>(TESSERA_RGB16);
  m.attr("DEFAULT_MAX_PIXELS") = py::int_(static_cast<uint64_t>(TESSERA_DEFAULT_MAX_PIXELS));
  m.attr("DEFAULT_MAX_MEMORY") = py::int_(TESSERA_DEFAULT_MAX_MEMORY);
}
