// Lossless encoding: every predictor, precision and point transform gives
// back its input sample for sample (less the dropped low bits); the
// datastream is a SOF3 frame with tables computed for the image; restart
// intervals count whole rows; bad parameters and samples are refused.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "support/lossless_codec.h"
#include "support/test_errors.h"

namespace {

using bytes = std::vector<uint8_t>;
using tessera_test::decode_lossless;
using tessera_test::drop_low_bits;
using tessera_test::encode_lossless;
using tessera_test::expect_same_image;
using tessera_test::lossless_params;
using tessera_test::make_wide_image;
using tessera_test::test_compressor;
using tessera_test::wide_image;

// Markers of a datastream outside entropy-coded data, in order.
std::vector<int> markers(const bytes& d) {
  std::vector<int> out;
  size_t i = 0;
  while (i + 3 < d.size()) {
    if (d[i] != 0xFF || d[i + 1] == 0 || d[i + 1] == 0xFF) {
      ++i;
      continue;
    }
    const int m = d[i + 1];
    out.push_back(m);
    i += (m == 0xD8 || m == 0xD9 || (m >= 0xD0 && m <= 0xD7))
             ? 2
             : 2 + size_t(d[i + 2] << 8 | d[i + 3]);
  }
  return out;
}

size_t count_of(const std::vector<int>& list, int marker) {
  return size_t(std::count(list.begin(), list.end(), marker));
}

// predictor, precision, point transform
class LosslessRoundTrip : public testing::TestWithParam<std::tuple<int, int, int>> {};

TEST_P(LosslessRoundTrip, ReproducesEverySample) {
  const auto [predictor, precision, pt_choice] = GetParam();
  const int pt = pt_choice < 0 ? precision - 1 : pt_choice;
  if (pt >= precision) GTEST_SKIP() << "point transform beyond the precision";
  for (int components : {1, 3}) {
    const wide_image image =
        make_wide_image(13, 7, components, precision, 7 * predictor + precision);
    const bytes data = encode_lossless(image, {predictor, pt, 0});
    const auto decoded = decode_lossless(data);
    EXPECT_EQ(decoded.predictor, predictor);
    EXPECT_EQ(decoded.point_transform, pt);
    EXPECT_EQ(decoded.warnings, 0);
    expect_same_image(decoded.image, drop_low_bits(image, pt));
  }
}

INSTANTIATE_TEST_SUITE_P(AllPredictors, LosslessRoundTrip,
                         testing::Combine(testing::Range(1, 8), testing::Values(2, 8, 12, 16),
                                          testing::Values(0, 1, -1)));

// Differences of every size, including 32768 (coded without value bits):
// alternating extremes, single rows and columns, one pixel.
TEST(LosslessEncoder, ExtremeDifferencesAndShapes) {
  for (int predictor = 1; predictor <= 7; ++predictor) {
    for (const wide_image& image : tessera_test::extreme_wide_images()) {
      expect_same_image(decode_lossless(encode_lossless(image, {predictor, 0, 0})).image, image);
    }
  }
}

TEST(LosslessEncoder, WritesSof3WithoutQuantizationTablesAndRestartsByRows) {
  const wide_image image = make_wide_image(10, 9, 3, 12, 5);
  const bytes plain = encode_lossless(image, {1, 0, 0});
  const std::vector<int> list = markers(plain);
  EXPECT_EQ(count_of(list, 0xC3), 1u);
  EXPECT_EQ(count_of(list, 0xDB), 0u);  // no DQT
  EXPECT_EQ(count_of(list, 0xDA), 1u);  // one interleaved scan

  // Two rows per interval: markers after rows 2, 4, 6 and 8.
  const bytes restarted = encode_lossless(image, {6, 2, 2});
  const std::vector<int> with_rst = markers(restarted);
  size_t rst = 0;
  for (int m : with_rst) rst += m >= 0xD0 && m <= 0xD7;
  EXPECT_EQ(rst, 4u);
  EXPECT_EQ(count_of(with_rst, 0xDD), 1u);
  const auto decoded = decode_lossless(restarted);
  expect_same_image(decoded.image, drop_low_bits(image, 2));

  // Five components go in one scan each.
  wide_image five = make_wide_image(6, 4, 5, 9, 6);
  test_compressor c(6, 4, 5);
  c.obj.precision = 9;
  tessera_enable_lossless(&c.obj, 7, 0);
  jpeg_start_compress(&c.obj, 1);
  for (uint32_t y = 0; y < 4; ++y) {
    const uint16_t* row = five.samples.data() + y * 6 * 5;
    EXPECT_EQ(tessera_write_scanlines16(&c.obj, &row, 1), 1u);
  }
  jpeg_finish_compress(&c.obj);
  EXPECT_EQ(count_of(markers(c.sink.data), 0xDA), 5u);
  expect_same_image(decode_lossless(c.sink.data).image, five);
}

// A 4x2 gray compressor made lossless, started unless asked not to.
struct started_compressor : test_compressor {
  started_compressor(int precision, int predictor, int pt, bool start = true)
      : test_compressor(4, 2, 1) {
    obj.precision = precision;
    tessera_enable_lossless(&obj, predictor, pt);
    if (start) jpeg_start_compress(&obj, 1);
  }
};

TEST(LosslessEncoder, RefusesBadParametersSamplesAndTheEightBitCalls) {
  EXPECT_JPEG_ERROR(started_compressor(12, 0, 0, false), 135);
  EXPECT_JPEG_ERROR(started_compressor(12, 8, 0, false), 135);
  EXPECT_JPEG_ERROR(started_compressor(12, 1, 12), 135);  // all bits dropped
  EXPECT_JPEG_ERROR(started_compressor(17, 1, 0), 135);
  EXPECT_JPEG_ERROR(started_compressor(1, 1, 0), 135);
  {
    started_compressor c(10, 1, 0);
    const uint16_t row[4] = {0, 1023, 1024, 5};
    const uint16_t* rows[1] = {row};
    EXPECT_JPEG_ERROR(tessera_write_scanlines16(&c.obj, rows, 1), 137);
  }
  {
    started_compressor c(8, 1, 0);
    uint8_t row[4] = {};
    sample_row rows[1] = {row};
    EXPECT_JPEG_ERROR(jpeg_write_scanlines(&c.obj, rows, 1), 134);
  }
  {
    started_compressor c(12, 1, 0, false);
    c.obj.components[0].h_factor = 2;
    EXPECT_JPEG_ERROR(jpeg_start_compress(&c.obj, 1), 18);
  }
  {
    // A DCT compressor has no 16-bit rows.
    test_compressor c(4, 2, 1);
    jpeg_start_compress(&c.obj, 1);
    const uint16_t row[4] = {};
    const uint16_t* rows[1] = {row};
    EXPECT_JPEG_ERROR(tessera_write_scanlines16(&c.obj, rows, 1), 139);
  }
}

}  // namespace
