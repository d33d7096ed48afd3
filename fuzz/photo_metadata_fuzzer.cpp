// libFuzzer target: what photos carry. The input becomes the Exif block
// (an APP1 segment) and up to three ICC chunks (APP2 segments with the
// sequence numbers and counts it gives) in front of a small image; the
// target reads the orientation and the profile, then transforms the image
// losslessly with every marker copied and the Exif rewritten, and reads the
// result back. Every fatal error longjmps back here; the objects are
// destroyed and any profile buffer freed.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "tessera/tessera.h"

namespace {

// A 16 x 16 grayscale image in whole blocks, made once with our encoder
// (everything after its SOI marker).
const std::vector<uint8_t>& base_image() {
  static const std::vector<uint8_t> image = [] {
    std::vector<uint8_t> out;
    tessera_fuzz::fuzz_errors errors;
    tessera_fuzz::init_errors(errors);
    jpeg_compressor c{};
    c.error_handler = &errors.base;
    jpeg_create_compress(&c);
    tessera_fuzz::vector_sink<4096> sink(out);
    c.sink = &sink.base;
    c.image_width = 16;
    c.image_height = 16;
    c.input_channels = 1;
    c.input_color_space = CS_GRAY;
    jpeg_set_defaults(&c);
    c.emit_jfif = 0;
    jpeg_start_compress(&c, 1);
    uint8_t row[16];
    for (uint32_t y = 0; y < 16; y++) {
      for (uint32_t x = 0; x < 16; x++) row[x] = static_cast<uint8_t>(x * 16 + y);
      sample_row r = row;
      jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    out.erase(out.begin(), out.begin() + 2);
    return out;
  }();
  return image;
}

void put_segment(std::vector<uint8_t>& out, uint8_t marker, const std::vector<uint8_t>& payload) {
  const size_t length = payload.size() + 2;
  out.insert(out.end(), {0xFF, marker, uint8_t(length >> 8), uint8_t(length)});
  out.insert(out.end(), payload.begin(), payload.end());
}

// Input: flags, chunk count, per chunk (sequence, count, length, bytes),
// then the TIFF part of the Exif block.
std::vector<uint8_t> build_file(const uint8_t* data, size_t size) {
  std::vector<uint8_t> file = {0xFF, 0xD8};
  size_t at = size < 2 ? size : 2;
  std::vector<std::vector<uint8_t>> chunks;
  const int count = size > 1 ? data[1] % 4 : 0;
  for (int k = 0; k < count && at + 3 <= size; k++) {
    std::vector<uint8_t> chunk = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
    chunk.push_back(data[at]);
    chunk.push_back(data[at + 1]);
    size_t length = data[at + 2];
    at += 3;
    if (length > size - at) length = size - at;
    chunk.insert(chunk.end(), data + at, data + at + length);
    at += length;
    chunks.push_back(chunk);
  }
  std::vector<uint8_t> exif = {'E', 'x', 'i', 'f', 0, 0};
  size_t rest = size - at;
  if (rest > 65000) rest = 65000;
  exif.insert(exif.end(), data + at, data + at + rest);
  put_segment(file, 0xE1, exif);
  for (const auto& chunk : chunks) put_segment(file, 0xE2, chunk);
  file.insert(file.end(), base_image().begin(), base_image().end());
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 70000) return 0;
  const std::vector<uint8_t> file = build_file(data, size);
  const transform_kind requested = static_cast<transform_kind>(data[0] % 8);
  const bool upright = (data[0] & 8) != 0;

  tessera_fuzz::fuzz_errors errors;
  tessera_fuzz::init_errors(errors);
  jpeg_decompressor src{};
  jpeg_compressor dst{};
  src.error_handler = &errors.base;
  dst.error_handler = &errors.base;
  jpeg_create_decompress(&src);
  jpeg_create_compress(&dst);
  std::vector<uint8_t> out;
  tessera_fuzz::whole_source source(file.data(), file.size());
  tessera_fuzz::vector_sink<4096> sink(out);
  uint8_t* volatile profile = nullptr;
  if (setjmp(errors.jump) == 0) {
    src.source = &source.base;
    jcopy_markers_setup(&src, MARKERS_ALL);
    jpeg_read_header(&src, 1);
    const int32_t orientation = tessera_exif_orientation(&src);
    if (orientation < 0 || orientation > 8) __builtin_trap();
    uint8_t* bytes = nullptr;
    size_t length = 0;
    const int32_t found = tessera_read_icc_profile(&src, &bytes, &length);
    profile = bytes;
    if ((found != 0) != (bytes != nullptr) || (found != 0 && length == 0)) __builtin_trap();
    // Touch every byte: a short buffer shows up under the sanitizer.
    uint32_t sum = 0;
    for (size_t i = 0; i < length; i++) sum += bytes[i];
    (void)sum;

    jpeg_transform_options options{};
    options.operation =
        upright ? tessera_compose_transforms(tessera_orientation_transform(orientation), requested)
                : requested;
    options.trim_edges = 1;
    jtransform_request_workspace(&src, &options);
    virt_block_array* arrays = jpeg_read_coefficients(&src);
    jpeg_copy_critical_parameters(&src, &dst);
    virt_block_array* dst_arrays = jtransform_adjust_parameters(&src, &dst, arrays, &options);
    dst.sink = &sink.base;
    jpeg_write_coefficients(&dst, dst_arrays);
    tessera_update_exif(&src, &dst, options.operation, upright ? 1 : 0);
    jcopy_markers_execute(&src, &dst, MARKERS_ALL);
    if (profile != nullptr) tessera_write_icc_profile(&dst, profile, length);
    jtransform_execute_transformation(&src, &dst, arrays, &options);
    jpeg_finish_compress(&dst);
    jpeg_finish_decompress(&src);
  }
  tessera_free(profile);
  jpeg_destroy_compress(&dst);
  jpeg_destroy_decompress(&src);

  // The result reads back, with its orientation in range.
  if (!out.empty()) {
    tessera_fuzz::fuzz_errors again;
    tessera_fuzz::init_errors(again);
    jpeg_decompressor back{};
    back.error_handler = &again.base;
    jpeg_create_decompress(&back);
    tessera_fuzz::whole_source result(out.data(), out.size());
    if (setjmp(again.jump) == 0) {
      back.source = &result.base;
      tessera_keep_exif(&back);
      jpeg_read_header(&back, 1);
      const int32_t o = tessera_exif_orientation(&back);
      if (upright && o > 1) __builtin_trap();  // the tag became 1 (or was not there)
    }
    jpeg_destroy_decompress(&back);
  }
  return 0;
}
