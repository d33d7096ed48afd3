// Decompression drivers for tests: an owned decompressor with the throwing
// test handler, and whole-image decodes from memory either in one go or
// through a source that suspends before every byte (repeating each call
// until it completes), in normal or buffered-image mode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/memory_source.h"
#include "support/test_errors.h"
#include "tessera/tessera.h"

namespace tessera_test {

struct test_decoder {
  test_error_handler errors;
  jpeg_decompressor d;
  test_decoder() {
    d.error_handler = errors.get();
    jpeg_create_decompress(&d);
  }
  ~test_decoder() { jpeg_destroy_decompress(&d); }
  test_decoder(const test_decoder&) = delete;
  test_decoder& operator=(const test_decoder&) = delete;
  jpeg_decompressor* operator->() { return &d; }
  jpeg_decompressor* get() { return &d; }
};

struct decode_options {
  bool set_output_space = false;
  color_space output_space = CS_UNKNOWN;
  uint32_t scale_numerator = 1;
  uint32_t scale_denominator = 1;
  bool buffered = false;
  bool fancy_upsampling = true;
  dct_method method = DCT_ACCURATE_INT;
  uint32_t rows_per_call = 1;
  int32_t memory_limit = 0;  // the allocator's memory_limit; 0: none
  uint64_t max_pixels = 0;   // larger images are refused after the header; 0: none
  uint64_t max_work = 0;     // tessera_set_max_work; 0: none
};

struct decoded_image {
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t channels = 0;
  std::vector<uint8_t> pixels;             // output_width x channels per row
  std::vector<int32_t> warning_codes;      // every warning raised, in order
  std::vector<std::string> warning_texts;  // their composed texts
  std::vector<int32_t> notice_codes;       // notices (level 0 trace messages), in order
  long suspensions = 0;                    // suspended calls (suspending decode only)
  int output_passes = 0;                   // buffered mode
};

// Decodes with a memory source that never suspends.
decoded_image decode_memory(const std::vector<uint8_t>& data, const decode_options& options = {});

// Decodes through suspending_source: every call that reports suspension is
// repeated (the source then supplies one more byte).
decoded_image decode_suspending(const std::vector<uint8_t>& data,
                                const decode_options& options = {});

// Decodes with a memory source that hands over chunk bytes per fill.
decoded_image decode_chunked(const std::vector<uint8_t>& data, size_t chunk,
                             const decode_options& options = {});

}  // namespace tessera_test
