// Compression fuzzer: compresses a small fuzzer-chosen image with
// fuzzer-chosen parameters (color spaces, sampling, quality, scan script,
// restarts, DCT method, smoothing), then decodes the result with our own
// decoder. Parameter combinations the library rejects are fine; a crash, a
// sanitizer report or a refusal to decode our own output is a finding.
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "tessera/tessera.h"

namespace {

using tessera_fuzz::fuzz_errors;

struct params {
  color_space in_space, file_space;
  int channels;
  uint32_t width, height;
  int quality;
  int h[4], v[4];
  bool optimize, progressive;
  dct_method dct;
  int smoothing;
  int restart_rows;
  uint32_t restart_interval;
  uint32_t rows_per_call;
};

struct mode_choice {
  color_space in, file;
  int channels;
};
constexpr mode_choice kModes[] = {
    {CS_GRAY, CS_GRAY, 1}, {CS_RGB, CS_YCC, 4},   {CS_RGB, CS_GRAY, 4},  {CS_YCC, CS_YCC, 3},
    {CS_YCC, CS_GRAY, 3},  {CS_CMYK, CS_CMYK, 4}, {CS_CMYK, CS_YCCK, 4}, {CS_YCCK, CS_YCCK, 4},
};

params read_params(const uint8_t* d) {
  params p{};
  const mode_choice& m = kModes[d[0] % (sizeof kModes / sizeof kModes[0])];
  p.in_space = m.in;
  p.file_space = m.file;
  p.channels = m.channels;
  p.width = 1u + d[1] % 80u;
  p.height = 1u + d[2] % 80u;
  p.quality = 1 + d[3] % 100;
  for (int c = 0; c < 4; c++) {
    p.h[c] = 1 + (d[4 + c] & 3);
    p.v[c] = 1 + ((d[4 + c] >> 2) & 3);
  }
  // Half the time a common layout (luma factors from the table, the other
  // components 1x1, a fourth like the first), so that most runs get past
  // the sampling checks.
  if (d[4] & 0x80) {
    static constexpr int kLuma[][2] = {{1, 1}, {2, 1}, {2, 2}, {4, 1}, {1, 2}, {4, 2}, {2, 4}};
    const int* luma = kLuma[(d[4] >> 4) % 7];
    p.h[0] = p.h[3] = luma[0];
    p.v[0] = p.v[3] = luma[1];
    p.h[1] = p.h[2] = p.v[1] = p.v[2] = 1;
  }
  p.optimize = d[8] & 1;
  p.progressive = (d[8] >> 1) & 1;
  p.dct = static_cast<dct_method>((d[8] >> 2) % 3);
  p.smoothing = (d[8] & 0x20) ? d[9] % 101 : 0;
  p.restart_rows = (d[8] & 0x40) ? d[10] % 4 : 0;
  p.restart_interval = (d[8] & 0x80) ? d[10] : 0;
  p.rows_per_call = 1u + d[11] % 20u;
  return p;
}

constexpr size_t kParamBytes = 12;

// Compresses; returns false when the library refused the parameters.
bool compress(const params& p, const uint8_t* pixels, size_t pixel_bytes,
              std::vector<uint8_t>* out) {
  fuzz_errors handler;
  tessera_fuzz::init_errors(handler);
  jpeg_compressor obj{};
  obj.error_handler = &handler.base;
  tessera_fuzz::vector_sink<256> sink(*out);

  const size_t stride = size_t(p.width) * size_t(p.channels);
  std::vector<uint8_t> image(stride * p.height);
  for (size_t i = 0; i < image.size(); i++)
    image[i] = pixel_bytes ? uint8_t(pixels[i % pixel_bytes] + i / pixel_bytes * 37) : uint8_t(i);
  std::vector<sample_row> rows(p.height);
  for (uint32_t y = 0; y < p.height; y++) rows[y] = image.data() + stride * y;

  if (setjmp(handler.jump)) {
    jpeg_destroy_compress(&obj);
    return false;
  }
  jpeg_create_compress(&obj);
  obj.sink = &sink.base;
  obj.image_width = p.width;
  obj.image_height = p.height;
  obj.input_channels = p.channels;
  obj.input_color_space = p.in_space;
  jpeg_set_defaults(&obj);
  jpeg_set_colorspace(&obj, p.file_space);
  jpeg_set_quality(&obj, p.quality, p.quality >= 25);
  for (int c = 0; c < obj.component_count && c < 4; c++) {
    obj.components[c].h_factor = p.h[c];
    obj.components[c].v_factor = p.v[c];
  }
  obj.optimize_huffman = p.optimize;
  obj.dct_method = p.dct;
  obj.smoothing = p.smoothing;
  obj.restart_rows = p.restart_rows;
  obj.restart_interval = p.restart_interval;
  if (p.progressive) jpeg_simple_progression(&obj);
  jpeg_start_compress(&obj, 1);
  while (obj.next_row < p.height) {
    uint32_t n = p.height - obj.next_row;
    if (n > p.rows_per_call) n = p.rows_per_call;
    jpeg_write_scanlines(&obj, rows.data() + obj.next_row, n);
  }
  jpeg_finish_compress(&obj);
  jpeg_destroy_compress(&obj);
  return true;
}

// Decodes our own output; any fatal error is a finding.
void decode(const params& p, const std::vector<uint8_t>& jpeg) {
  fuzz_errors handler;
  tessera_fuzz::init_errors(handler);
  jpeg_decompressor obj{};
  obj.error_handler = &handler.base;
  tessera_fuzz::whole_source src(jpeg.data(), jpeg.size());
  std::vector<uint8_t> row;
  if (setjmp(handler.jump)) std::abort();  // our own datastream must decode
  jpeg_create_decompress(&obj);
  obj.source = &src.base;
  jpeg_read_header(&obj, 1);
  if (obj.image_width != p.width || obj.image_height != p.height) std::abort();
  if (obj.file_color_space == CS_YCC) obj.output_color_space = CS_RGB;
  jpeg_start_decompress(&obj);
  row.resize(size_t(obj.output_width) * size_t(obj.output_channels));
  sample_row ptr = row.data();
  while (obj.output_row < obj.output_height) jpeg_read_scanlines(&obj, &ptr, 1);
  jpeg_finish_decompress(&obj);
  if (handler.warnings != 0) std::abort();  // our own data is never corrupt
  jpeg_destroy_decompress(&obj);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kParamBytes) return 0;
  const params p = read_params(data);
  std::vector<uint8_t> jpeg;
  if (compress(p, data + kParamBytes, size - kParamBytes, &jpeg)) decode(p, jpeg);
  return 0;
}
