// An arithmetic decoder written straight from the format's flowcharts, one
// decision at a time, with the 32-bit code register, the bit counter and
// the byte reader exactly as they are drawn, and its own copy of the
// estimator table. It shares nothing with the library's coder, so that the
// library's arithmetic output can be checked against it.
#pragma once

#include <cstdint>
#include <vector>

#include "support/transcode_harness.h"

namespace tessera_test {

// Decodes an arithmetic-coded datastream (SOF9 or SOF10; DQT, DAC, DRI, SOS
// and restart markers; other segments skipped) into its quantized
// coefficients, laid out as read_coefficient_image lays them out. Throws
// std::runtime_error on anything it does not understand.
coef_image reference_arith_decode(const std::vector<uint8_t>& jpeg);

// The samples of a lossless arithmetic-coded datastream (SOF11), each
// component at its own sampling, shifted back by the point transform.
struct reference_lossless_image {
  struct plane {
    uint32_t width = 0, height = 0;
    std::vector<uint16_t> samples;
  };
  uint32_t width = 0, height = 0;
  int precision = 0;
  std::vector<plane> planes;
};
reference_lossless_image reference_lossless_arith_decode(const std::vector<uint8_t>& jpeg);

}  // namespace tessera_test
