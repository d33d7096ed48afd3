// Whole-image decoding for tests: drives the decompression calls to the end
// with a plain or a one-byte-at-a-time suspending source, in normal or
// buffered-image mode (one output pass per scan), reading a chosen number of
// rows per call, and collects the pixels, every output pass and the warnings.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "tessera/tessera.h"

namespace tessera_test {

struct decode_request {
  bool suspending = false;     // one byte per fill_buffer, each followed by a suspension
  bool buffered = false;       // buffered-image mode: an output pass after every scan
  uint32_t rows_per_call = 0;  // rows asked of each jpeg_read_scanlines (0: recommended_rows)
  // Runs after jpeg_read_header, to set output parameters.
  std::function<void(jpeg_decompressor*)> configure;
};

struct decode_result {
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 0;
  int32_t recommended_rows = 0;
  std::vector<uint8_t> pixels;               // the final image, width * channels per row
  std::vector<std::vector<uint8_t>> passes;  // buffered mode: every output pass in order
  std::vector<int32_t> pass_scans;           // buffered mode: output_scan of each pass
  std::vector<int32_t> warnings;             // codes of all warnings, in order
  bool has_warning(int32_t code) const;
};

// Decodes `file` completely; fatal errors throw tessera_test::jpeg_error.
decode_result decode_jpeg(const std::vector<uint8_t>& file, const decode_request& request = {});

// Four-byte blue-green-red-x pixels to three-byte red-green-blue.
std::vector<uint8_t> bgrx_to_rgb(const std::vector<uint8_t>& bgrx);

// Peak signal-to-noise ratio in dB of two equally sized sample arrays
// (infinity when they are identical).
double sample_psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

}  // namespace tessera_test
