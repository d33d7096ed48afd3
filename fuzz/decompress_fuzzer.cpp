// libFuzzer target: reads a header and decompresses, with the options taken
// from the last four bytes of the input (the rest is the datastream, so any
// JPEG file is a seed that decodes): the scale, color quantization (one or
// two passes, dithering, an external colormap), buffered-image mode, raw
// component planes, the inverse DCT, upsampling and smoothing, and a source
// that suspends every byte or every few bytes. Inputs and images are capped
// and the object has a memory limit, so that a tiny file cannot ask for
// gigabytes or hours; every fatal error longjmps back here and the object is
// destroyed.
//
// Seed it from the repository's files (the first directory collects new
// inputs):
//   build/fuzz/fuzz/decompress_fuzzer new_inputs/ tests/data/corpus/jpeg tests/data/crashers
// Keep every crash as tests/data/crashers/<cause>.jpg; a test decodes them.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "tessera/tessera.h"

namespace {

constexpr size_t kMaxInput = 1 << 20;
constexpr uint64_t kMaxPixels = 4u << 20;  // image area
constexpr int32_t kMaxScans = 300;
constexpr int32_t kMemoryLimit = 256 * 1000 * 1000;

struct source_record {
  jpeg_input_source base;
  const uint8_t* data;
  size_t size;
  bool served;
  // Suspending mode: every fill refuses and makes `chunk` more bytes
  // available after the position the library last wrote back.
  bool suspending;
  size_t chunk;
  size_t available;
};

const uint8_t kEoi[2] = {0xFF, 0xD9};

void src_init(jpeg_decompressor*) {}
bool in_data(const source_record* src) {
  return src->base.next_byte >= src->data && src->base.next_byte <= src->data + src->size;
}

jpeg_bool src_fill(jpeg_decompressor* obj) {
  auto* src = reinterpret_cast<source_record*>(obj->source);
  if (src->suspending && src->available < src->size && in_data(src)) {
    src->available =
        src->size - src->available > src->chunk ? src->available + src->chunk : src->size;
    src->base.bytes_left = static_cast<size_t>(src->data + src->available - src->base.next_byte);
    return 0;
  }
  if (!src->suspending && !src->served) {
    src->served = true;
    src->base.next_byte = src->data;
    src->base.bytes_left = src->size;
    if (src->size != 0) return 1;
  }
  src->base.next_byte = kEoi;  // like the standard source at end of file
  src->base.bytes_left = 2;
  return 1;
}
void src_skip(jpeg_decompressor* obj, int32_t count) {
  auto* src = reinterpret_cast<source_record*>(obj->source);
  size_t n = count > 0 ? static_cast<size_t>(count) : 0;
  if (src->suspending && in_data(src)) {
    size_t pos = static_cast<size_t>(src->base.next_byte - src->data);
    pos = src->size - pos > n ? pos + n : src->size;
    if (pos > src->available) src->available = pos;
    src->base.next_byte = src->data + pos;
    src->base.bytes_left = src->available - pos;
    return;
  }
  while (n > src->base.bytes_left) {
    n -= src->base.bytes_left;
    src->base.bytes_left = 0;
    src_fill(obj);
  }
  src->base.next_byte += n;
  src->base.bytes_left -= n;
}
void src_term(jpeg_decompressor*) {}

// Too many scans would make the preload of a multi-scan file run for long.
void check_scans(jpeg_object_header* obj) {
  auto* d = reinterpret_cast<jpeg_decompressor*>(obj);
  if (d->input_scan > kMaxScans) tessera_fuzz::jump_out(obj);
}

// A caller's colormap for the buffered-mode jpeg_new_colormap path.
uint8_t kMapChannel0[4] = {0, 80, 170, 255};
uint8_t kMapChannel1[4] = {128, 60, 200, 128};
uint8_t kMapChannel2[4] = {128, 190, 40, 128};
sample_row kExternalMap[3] = {kMapChannel0, kMapChannel1, kMapChannel2};

// Color quantization from the bits of `quant` (bit 0 off: none).
void set_quantization(jpeg_decompressor& d, uint8_t quant) {
  if ((quant & 1) == 0) return;
  static const int32_t kColors[8] = {256, 8, 27, 100, 2, 255, 16, 64};
  d.quantize = 1;
  d.dither_mode = static_cast<dither_mode>((quant >> 1) % 3);
  d.prefer_two_pass = (quant & 8) != 0;
  d.desired_colors = kColors[(quant >> 4) & 7];
  // Three-channel output is what the two-pass quantizer serves.
  if (d.component_count == 3 && (quant & 128) != 0) d.output_color_space = CS_YCC;
  d.allow_one_pass_quant = 1;
  d.allow_two_pass_quant = d.prefer_two_pass;
  d.allow_external_colormap = (quant & 64) != 0;
}

// The options bytes.
struct decode_options {
  uint8_t flags;  // markers, fancy upsampling, DCT, smoothing, buffered, suspending
  uint8_t quant;  // color quantization (bit 0 on)
  uint8_t scale;  // bits 0-1: 1/1, 1/2, 1/4, 1/8; bit 2: raw planes
};

// Reads the whole image as raw component planes, one MCU row per call.
template <class Suspended>
void read_raw(jpeg_decompressor& d, const Suspended& suspended) {
  static thread_local std::vector<uint8_t> storage[MAX_COMPONENTS];
  static thread_local std::vector<sample_row> pointers[MAX_COMPONENTS];
  sample_rows planes[MAX_COMPONENTS];
  const uint32_t rows = static_cast<uint32_t>(d.max_v_factor * d.min_scaled_block);
  for (int32_t c = 0; c < d.component_count && c < MAX_COMPONENTS; c++) {
    const jpeg_component& comp = d.components[c];
    const size_t width = (size_t{comp.width_blocks} + static_cast<size_t>(comp.h_factor)) *
                         static_cast<size_t>(comp.scaled_block);
    const size_t plane_rows =
        static_cast<size_t>(comp.v_factor) * static_cast<size_t>(comp.scaled_block);
    storage[c].assign(width * plane_rows, 0);
    pointers[c].resize(plane_rows);
    for (size_t r = 0; r < plane_rows; r++) pointers[c][r] = storage[c].data() + r * width;
    planes[c] = pointers[c].data();
  }
  while (d.output_row < d.output_height)
    if (jpeg_read_raw_data(&d, planes, rows) == 0) suspended();
}

// A lossless or 12-bit frame through the 16-bit calls: raw planes, or rows
// (in buffered mode once per scan).
template <class Suspended>
void read_lossless(jpeg_decompressor& d, bool raw, const Suspended& suspended) {
  static thread_local std::vector<uint16_t> storage[MAX_COMPONENTS];
  static thread_local std::vector<uint16_t*> pointers[MAX_COMPONENTS];
  if (raw) {
    // Lossless: v_factor rows of sampled_width per call; DCT: an iMCU row of
    // whole blocks.
    const bool dct = !d.lossless;
    uint16_t** planes[MAX_COMPONENTS];
    for (int32_t c = 0; c < d.component_count && c < MAX_COMPONENTS; c++) {
      const jpeg_component& comp = d.components[c];
      const size_t block = dct ? static_cast<size_t>(comp.scaled_block) : 1;
      const size_t rows = static_cast<size_t>(comp.v_factor) * block;
      const size_t width =
          dct ? (size_t{comp.width_blocks} + static_cast<size_t>(comp.h_factor)) * block
              : size_t{comp.sampled_width};
      storage[c].assign(width * rows, 0);
      pointers[c].resize(rows);
      for (size_t r = 0; r < rows; r++) pointers[c][r] = storage[c].data() + r * width;
      planes[c] = pointers[c].data();
    }
    const auto rows = static_cast<uint32_t>(d.max_v_factor * (dct ? d.min_scaled_block : 1));
    while (d.output_row < d.output_height)
      if (tessera_read_raw_data16(&d, planes, rows) == 0) suspended();
    return;
  }
  storage[0].assign(size_t{d.output_width} * static_cast<size_t>(d.output_channels), 0);
  uint16_t* rows[1] = {storage[0].data()};
  auto read_all = [&] {
    while (d.output_row < d.output_height)
      if (tessera_read_scanlines16(&d, rows, 1) == 0) suspended();
  };
  if (!d.buffered_mode) {
    read_all();
    return;
  }
  while (!jpeg_input_complete(&d)) {
    while (!jpeg_start_output(&d, d.input_scan)) suspended();
    read_all();
    while (!jpeg_finish_output(&d)) suspended();
  }
}

void decode_once(const uint8_t* data, size_t size, const decode_options& options) {
  const uint8_t flags = options.flags;
  const uint8_t quant = options.quant;
  static const uint32_t kDenominators[4] = {1, 2, 4, 8};
  const uint32_t denominator = kDenominators[options.scale & 3];
  const bool raw = (options.scale & 4) != 0;
  tessera_fuzz::fuzz_errors errors;
  tessera_fuzz::init_errors(errors);
  // Everything the longjmp skips over lives outside the jump's frame.
  static thread_local jpeg_decompressor d;
  static thread_local source_record src;
  static thread_local jpeg_progress_hook progress;
  static thread_local std::vector<uint8_t> row;
  std::memset(static_cast<void*>(&d), 0, sizeof d);
  d.error_handler = &errors.base;
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&d);
    return;
  }
  jpeg_create_decompress(&d);
  reinterpret_cast<jpeg_object_header*>(&d)->allocator->memory_limit = kMemoryLimit;
  src = {};
  src.base.init = src_init;
  src.base.fill_buffer = src_fill;
  src.base.skip_bytes = src_skip;
  src.base.resync = jpeg_resync_to_restart;
  src.base.term = src_term;
  src.data = data;
  src.size = size;
  src.suspending = (flags & 64) != 0;
  src.chunk = (flags & 128) != 0 ? 1 : 29;
  src.base.next_byte = data;
  d.source = &src.base;
  // A call may report suspension once per refusal of the source; beyond
  // that it no longer makes progress, which is a hang.
  long suspended_calls = 0;
  const long max_suspended = static_cast<long>(size) + 1000;
  auto suspended = [&] {
    if (++suspended_calls > max_suspended) __builtin_trap();
  };
  progress = {};
  progress.on_progress = check_scans;
  d.progress = &progress;
  if ((flags & 1) != 0) jpeg_save_markers(&d, 0xFE, 0xFFFF);

  int32_t header;
  while ((header = jpeg_read_header(&d, 1)) == HEADER_SUSPENDED) suspended();
  if (header != HEADER_IMAGE_FOUND) {
    jpeg_destroy_decompress(&d);
    return;
  }
  if (static_cast<uint64_t>(d.image_width) * d.image_height > kMaxPixels) {
    jpeg_destroy_decompress(&d);
    return;
  }
  if (d.component_count == 3) d.output_color_space = CS_RGB;
  d.scale_denominator = denominator;
  d.fancy_upsampling = (flags & 2) == 0;
  d.dct_method = static_cast<dct_method>((flags >> 2) % 3);
  d.block_smoothing = (flags & 16) == 0;
  d.buffered_mode = (flags & 32) != 0;
  if (raw) {
    d.raw_output = 1;
    d.buffered_mode = 0;
  } else {
    set_quantization(d, quant);
  }
  if (d.lossless || d.precision > 8) {
    d.quantize = 0;  // no colormaps for samples above 8 bits
    // Lossless samples are delivered as coded; 12-bit ones converted.
    if (d.lossless) d.output_color_space = d.file_color_space;
    while (!jpeg_start_decompress(&d)) suspended();
    read_lossless(d, raw, suspended);
    while (!jpeg_finish_decompress(&d)) suspended();
    jpeg_destroy_decompress(&d);
    return;
  }
  while (!jpeg_start_decompress(&d)) suspended();
  if (raw) {
    read_raw(d, suspended);
    while (!jpeg_finish_decompress(&d)) suspended();
    jpeg_destroy_decompress(&d);
    return;
  }
  row.resize(static_cast<size_t>(d.output_width) * d.output_channels);
  sample_row rows[1] = {row.data()};
  if (d.buffered_mode) {
    while (!jpeg_input_complete(&d)) {
      while (!jpeg_start_output(&d, d.input_scan)) suspended();
      while (d.output_row < d.output_height)
        if (jpeg_read_scanlines(&d, rows, 1) == 0) suspended();
      while (!jpeg_finish_output(&d)) suspended();
      if (d.quantize && d.allow_external_colormap && d.output_color_channels == 3 &&
          d.colormap != kExternalMap) {
        d.colormap = kExternalMap;
        d.colormap_size = 4;
        jpeg_new_colormap(&d);
      }
    }
  } else {
    while (d.output_row < d.output_height)
      if (jpeg_read_scanlines(&d, rows, 1) == 0) suspended();
  }
  while (!jpeg_finish_decompress(&d)) suspended();
  jpeg_destroy_decompress(&d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kOptionBytes = 4;
  if (size < kOptionBytes || size > kMaxInput) return 0;
  // The options come last, so that a JPEG file is a seed as it stands: its
  // last bytes (usually the end-of-image marker) become options and the
  // source then supplies the marker itself.
  const uint8_t* tail = data + size - kOptionBytes;
  decode_options options{tail[0], tail[1], tail[2]};
  decode_once(data, size - kOptionBytes, options);
  // Every fourth input also goes through the other scale and source kind,
  // where the last byte asks for it.
  if ((tail[3] & 3) == 0) {
    options.scale = static_cast<uint8_t>(options.scale ^ 3);
    options.flags = static_cast<uint8_t>(options.flags ^ 64);
    decode_once(data, size - kOptionBytes, options);
  }
  return 0;
}
