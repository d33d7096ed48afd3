// libFuzzer target: transcodes a datastream through the coefficient calls,
// with a lossless transform, trimming, grayscale reduction, a sequential or
// progressive destination and marker copying chosen by the first byte, and
// reads the result back as coefficients. Images are capped so that a tiny
// file cannot ask for gigabytes; every fatal error longjmps back here and
// both objects are destroyed.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tessera/tessera.h"

namespace {

constexpr size_t kMaxInput = 1 << 20;
constexpr uint64_t kMaxPixels = 4u << 20;
constexpr int32_t kMaxScans = 300;

struct guard {
  jpeg_error_handler handler;
  jmp_buf* escape;
};

void escape_on_fatal(jpeg_object_header* obj) {
  std::longjmp(*reinterpret_cast<guard*>(obj->error_handler)->escape, 1);
}
void quiet(jpeg_object_header*, int32_t) {}

struct source_record {
  jpeg_input_source base;
  const uint8_t* data;
  size_t size;
  bool served;
};
const uint8_t kEoi[2] = {0xFF, 0xD9};
void src_init(jpeg_decompressor*) {}
jpeg_bool src_fill(jpeg_decompressor* obj) {
  auto* src = reinterpret_cast<source_record*>(obj->source);
  if (!src->served && src->size != 0) {
    src->served = true;
    src->base.next_byte = src->data;
    src->base.bytes_left = src->size;
    return 1;
  }
  src->base.next_byte = kEoi;
  src->base.bytes_left = 2;
  return 1;
}
void src_skip(jpeg_decompressor* obj, int32_t count) {
  auto* src = reinterpret_cast<source_record*>(obj->source);
  size_t n = count > 0 ? static_cast<size_t>(count) : 0;
  while (n > src->base.bytes_left) {
    n -= src->base.bytes_left;
    src->base.bytes_left = 0;
    src_fill(obj);
  }
  src->base.next_byte += n;
  src->base.bytes_left -= n;
}
void src_term(jpeg_decompressor*) {}

void check_scans(jpeg_object_header* obj) {
  auto* d = reinterpret_cast<jpeg_decompressor*>(obj);
  if (d->input_scan > kMaxScans) escape_on_fatal(obj);
}

// Keeps the output in a growable buffer (read back afterwards).
struct sink_record {
  jpeg_output_sink base;
  std::vector<uint8_t>* out;
  uint8_t buffer[4096];
};
void sink_init(jpeg_compressor* obj) {
  auto* s = reinterpret_cast<sink_record*>(obj->sink);
  s->base.next_byte = s->buffer;
  s->base.space_left = sizeof s->buffer;
}
jpeg_bool sink_flush(jpeg_compressor* obj) {
  auto* s = reinterpret_cast<sink_record*>(obj->sink);
  s->out->insert(s->out->end(), s->buffer, s->buffer + sizeof s->buffer);
  s->base.next_byte = s->buffer;
  s->base.space_left = sizeof s->buffer;
  return 1;
}
void sink_term(jpeg_compressor* obj) {
  auto* s = reinterpret_cast<sink_record*>(obj->sink);
  s->out->insert(s->out->end(), s->buffer, s->base.next_byte);
}

// Transcodes `data`; returns the new datastream in `out` (empty on failure).
void transcode_once(const uint8_t* data, size_t size, uint8_t flags, std::vector<uint8_t>& out) {
  jmp_buf escape;
  guard src_guard, dst_guard;
  jpeg_std_error(&src_guard.handler);
  jpeg_std_error(&dst_guard.handler);
  src_guard.handler.on_fatal = escape_on_fatal;
  dst_guard.handler.on_fatal = escape_on_fatal;
  src_guard.handler.on_message = quiet;
  dst_guard.handler.on_message = quiet;
  src_guard.escape = &escape;
  dst_guard.escape = &escape;
  jpeg_progress_hook progress{};
  progress.on_progress = check_scans;
  jpeg_decompressor src{};
  jpeg_compressor dst{};
  src.error_handler = &src_guard.handler;
  dst.error_handler = &dst_guard.handler;
  jpeg_create_decompress(&src);
  jpeg_create_compress(&dst);
  source_record source{};
  source.base.init = src_init;
  source.base.fill_buffer = src_fill;
  source.base.skip_bytes = src_skip;
  source.base.resync = jpeg_resync_to_restart;
  source.base.term = src_term;
  source.data = data;
  source.size = size;
  src.source = &source.base;
  sink_record sink{};
  sink.base.init = sink_init;
  sink.base.flush_buffer = sink_flush;
  sink.base.term = sink_term;
  sink.out = &out;
  dst.sink = &sink.base;

  if (setjmp(escape) == 0) {
    const int32_t markers = (flags >> 6) & 3;
    jcopy_markers_setup(&src, markers);
    if (jpeg_read_header(&src, 1) == HEADER_IMAGE_FOUND &&
        uint64_t{src.image_width} * src.image_height <= kMaxPixels) {
      src.progress = &progress;
      jpeg_transform_options options{};
      options.operation = static_cast<transform_kind>(flags & 7);
      options.trim_edges = (flags & 8) != 0;
      options.to_grayscale = (flags & 16) != 0;
      jtransform_request_workspace(&src, &options);
      virt_block_array* src_arrays = jpeg_read_coefficients(&src);
      jpeg_copy_critical_parameters(&src, &dst);
      virt_block_array* dst_arrays = jtransform_adjust_parameters(&src, &dst, src_arrays, &options);
      if ((flags & 32) != 0) jpeg_simple_progression(&dst);
      jpeg_write_coefficients(&dst, dst_arrays);
      jcopy_markers_execute(&src, &dst, markers);
      jtransform_execute_transformation(&src, &dst, src_arrays, &options);
      jpeg_finish_compress(&dst);
      jpeg_finish_decompress(&src);
    }
  } else {
    out.clear();
  }
  jpeg_destroy_compress(&dst);
  jpeg_destroy_decompress(&src);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  std::vector<uint8_t> first, second;
  transcode_once(data + 1, size - 1, data[0], first);
  // A sequential result must transcode again (without a transform this
  // time). A progressive one need not: its point transforms carry DC
  // differences and AC values that sequential coding has no class for, and
  // a corrupt source can produce such values.
  if (!first.empty() && (data[0] & 32) == 0) {
    transcode_once(first.data(), first.size(), 0, second);
    if (second.empty()) __builtin_trap();
  }
  return 0;
}
