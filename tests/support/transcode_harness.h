// Transcoding drivers for tests: reading a datastream's quantized
// coefficients into plain vectors, and one-call transcodes (optionally
// transformed, with marker copying and caller hooks) from memory to memory.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "support/test_errors.h"
#include "tessera/tessera.h"

namespace tessera_test {

// Quantized coefficients of every component, natural order, blocks in
// raster order over width_blocks x height_blocks (the image's own blocks,
// without the padding of the arrays).
struct coef_image {
  uint32_t width = 0;
  uint32_t height = 0;
  color_space space = CS_UNKNOWN;
  bool progressive = false;
  struct component {
    int32_t id = 0;
    int32_t h = 1;
    int32_t v = 1;
    uint32_t width_blocks = 0;
    uint32_t height_blocks = 0;
    std::array<uint16_t, 64> quant{};  // the table the data were coded with
    std::vector<int16_t> coefs;
    const int16_t* block(uint32_t x, uint32_t y) const {
      return coefs.data() + (static_cast<size_t>(y) * width_blocks + x) * 64;
    }
  };
  std::vector<component> components;
};

// Every component's geometry, quantization table and coefficients equal
// (gtest expectations).
void expect_same_coefficients(const coef_image& a, const coef_image& b);

// Reads `jpeg` through jpeg_read_coefficients (fatal errors throw jpeg_error).
coef_image read_coefficient_image(const std::vector<uint8_t>& jpeg);

struct transcode_request {
  transform_kind operation = TRANSFORM_NONE;
  bool trim_edges = false;
  bool to_grayscale = false;
  int32_t copy_markers = MARKERS_NONE;
  // After jpeg_read_header on the source (e.g. to save markers).
  std::function<void(jpeg_decompressor*)> configure_source;
  // After the destination's parameters are set, before jpeg_write_coefficients.
  std::function<void(jpeg_compressor*)> configure_destination;
  // After jpeg_write_coefficients and marker copying (e.g. more markers).
  std::function<void(jpeg_compressor*)> after_write;
};

// Transcodes `jpeg` and returns the new datastream (fatal errors throw).
std::vector<uint8_t> transcode_jpeg(const std::vector<uint8_t>& jpeg,
                                    const transcode_request& request = {});

// A source and a destination with test handlers, created together and
// destroyed together, for tests that make the transcoding calls one by one.
struct transcode_pair {
  test_error_handler src_errors, dst_errors;
  jpeg_decompressor src{};
  jpeg_compressor dst{};
  transcode_pair() {
    src.error_handler = src_errors.get();
    dst.error_handler = dst_errors.get();
    jpeg_create_decompress(&src);
    jpeg_create_compress(&dst);
  }
  ~transcode_pair() {
    jpeg_destroy_decompress(&src);
    jpeg_destroy_compress(&dst);
  }
  transcode_pair(const transcode_pair&) = delete;
  transcode_pair& operator=(const transcode_pair&) = delete;
};

// The APPn and COM segments of a datastream before its first SOF, in order:
// marker code and payload (without the length field).
struct segment {
  uint8_t marker;
  std::vector<uint8_t> payload;
};
std::vector<segment> header_segments(const std::vector<uint8_t>& jpeg);

}  // namespace tessera_test
