// Lossless round trips for tests: 16-bit images encoded and decoded through
// the full API (tessera_enable_lossless, tessera_write_scanlines16,
// tessera_read_scanlines16), with errors as tessera_test::jpeg_error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/memory_sink.h"
#include "support/test_errors.h"
#include "tessera/tessera.h"

namespace tessera_test {

struct wide_image {
  uint32_t width = 0;
  uint32_t height = 0;
  int components = 0;
  int precision = 0;
  std::vector<uint16_t> samples;  // interleaved, component order

  uint16_t at(uint32_t x, uint32_t y, int c) const {
    return samples[(size_t(y) * width + x) * size_t(components) + size_t(c)];
  }
};

struct lossless_params {
  int predictor = 1;
  int point_transform = 0;
  int restart_rows = 0;
  bool arithmetic = false;
  int dc_lower = 0, dc_upper = 1;  // arithmetic conditioning of every table
};

// A smooth image with noise, using the whole range of `precision` bits
// (corners at 0 and at the maximum).
wide_image make_wide_image(uint32_t width, uint32_t height, int components, int precision,
                           uint32_t seed);

// A compressor with its handler and memory sink, for a width x height
// image of `components` samples per pixel (gray for one, RGB for three,
// CMYK for four, unknown otherwise), after jpeg_set_defaults.
struct test_compressor {
  test_error_handler errors;
  jpeg_compressor obj{};
  memory_sink sink;
  test_compressor(uint32_t width, uint32_t height, int components);
  ~test_compressor() { jpeg_destroy_compress(&obj); }
  test_compressor(const test_compressor&) = delete;
  test_compressor& operator=(const test_compressor&) = delete;
};

std::vector<uint8_t> encode_lossless(const wide_image& image, const lossless_params& params);

struct decoded_lossless {
  wide_image image;
  int warnings = 0;
  int notices = 0;          // trace messages of level 0 (written by default)
  int predictor = 0;        // Ss of the first scan
  int point_transform = 0;  // Al of the first scan
};

// Decodes with the 16-bit calls, the source handing out `chunk` bytes at a
// time (0 = all at once).
decoded_lossless decode_lossless(const std::vector<uint8_t>& data, size_t chunk = 0);

// Hard cases at 16 bits and odd shapes: alternating extremes (differences
// of 32768 and 65535), a ramp of large steps, one pixel, a single column
// and a single row.
std::vector<wide_image> extreme_wide_images();

// The image with the low `bits` bits of every sample cleared.
wide_image drop_low_bits(wide_image image, int bits);

// Equal size and layout, and every sample alike (a gtest failure otherwise).
void expect_same_image(const wide_image& got, const wide_image& want);

}  // namespace tessera_test
