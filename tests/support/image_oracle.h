// Independent oracle for image tests: stb_image decoding and stb_image_write's
// JPEG encoder (a second, unrelated codec), PSNR helpers, and a one-call decode
// of a datastream with this library to RGB or gray for comparing against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tessera/tessera.h"

namespace tessera_test {

// Interleaved 8-bit pixels, `channels` bytes each, rows packed.
struct plain_image {
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 0;
  std::vector<uint8_t> pixels;

  uint8_t at(uint32_t x, uint32_t y, int c) const {
    return pixels[(static_cast<size_t>(y) * width + x) * channels + c];
  }
  bool empty() const { return pixels.empty(); }
};

// stb_image decode of a JPEG buffer to `channels` (1 gray, 3 RGB); empty on
// failure.
plain_image stb_decode_jpeg(const std::vector<uint8_t>& jpeg, int channels);

// stb_image_write JPEG encoding of a 1- or 3-channel image (quality 1..100).
// stb writes baseline 4:2:0 up to quality 90 and 4:4:4 above it.
std::vector<uint8_t> stb_encode_jpeg(const plain_image& image, int quality);

// Peak signal-to-noise ratio of two images of equal size and channels, in dB
// (a large finite value, 999, for identical images).
double psnr(const plain_image& a, const plain_image& b);

// Averages `factor` x `factor` boxes (partial boxes at the right and bottom
// edges average what they cover); the size rounds up, like scaled decoding.
plain_image box_downscale(const plain_image& image, uint32_t factor);

// Options of a decode through this library.
struct oracle_decode_options {
  color_space out_space = CS_RGB;  // CS_RGB or CS_GRAY
  dct_method method = DCT_ACCURATE_INT;
  uint32_t scale_num = 1;
  uint32_t scale_denom = 1;
  bool fancy_upsampling = true;
  bool block_smoothing = true;
  uint32_t rows_per_call = 0;  // 0: recommended_rows
};

// Result of a decode through this library; RGB output is repacked from the
// library's B,G,R,X pixels to 3-byte R,G,B.
struct tessera_decode_result {
  plain_image image;
  bool ok = false;          // no fatal error
  int32_t error_code = -1;  // fatal message code when !ok
  std::string error_text;
  std::vector<int32_t> warnings;  // warning message codes in order
};

tessera_decode_result decode_with_tessera(const std::vector<uint8_t>& jpeg,
                                          const oracle_decode_options& options = {});

// Reads a whole corpus file (relative to TESSERA_CORPUS_DIR).
std::vector<uint8_t> read_corpus_file(const std::string& relative_path);

}  // namespace tessera_test
