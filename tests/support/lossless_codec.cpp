// Lossless round trips through the full API, for the lossless tests.
#include "support/lossless_codec.h"

#include <gtest/gtest.h>

#include <random>

#include "support/memory_source.h"

namespace tessera_test {

// Samples follow a diagonal ramp from 0 to the largest value, plus noise that grows with the
// component index. At 12 bits the noise spans -256 to 256, and with three components the first
// gets a third of it. `precision` may be at most 16, the width of a sample.
wide_image make_wide_image(uint32_t width, uint32_t height, int components, int precision,
                           uint32_t seed) {
  wide_image image{width, height, components, precision, {}};
  std::mt19937 rng(seed);
  const uint32_t max = (1u << precision) - 1;
  std::uniform_int_distribution<int> noise(-int(max / 16) - 1, int(max / 16) + 1);
  image.samples.resize(size_t(width) * height * size_t(components));
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < components; ++c) {
        // A width or height of 1 would divide by zero, hence the substitute 1.
        const double t =
            (double(x) / (width > 1 ? width - 1 : 1) + double(y) / (height > 1 ? height - 1 : 1)) /
            2;
        int64_t v = int64_t(t * max) + noise(rng) * (c + 1) / components;
        // These two lines clamp v and also pin the first pixel to 0 and the last to the maximum.
        // In a 1 x 1 image the second wins, so its sample is the maximum.
        if ((x == 0 && y == 0) || v < 0) v = 0;
        if ((x + 1 == width && y + 1 == height) || v > int64_t(max)) v = max;
        image.samples[(size_t(y) * width + x) * size_t(components) + size_t(c)] = uint16_t(v);
      }
    }
  }
  return image;
}

std::vector<wide_image> extreme_wide_images() {
  wide_image stripes{16, 5, 1, 16, {}};
  // Adding the row number flips the parity on each row, so horizontal and vertical neighbors
  // always differ by 65535.
  for (uint32_t i = 0; i < 16 * 5; ++i) stripes.samples.push_back(((i + i / 16) & 1) ? 65535 : 0);
  wide_image steps{17, 3, 1, 16, {}};
  for (uint32_t i = 0; i < 17 * 3; ++i)
    steps.samples.push_back(uint16_t(i % 17 == 0 ? 32768 : (i * 4099) & 0xFFFF));
  return {stripes, steps, make_wide_image(1, 1, 1, 16, 1), make_wide_image(1, 9, 3, 12, 2),
          make_wide_image(9, 1, 4, 7, 3)};
}

// The error handler goes in before creation so that a failure there can reach it. The color space
// precedes `jpeg_set_defaults`, which in the libjpeg interface chooses defaults by it.
test_compressor::test_compressor(uint32_t width, uint32_t height, int components) {
  obj.error_handler = errors.get();
  jpeg_CreateCompress(&obj, LIBRARY_VERSION, sizeof obj);
  sink.attach(&obj);
  obj.image_width = width;
  obj.image_height = height;
  obj.input_channels = components;
  obj.input_color_space = components == 1   ? CS_GRAY
                          : components == 3 ? CS_RGB
                          : components == 4 ? CS_CMYK
                                            : CS_UNKNOWN;
  jpeg_set_defaults(&obj);
}

std::vector<uint8_t> encode_lossless(const wide_image& image, const lossless_params& params) {
  test_compressor c(image.width, image.height, image.components);
  c.obj.precision = image.precision;
  c.obj.restart_rows = params.restart_rows;
  tessera_enable_lossless(&c.obj, params.predictor, params.point_transform);
  c.obj.use_arithmetic = params.arithmetic;
  // All slots get the same bounds, so the conditioning does not depend on which slot a component
  // uses.
  for (int slot = 0; slot < ARITH_SLOTS; ++slot) {
    c.obj.arith_dc_lower[slot] = uint8_t(params.dc_lower);
    c.obj.arith_dc_upper[slot] = uint8_t(params.dc_upper);
  }
  jpeg_start_compress(&c.obj, 1);
  const size_t stride = size_t(image.width) * size_t(image.components);
  // The library advances `next_row`; both the loop and the row pointer follow it.
  while (c.obj.next_row < image.height) {
    const uint16_t* row = image.samples.data() + c.obj.next_row * stride;
    tessera_write_scanlines16(&c.obj, &row, 1);
  }
  jpeg_finish_compress(&c.obj);
  return c.sink.data;
}

decoded_lossless decode_lossless(const std::vector<uint8_t>& data, size_t chunk) {
  test_error_handler errors;
  jpeg_decompressor obj{};
  obj.error_handler = errors.get();
  jpeg_CreateDecompress(&obj, LIBRARY_VERSION, sizeof obj);
  memory_source source(data, chunk);
  source.attach(&obj);
  decoded_lossless out;
  try {
    jpeg_read_header(&obj, 1);
    // In a lossless scan header, Ss carries the predictor and Al the point transform.
    out.predictor = obj.Ss;
    out.point_transform = obj.Al;
    jpeg_start_decompress(&obj);
    wide_image& image = out.image;
    image.width = obj.output_width;
    image.height = obj.output_height;
    image.components = obj.output_channels;
    image.precision = obj.precision;
    image.samples.resize(size_t(image.width) * image.height * size_t(image.components));
    const size_t stride = size_t(image.width) * size_t(image.components);
    while (obj.output_row < obj.output_height) {
      uint16_t* row = image.samples.data() + obj.output_row * stride;
      tessera_read_scanlines16(&obj, &row, 1);
    }
    jpeg_finish_decompress(&obj);
    out.warnings = int(errors.warnings.size());
    for (const recorded_message& m : errors.traces) out.notices += m.level == 0;
  } catch (...) {
    // `obj` has no owner that cleans up, so a thrown error must destroy it here before passing on
    // to the test.
    jpeg_destroy_decompress(&obj);
    throw;
  }
  jpeg_destroy_decompress(&obj);
  return out;
}

wide_image drop_low_bits(wide_image image, int bits) {
  // Shifting down and back clears the low bits: 0x1237 with 4 bits becomes 0x1230.
  for (uint16_t& s : image.samples) s = uint16_t(s >> bits << bits);
  return image;
}

// The size checks return early so that the loop compares images of equal shape; ASSERT_EQ leaves
// only this function, not the calling test. Counting the differences gives one failure for a bad
// image instead of one per sample.
void expect_same_image(const wide_image& got, const wide_image& want) {
  ASSERT_EQ(got.width, want.width);
  ASSERT_EQ(got.height, want.height);
  ASSERT_EQ(got.components, want.components);
  EXPECT_EQ(got.precision, want.precision);
  size_t differing = 0;
  for (size_t i = 0; i < want.samples.size(); ++i) differing += got.samples[i] != want.samples[i];
  EXPECT_EQ(differing, 0u);
}

}  // namespace tessera_test
