// Encoder test harness: in-memory images and one-call compression with a
// table of options (decoding for cross-checks is in image_oracle.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/image_oracle.h"
#include "tessera/tessera.h"

namespace tessera_test {

// Interleaved pixels, `channels` bytes each (BGRX for RGB).
struct pixel_image {
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 0;
  std::vector<uint8_t> pixels;
  uint8_t* row(uint32_t y) { return pixels.data() + size_t(y) * width * size_t(channels); }
  const uint8_t* row(uint32_t y) const {
    return pixels.data() + size_t(y) * width * size_t(channels);
  }
};

// Smooth gradients with some texture and sharp edges: a fair stand-in for
// photo content that is cheap to make at any size.
pixel_image synthetic_bgrx(uint32_t width, uint32_t height, uint32_t seed = 1);
pixel_image synthetic_gray(uint32_t width, uint32_t height, uint32_t seed = 1);

struct encode_options {
  color_space input_space = CS_RGB;
  color_space file_space = CS_YCC;  // jpeg_set_colorspace when it differs from the default
  int quality = 75;
  bool force_baseline = true;  // false lets quality < 25 take 16-bit tables
  // Sampling factors of the first component (luma); the others are 1x1.
  int h0 = 2, v0 = 2;
  bool optimize = false;
  bool progressive = false;
  bool arithmetic = false;  // use_arithmetic
  // tessera_set_effort and tessera_set_tune, when given.
  std::optional<int> effort;
  std::optional<int> tune;
  int restart_rows = 0;
  uint32_t restart_interval = 0;
  dct_method dct = DCT_ACCURATE_INT;
  int smoothing = 0;
  uint32_t rows_per_call = 0;  // 0 = all rows at once
  size_t sink_buffer = 4096;
  // After the options above, before jpeg_start_compress (e.g. to set
  // fields the options do not cover).
  std::function<void(jpeg_compressor*)> before_start;
  int threads = 1;  // tessera_set_threads before the start
  bool library_sink = false;  // the library's memory sink instead of the test sink
  // After jpeg_start_compress, before the first row (e.g. to write markers).
  std::function<void(jpeg_compressor*)> after_start;
};

// The samplings the encoder tests cover: gray, and color with the first
// component's factors (the others 1x1).
struct sampling {
  const char* name;
  bool gray;
  int h0, v0;
};
inline constexpr sampling kSamplings[] = {
    {"gray", true, 1, 1}, {"444", false, 1, 1}, {"422", false, 2, 1},
    {"420", false, 2, 2}, {"411", false, 4, 1}, {"440", false, 1, 2},
};

// Default options with the color spaces and factors of a sampling.
encode_options options_for_sampling(const sampling& s);

// Compresses `img` (its channels must suit input_space) and returns the file.
// Errors surface as tessera_test::jpeg_error exceptions.
std::vector<uint8_t> compress_image(const pixel_image& img, const encode_options& o);

// The same through jpeg_write_raw_data, from already downsampled planes.
// planes[c] holds rows of width_blocks(c) * 8 samples, complete iMCU rows.
std::vector<uint8_t> compress_raw_planes(uint32_t width, uint32_t height,
                                         const std::vector<std::vector<uint8_t>>& planes,
                                         const std::vector<uint32_t>& plane_widths,
                                         const std::vector<uint32_t>& plane_heights,
                                         const encode_options& o);

// stb_image's decoding of a JPEG datastream (image_oracle's decoder).
plain_image stb_decode(const std::vector<uint8_t>& jpeg, int channels);

// Peak signal-to-noise ratio in dB over equal-sized buffers (99 if equal).
double psnr(const uint8_t* a, const uint8_t* b, size_t count);

// RGB (3 bytes) of a BGRX image, for comparison with stb's output.
std::vector<uint8_t> bgrx_to_rgb(const pixel_image& img);

// BGRX image from 3-byte RGB (as the decoders give it).
pixel_image rgb_to_bgrx(const plain_image& img);

}  // namespace tessera_test
