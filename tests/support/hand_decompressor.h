// A decompressor assembled by hand for unit tests of the output stages: allocator, output
// geometry and range-limit table as the master would set them, but no datastream.
#pragma once

#include <cstdint>
#include <vector>

#include "support/test_errors.h"
#include "tessera/tessera.h"

namespace tessera_test {

// Rows of samples owned by the test, with the row-pointer array the library
// expects.
struct sample_image {
  sample_image(uint32_t width_samples, uint32_t rows);
  sample_rows rows() { return pointers.data(); }
  // Pointer array starting at `row` (for feeding strips).
  sample_rows rows_from(uint32_t row) { return pointers.data() + row; }
  sample_t& at(uint32_t row, uint32_t col) { return data[row * width + col]; }
  uint32_t width;
  std::vector<sample_t> data;
  std::vector<sample_row> pointers;
};

struct hand_decompressor {
  test_error_handler errors;
  jpeg_decompressor obj;

  // Output of `width` x `height` pixels of `channels` bytes in `space`, with
  // quantization to `colors` requested.
  hand_decompressor(color_space space, int32_t channels, uint32_t width, uint32_t height,
                    int32_t colors = 256, dither_mode dither = DITHER_NONE);
  ~hand_decompressor();
  hand_decompressor(const hand_decompressor&) = delete;
  hand_decompressor& operator=(const hand_decompressor&) = delete;

 private:
  std::vector<sample_t> range_table_;
};

}  // namespace tessera_test
