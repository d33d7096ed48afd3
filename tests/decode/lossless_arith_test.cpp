// Lossless arithmetic coding (SOF11): every predictor, precision and point
// transform gives back its input sample for sample, and the flowchart
// decoder of the test support reads the same samples from our datastreams;
// the conditioning bounds travel in DAC segments; suspension, restart
// intervals and damaged data behave as with Huffman-coded lossless data.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "frame/errors.h"
#include "support/arith_reference.h"
#include "support/decode_harness.h"
#include "support/lossless_codec.h"
#include "support/memory_source.h"
#include "support/test_errors.h"

namespace {

using bytes = std::vector<uint8_t>;
using tessera::msg;
using tessera_test::decode_lossless;
using tessera_test::drop_low_bits;
using tessera_test::encode_lossless;
using tessera_test::expect_same_image;
using tessera_test::lossless_params;
using tessera_test::make_wide_image;
using tessera_test::reference_lossless_arith_decode;
using tessera_test::wide_image;

int code_of(msg m) { return static_cast<int>(m); }

// Whether the datastream carries marker `m` outside its entropy-coded data.
bool has_marker(const bytes& d, int m) {
  size_t i = 2;
  while (i + 3 < d.size() && d[i] == 0xFF) {
    if (d[i + 1] == m) return true;
    if (d[i + 1] == 0xDA) return false;  // the first scan's data follow
    i += 2 + size_t(d[i + 2] << 8 | d[i + 3]);
  }
  return false;
}

// The flowchart decoder's samples of a datastream, interleaved as the
// image (every component at full size).
wide_image reference_samples(const bytes& data) {
  const auto ref = reference_lossless_arith_decode(data);
  wide_image out{ref.width, ref.height, int(ref.planes.size()), ref.precision, {}};
  for (uint32_t y = 0; y < ref.height; ++y)
    for (uint32_t x = 0; x < ref.width; ++x)
      for (const auto& plane : ref.planes)
        out.samples.push_back(plane.samples[y * plane.width + x]);
  return out;
}

// predictor, precision, point transform (-1: precision - 1)
class LosslessArithRoundTrip : public testing::TestWithParam<std::tuple<int, int, int>> {};

TEST_P(LosslessArithRoundTrip, ReproducesEverySampleAsTheReferenceDecoderReadsIt) {
  const auto [predictor, precision, pt_choice] = GetParam();
  const int pt = pt_choice < 0 ? precision - 1 : pt_choice;
  if (pt >= precision) GTEST_SKIP() << "point transform beyond the precision";
  for (int components : {1, 3}) {
    const wide_image image =
        make_wide_image(13, 7, components, precision, 11 * predictor + precision);
    lossless_params params{predictor, pt, 0};
    params.arithmetic = true;
    const bytes data = encode_lossless(image, params);
    EXPECT_TRUE(has_marker(data, 0xCB));
    EXPECT_FALSE(has_marker(data, 0xC4));  // no Huffman tables
    const auto decoded = decode_lossless(data);
    EXPECT_EQ(decoded.predictor, predictor);
    EXPECT_EQ(decoded.point_transform, pt);
    EXPECT_EQ(decoded.warnings, 0);
    const wide_image want = drop_low_bits(image, pt);
    expect_same_image(decoded.image, want);
    expect_same_image(reference_samples(data), want);
  }
}

INSTANTIATE_TEST_SUITE_P(AllPredictors, LosslessArithRoundTrip,
                         testing::Combine(testing::Range(1, 8), testing::Values(2, 5, 8, 12, 16),
                                          testing::Values(0, 1, -1)));

// Conditioning bounds, restart intervals, extreme differences (32768
// among them) and odd shapes: our decoder and the reference agree with the
// input, and bounds other than the default go into a DAC segment.
TEST(LosslessArith, ConditioningRestartsAndExtremeDifferences) {
  std::vector<wide_image> images = tessera_test::extreme_wide_images();
  images.push_back(make_wide_image(40, 12, 3, 16, 4));
  struct bounds {
    int lower, upper;
  };
  for (const bounds b : {bounds{0, 1}, bounds{0, 0}, bounds{2, 5}, bounds{1, 15}, bounds{15, 15}}) {
    for (const wide_image& image : images) {
      for (int predictor : {1, 4, 7}) {
        for (int restart_rows : {0, 1, 5}) {
          lossless_params params{predictor, 0, restart_rows};
          params.arithmetic = true;
          params.dc_lower = b.lower;
          params.dc_upper = b.upper;
          const bytes data = encode_lossless(image, params);
          EXPECT_EQ(has_marker(data, 0xCC), b.lower != 0 || b.upper != 1);
          const auto decoded = decode_lossless(data);
          EXPECT_EQ(decoded.warnings, 0);
          expect_same_image(decoded.image, image);
          expect_same_image(reference_samples(data), image);
        }
      }
    }
  }
}

// Bounds that no DAC segment can carry are refused when compression starts.
TEST(LosslessArith, BadConditioningIsRefused) {
  const wide_image image = make_wide_image(4, 4, 1, 8, 1);
  lossless_params params{1, 0, 0};
  params.arithmetic = true;
  params.dc_lower = 3;
  params.dc_upper = 2;
  EXPECT_JPEG_ERROR(encode_lossless(image, params), code_of(msg::dac_value));
}

// A source that hands out a few bytes at a time, and one that suspends:
// the same samples as from memory at once.
TEST(LosslessArith, ChunkedAndSuspendingSourcesGiveTheSameSamples) {
  const wide_image image = make_wide_image(23, 9, 3, 16, 21);
  lossless_params params{5, 1, 2};
  params.arithmetic = true;
  const bytes data = encode_lossless(image, params);
  const auto want = decode_lossless(data);
  expect_same_image(want.image, drop_low_bits(image, 1));
  expect_same_image(decode_lossless(data, 7).image, want.image);

  tessera_test::test_decoder dec;
  jpeg_decompressor& obj = *dec.get();
  tessera_test::suspending_source source(data);
  source.attach(&obj);
  while (jpeg_read_header(&obj, 1) == HEADER_SUSPENDED) {
  }
  while (!jpeg_start_decompress(&obj)) ASSERT_EQ(obj.lifecycle_state, DEC_PRELOAD);
  std::vector<uint16_t> samples(want.image.samples.size());
  const size_t stride = size_t(obj.output_width) * size_t(obj.output_channels);
  // One scan: decoded as the rows are read, each read suspending at times.
  int empty_reads = 0;
  while (obj.output_row < obj.output_height) {
    uint16_t* row = samples.data() + obj.output_row * stride;
    empty_reads += tessera_read_scanlines16(&obj, &row, 1) == 0;
  }
  EXPECT_GT(empty_reads, 20);
  EXPECT_GT(source.suspensions, 40);
  while (!jpeg_finish_decompress(&obj)) {
  }
  EXPECT_EQ(samples, want.image.samples);
  EXPECT_TRUE(dec.errors.warnings.empty());
}

// Cut or garbled data decode in full with warnings.
TEST(LosslessArith, DamagedDataDecodeAsFarAsTheyCanWithWarnings) {
  const wide_image image = make_wide_image(30, 12, 1, 12, 9);
  lossless_params params{4, 0, 3};
  params.arithmetic = true;
  const bytes good = encode_lossless(image, params);

  const bytes cut(good.begin(), good.begin() + long(good.size() / 2));
  const auto truncated = decode_lossless(cut);
  EXPECT_GT(truncated.warnings, 0);
  EXPECT_EQ(truncated.image.samples.size(), image.samples.size());
  for (uint32_t x = 0; x < image.width; ++x)
    EXPECT_EQ(truncated.image.at(x, 0, 0), image.at(x, 0, 0));

  bytes garbled = good;
  for (size_t i = good.size() / 3; i < good.size() / 3 + 8; ++i)
    if (garbled[i] != 0xFF && (garbled[i] ^ 0x5A) != 0xFF) garbled[i] ^= 0x5A;
  EXPECT_EQ(decode_lossless(garbled).image.samples.size(), image.samples.size());
  // A segment cut short before a restart marker: the lossless decoder's
  // damage test, for both codings.
}

}  // namespace

