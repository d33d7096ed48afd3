// libFuzzer target: transcodes a datastream through the coefficient calls,
// with a lossless transform, trimming, grayscale reduction, a sequential or
// progressive destination (arithmetic or Huffman coded) and marker copying
// chosen by the last byte of the input (the rest is the datastream, so that any JPEG file is a seed
// that transcodes), and transcodes a sequential result again. Images are capped so that a tiny file
// cannot ask for gigabytes; every fatal error longjmps back here and both objects are destroyed.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "tessera/tessera.h"

namespace {

constexpr size_t kMaxInput = 1 << 20;
constexpr uint64_t kMaxPixels = 4u << 20;
constexpr int32_t kMaxScans = 300;

void check_scans(jpeg_object_header* obj) {
  auto* d = reinterpret_cast<jpeg_decompressor*>(obj);
  if (d->input_scan > kMaxScans) tessera_fuzz::jump_out(obj);
}

// Transcodes `data`; returns the new datastream in `out` (empty on failure).
void transcode_once(const uint8_t* data, size_t size, uint8_t flags, std::vector<uint8_t>& out) {
  // One handler for both objects: a fatal error in either ends the transcode.
  tessera_fuzz::fuzz_errors errors;
  tessera_fuzz::init_errors(errors);
  jpeg_progress_hook progress{};
  progress.on_progress = check_scans;
  jpeg_decompressor src{};
  jpeg_compressor dst{};
  src.error_handler = &errors.base;
  dst.error_handler = &errors.base;
  jpeg_create_decompress(&src);
  jpeg_create_compress(&dst);
  reinterpret_cast<jpeg_object_header*>(&src)->allocator->memory_limit = 256 * 1000 * 1000;
  reinterpret_cast<jpeg_object_header*>(&dst)->allocator->memory_limit = 256 * 1000 * 1000;
  tessera_fuzz::whole_source source(data, size);
  src.source = &source.base;
  tessera_fuzz::vector_sink<4096> sink(out);
  dst.sink = &sink.base;

  if (setjmp(errors.jump) == 0) {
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
      // A sequential destination keeps the source's entropy coding, a
      // progressive one takes the other, so that both encoders of both
      // codings are reached.
      dst.use_arithmetic = src.use_arithmetic;
      if ((flags & 32) != 0) {
        jpeg_simple_progression(&dst);
        dst.use_arithmetic = !src.use_arithmetic;
      }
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
  const uint8_t flags = data[size - 1];
  transcode_once(data, size - 1, flags, first);
  // A sequential result must transcode again (without a transform this
  // time). A progressive one need not: its point transforms carry DC
  // differences and AC values that sequential coding has no class for, and
  // a corrupt source can produce such values.
  if (!first.empty() && (flags & 32) == 0) {
    transcode_once(first.data(), first.size(), 0, second);
    if (second.empty()) __builtin_trap();
  }
  return 0;
}
