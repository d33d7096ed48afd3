// Lossless round trips for tests: 16-bit images encoded and decoded through
// the full API (tessera_enable_lossless, tessera_write_scanlines16,
// tessera_read_scanlines16), with errors as tessera_test::jpeg_error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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
};

// A smooth image with noise, using the whole range of `precision` bits
// (corners at 0 and at the maximum).
wide_image make_wide_image(uint32_t width, uint32_t height, int components, int precision,
                           uint32_t seed);

// Gray for one component, RGB for three, CMYK for four.
std::vector<uint8_t> encode_lossless(const wide_image& image, const lossless_params& params);

struct decoded_lossless {
  wide_image image;
  int warnings = 0;
  int predictor = 0;        // Ss of the first scan
  int point_transform = 0;  // Al of the first scan
};

// Decodes with the 16-bit calls, the source handing out `chunk` bytes at a
// time (0 = all at once).
decoded_lossless decode_lossless(const std::vector<uint8_t>& data, size_t chunk = 0);

// The image with the low `bits` bits of every sample cleared.
wide_image drop_low_bits(wide_image image, int bits);

}  // namespace tessera_test