namespace {

// A single-scan image is decoded as its rows are read, in a few rows of
// memory: a tall image decodes within a memory limit that its whole
// planes would exceed, Huffman- or arithmetic-coded; five components (one
// scan each) need whole planes and are refused under the same limit.
TEST(LosslessStreaming, OneScanDecodesInBoundedMemory) {
  auto decode_limited = [](const bytes& d, std::vector<uint16_t>& samples) {
    tessera_test::test_decoder dec;
    jpeg_decompressor& obj = *dec.get();
    obj.allocator->memory_limit = 300000;
    tessera_test::memory_source source(d);
    source.attach(&obj);
    jpeg_read_header(&obj, 1);
    jpeg_start_decompress(&obj);
    samples.resize(size_t(obj.output_width) * obj.output_height * size_t(obj.output_channels));
    const size_t stride = size_t(obj.output_width) * size_t(obj.output_channels);
    while (obj.output_row < obj.output_height) {
      uint16_t* row = samples.data() + obj.output_row * stride;
      tessera_read_scanlines16(&obj, &row, 1);
    }
    jpeg_finish_decompress(&obj);
  };
  for (bool arithmetic : {false, true}) {
    lossless_params params{4, 0, 0};
    params.arithmetic = arithmetic;
    const wide_image three = make_wide_image(128, 600, 3, 16, 5);  // 460 kB of samples
    std::vector<uint16_t> samples;
    decode_limited(encode_lossless(three, params), samples);
    EXPECT_EQ(samples, three.samples);
    const wide_image five = make_wide_image(128, 600, 5, 16, 5);
    EXPECT_JPEG_ERROR(decode_limited(encode_lossless(five, params), samples),
                      code_of(msg::memory_limit_exceeded));
  }
}

// Arithmetic-coded rows of one scan are coded as they come, within a
// memory limit that whole planes would exceed (Huffman coding needs the
// whole image for its tables and is refused); markers written after
// jpeg_start_compress still come before the frame.
TEST(LosslessStreaming, OneArithmeticScanEncodesInBoundedMemory) {
  const wide_image image = make_wide_image(128, 600, 3, 16, 6);
  for (bool arithmetic : {true, false}) {
    tessera_test::test_compressor c(128, 600, 3);
    c.obj.allocator->memory_limit = 300000;
    c.obj.precision = 16;
    c.obj.restart_rows = 50;
    tessera_enable_lossless(&c.obj, 6, 0);
    c.obj.use_arithmetic = arithmetic;
    auto encode = [&] {
      jpeg_start_compress(&c.obj, 1);
      const uint8_t note[] = {'h', 'i'};
      jpeg_write_marker(&c.obj, 0xFE, note, 2);
      while (c.obj.next_row < image.height) {
        const uint16_t* row = image.samples.data() + c.obj.next_row * 128 * 3;
        tessera_write_scanlines16(&c.obj, &row, 1);
      }
      jpeg_finish_compress(&c.obj);
    };
    if (!arithmetic) {
      EXPECT_JPEG_ERROR(encode(), code_of(msg::memory_limit_exceeded));
      continue;
    }
    encode();
    const bytes& data = c.sink.data;
    EXPECT_EQ(decode_lossless(data).image.samples, image.samples);
    expect_same_image(reference_samples(data), image);
    size_t com = 0, sof = 0;
    for (size_t i = 0; i + 1 < data.size() && sof == 0; ++i) {
      if (data[i] == 0xFF && data[i + 1] == 0xFE) com = i;
      if (data[i] == 0xFF && data[i + 1] == 0xCB) sof = i;
    }
    EXPECT_NE(com, 0u);
    EXPECT_LT(com, sof);
  }
}

}  // namespace
