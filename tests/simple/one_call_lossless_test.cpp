// One-call lossless and 16-bit samples: 16-bit formats round trip exactly
// through lossless encoding, the report and tessera_info_ex name the
// precision and the predictor, the 8-bit formats get a rescaled rendering,
// and an 8-bit DCT image in a 16-bit format gives its 8-bit values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "support/lossless_codec.h"

namespace {

using bytes = std::vector<uint8_t>;

// Stride 0 stands for tightly packed rows. The library's buffer is copied into a vector so it can
// go back through tessera_free here. A failed call is recorded but doesn't stop the test, and the
// null start values then give an empty result.
bytes encode(const void* pixels, uint32_t w, uint32_t h, int format,
             const tessera_encode_options& options) {
  uint8_t* jpeg = nullptr;
  size_t size = 0;
  char message[200];
  const int code = tessera_encode(static_cast<const uint8_t*>(pixels), w, h, 0, format, &options,
                                  &jpeg, &size, message, sizeof message);
  EXPECT_EQ(code, 0) << message;
  bytes out(jpeg, jpeg + size);
  tessera_free(jpeg);
  return out;
}

// Decoded pixels as bytes, with the report.
bytes decode(const bytes& jpeg, int format, tessera_decode_report* report) {
  // The report must not be null: it is handed to the decoder and then dereferenced to free the
  // profile.
  tessera_decode_options options = TESSERA_DECODE_OPTIONS_INIT;
  options.format = format;
  uint8_t* pixels = nullptr;
  uint32_t w = 0, h = 0;
  char message[200];
  options.report = report;
  const int code =
      tessera_decode(jpeg.data(), jpeg.size(), &options, &pixels, &w, &h, message, sizeof message);
  EXPECT_EQ(code, 0) << message;
  // Any format not listed counts as four bytes per pixel. A 23 x 11 RGB16 image gives 23 * 11 * 6
  // = 1518 bytes.
  const size_t bytes_per_pixel = format == TESSERA_GRAY16  ? 2
                                 : format == TESSERA_RGB16 ? 6
                                 : format == TESSERA_GRAY  ? 1
                                 : format == TESSERA_RGB   ? 3
                                                           : 4;
  bytes out(pixels, pixels + size_t(w) * h * bytes_per_pixel);
  tessera_free(pixels);
  // The profile is released here, so callers may read the report's numbers afterwards but must not
  // touch its icc_profile.
  tessera_free(report->icc_profile);
  return out;
}

// Reads the bytes as 16-bit samples in the machine's own byte order. The copy avoids casting a
// byte pointer to a wider type, and an odd last byte would be dropped.
std::vector<uint16_t> as_samples(const bytes& b) {
  std::vector<uint16_t> out(b.size() / 2);
  std::memcpy(out.data(), b.data(), out.size() * 2);
  return out;
}

TEST(OneCallLossless, SixteenBitFormatsRoundTripExactly) {
  for (int precision : {12, 16}) {
    const auto gray = tessera_test::make_wide_image(23, 11, 1, precision, 3);
    const auto rgb = tessera_test::make_wide_image(23, 11, 3, precision, 4);
    tessera_encode_options options = TESSERA_ENCODE_OPTIONS_INIT;
    options.lossless = 3;
    options.precision = precision;
    const bytes gray_jpeg = encode(gray.samples.data(), 23, 11, TESSERA_GRAY16, options);
    const bytes rgb_jpeg = encode(rgb.samples.data(), 23, 11, TESSERA_RGB16, options);

    tessera_decode_report report;
    EXPECT_EQ(as_samples(decode(gray_jpeg, TESSERA_GRAY16, &report)), gray.samples);
    EXPECT_EQ(report.precision, precision);
    EXPECT_EQ(report.lossless, 3);
    EXPECT_EQ(as_samples(decode(rgb_jpeg, TESSERA_RGB16, &report)), rgb.samples);
    EXPECT_EQ(report.color_space, CS_RGB);

    // Header only: the same facts.
    tessera_decode_report info;
    ASSERT_EQ(tessera_info_ex(rgb_jpeg.data(), rgb_jpeg.size(), &info, nullptr, 0), 0);
    EXPECT_EQ(info.precision, precision);
    EXPECT_EQ(info.lossless, 3);
    EXPECT_EQ(info.components, 3);

    // 8-bit renderings: rescaled and rounded; gray of RGB is its luminance.
    const uint32_t max = (1u << precision) - 1;
    // The expected byte is v * 255 / max rounded to nearest. At 12 bits max is 4095, so v = 2048
    // gives (522240 + 2047) / 4095 = 128, where plain truncation would give 127. Even 65535 * 255
    // fits in 32 bits.
    const bytes rgb8 = decode(rgb_jpeg, TESSERA_RGB, &report);
    const auto gray_of_rgb = as_samples(decode(rgb_jpeg, TESSERA_GRAY16, &report));
    // Mismatches are counted and checked once, so a broken conversion gives one failure instead of
    // one per sample.
    size_t wrong = 0;
    for (size_t i = 0; i < rgb.samples.size(); ++i)
      wrong += rgb8[i] != (rgb.samples[i] * 255u + max / 2) / max;
    for (size_t p = 0; p < gray_of_rgb.size(); ++p) {
      const uint32_t r = rgb.samples[3 * p], g = rgb.samples[3 * p + 1], b = rgb.samples[3 * p + 2];
      // The weights add up to 1000 and the 500 rounds to nearest, so a pixel with three equal
      // samples keeps its value exactly.
      wrong += gray_of_rgb[p] != (r * 299 + g * 587 + b * 114 + 500) / 1000;
    }
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(OneCallLossless, EightBitPixelsLosslessAndDctImagesInSixteenBits) {
  const auto rgb = tessera_test::make_wide_image(17, 9, 3, 8, 5);
  // The generator stores 16-bit samples at every precision, while TESSERA_RGB takes bytes, so they
  // are narrowed one by one.
  std::vector<uint8_t> pixels(rgb.samples.begin(), rgb.samples.end());
  tessera_encode_options lossless = TESSERA_ENCODE_OPTIONS_INIT;
  lossless.lossless = 7;
  tessera_decode_report report;
  EXPECT_EQ(decode(encode(pixels.data(), 17, 9, TESSERA_RGB, lossless), TESSERA_RGB, &report),
            pixels);
  EXPECT_EQ(report.precision, 8);

  tessera_encode_options dct = TESSERA_ENCODE_OPTIONS_INIT;
  dct.quality = 90;
  dct.subsampling = 444;
  const bytes jpeg = encode(pixels.data(), 17, 9, TESSERA_RGB, dct);
  const bytes eight = decode(jpeg, TESSERA_RGB, &report);
  const auto wide = as_samples(decode(jpeg, TESSERA_RGB16, &report));
  // The bytes are widened without scaling: a decoded 200 must come out as 200 in the 16-bit
  // format, not stretched to the 16-bit range.
  EXPECT_EQ(std::vector<uint16_t>(eight.begin(), eight.end()), wide);
  EXPECT_EQ(report.lossless, 0);
  EXPECT_EQ(report.precision, 8);
}

}  // namespace

namespace {

// Scaled by 1/s, a lossless image is reduced like a scaled DCT image: each
// output sample the rounded mean of the samples it covers (fewer at the
// right and bottom edges), arithmetic- or Huffman-coded alike; the report
// keeps the image's own size.
TEST(OneCallLossless, ScalingIsABoxReductionOfTheSamples) {
  // Neither 13 nor 7 divides by 2, 4 or 8, so each reduced size has partly covered blocks at the
  // right and bottom edges.
  const auto rgb = tessera_test::make_wide_image(13, 7, 3, 16, 8);
  for (int arithmetic : {0, 1}) {
    tessera_encode_options eo = TESSERA_ENCODE_OPTIONS_INIT;
    eo.lossless = 1;
    eo.arithmetic = arithmetic;
    const bytes jpeg = encode(rgb.samples.data(), 13, 7, TESSERA_RGB16, eo);
    for (uint32_t s : {1u, 2u, 4u, 8u}) {
      tessera_decode_options options = TESSERA_DECODE_OPTIONS_INIT;
      options.format = TESSERA_RGB16;
      options.scale_denominator = int(s);
      uint8_t* pixels = nullptr;
      uint32_t w = 0, h = 0;
      ASSERT_EQ(tessera_decode(jpeg.data(), jpeg.size(), &options, &pixels, &w, &h, nullptr, 0), 0);
      // Sizes round up: at 1/8 the output is (13 + 7) / 8 = 2 wide and (7 + 7) / 8 = 1 high.
      ASSERT_EQ(w, (13 + s - 1) / s);
      ASSERT_EQ(h, (7 + s - 1) / s);
      std::vector<uint16_t> got(size_t(w) * h * 3);
      std::memcpy(got.data(), pixels, got.size() * 2);
      tessera_free(pixels);
      size_t wrong = 0;
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
          for (int c = 0; c < 3; ++c) {
            uint32_t sum = 0, count = 0;
            // The block is clipped to the image and count grows with each sample really covered.
            // At 1/4, output (3, 1) covers column 12 and rows 4 to 6, so it averages three
            // samples, not sixteen. Rounding the size up guarantees at least one.
            for (uint32_t yy = y * s; yy < std::min(7u, y * s + s); ++yy)
              for (uint32_t xx = x * s; xx < std::min(13u, x * s + s); ++xx, ++count)
                sum += rgb.at(xx, yy, c);
            wrong += got[(size_t(y) * w + x) * 3 + size_t(c)] != (sum + count / 2) / count;
          }
      EXPECT_EQ(wrong, 0u) << "scale 1/" << s;
    }
  }
}

}  // namespace
