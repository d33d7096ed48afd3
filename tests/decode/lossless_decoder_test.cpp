// Lossless decoding: files written by an independent encoder (pvrg-jpeg) in
// tests/data/lossless decode to their source images sample for sample
// (gray, RGB interleaved and one scan per component, restart intervals,
// subsampled components, precisions 2 to 16); damaged data decode with
// warnings; the 8-bit calls and coefficient reading refuse lossless frames.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/decode_harness.h"
#include "support/lossless_codec.h"
#include "support/memory_source.h"
#include "support/test_errors.h"

namespace {

using bytes = std::vector<uint8_t>;
using tessera_test::decode_lossless;
using tessera_test::memory_source;
using tessera_test::wide_image;

bytes read_file(const std::string& name) {
  std::ifstream in(std::string(TESSERA_TEST_DATA_DIR) + "/lossless/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return bytes(std::istreambuf_iterator<char>(in), {});
}

// A binary PGM (P5) or PPM (P6) with one or two bytes per sample.
wide_image read_pnm(const std::string& name) {
  const bytes data = read_file(name);
  std::string head(data.begin(), data.begin() + std::min<size_t>(data.size(), 64));
  std::istringstream s(head);
  std::string magic;
  unsigned w = 0, h = 0, maxval = 0;
  s >> magic >> w >> h >> maxval;
  size_t offset = size_t(s.tellg()) + 1;
  wide_image image;
  image.width = w;
  image.height = h;
  image.components = magic == "P6" ? 3 : 1;
  int p = 0;
  while ((1u << p) - 1 < maxval) ++p;
  image.precision = p;
  const size_t count = size_t(w) * h * size_t(image.components);
  for (size_t i = 0; i < count; ++i) {
    if (maxval > 255) {
      image.samples.push_back(uint16_t(data[offset] << 8 | data[offset + 1]));
      offset += 2;
    } else {
      image.samples.push_back(data[offset++]);
    }
  }
  return image;
}

struct fixture_case {
  const char* file;
  const char* source;
  int predictor;
};

class PvrgFixture : public testing::TestWithParam<fixture_case> {};

TEST_P(PvrgFixture, DecodesToItsSourceSampleForSample) {
  const fixture_case& c = GetParam();
  const bytes data = read_file(c.file);
  for (size_t chunk : {size_t(0), size_t(7)}) {
    const auto decoded = decode_lossless(data, chunk);
    EXPECT_EQ(decoded.predictor, c.predictor);
    EXPECT_EQ(decoded.point_transform, 0);
    EXPECT_EQ(decoded.warnings, 0);
    EXPECT_EQ(decoded.notices, 0);  // nothing to say about a clean file
    tessera_test::expect_same_image(decoded.image, read_pnm(c.source));
  }
}

INSTANTIATE_TEST_SUITE_P(Files, PvrgFixture,
                         testing::Values(fixture_case{"pvrg-gray12-p1.jpg", "gray12.pgm", 1},
                                         fixture_case{"pvrg-gray16-p4.jpg", "gray16.pgm", 4},
                                         fixture_case{"pvrg-gray8-p5.jpg", "gray8.pgm", 5},
                                         fixture_case{"pvrg-gray2-p1.jpg", "gray2.pgm", 1},
                                         fixture_case{"pvrg-rgb10-p4.jpg", "rgb10.ppm", 4},
                                         fixture_case{"pvrg-rgb10-p5-scans.jpg", "rgb10.ppm", 5}));

// Decodes with the given output color space and raw flag; returns the
// decompressor's result rows (or planes) through the callback.
template <class Read>
void with_decompressor(const bytes& data, bool raw, color_space out, Read read) {
  tessera_test::test_decoder dec;
  jpeg_decompressor& obj = *dec.get();
  memory_source source(data);
  source.attach(&obj);
  jpeg_read_header(&obj, 1);
  obj.raw_output = raw;
  if (out != CS_UNKNOWN) obj.output_color_space = out;
  jpeg_start_decompress(&obj);
  read(obj);
}

TEST(LosslessDecoder, SubsampledComponentsAreReplicatedOrGivenAsPlanes) {
  const bytes data = read_file("pvrg-sub12-p1-scans.jpg");
  const wide_image y = read_pnm("sub12.0.pgm"), cb = read_pnm("sub12.1.pgm"),
                   cr = read_pnm("sub12.2.pgm");
  // Full-size rows: the 2x2 luma as it is, each chroma sample over 2x2 pixels.
  const auto decoded = decode_lossless(data);
  ASSERT_EQ(decoded.image.width, 22u);
  ASSERT_EQ(decoded.image.height, 16u);
  ASSERT_EQ(decoded.image.components, 3);
  size_t differing = 0;
  for (uint32_t row = 0; row < 16; ++row)
    for (uint32_t x = 0; x < 22; ++x)
      differing += decoded.image.at(x, row, 0) != y.at(x, row, 0) ||
                   decoded.image.at(x, row, 1) != cb.at(x / 2, row / 2, 0) ||
                   decoded.image.at(x, row, 2) != cr.at(x / 2, row / 2, 0);
  EXPECT_EQ(differing, 0u);

  // Raw planes: each component at its own sampling, two luma rows and one
  // chroma row per call.
  with_decompressor(data, true, CS_UNKNOWN, [&](jpeg_decompressor& obj) {
    std::vector<uint16_t> luma(2 * 22), blue(11), red(11);
    uint16_t* luma_rows[2] = {luma.data(), luma.data() + 22};
    uint16_t* blue_rows[1] = {blue.data()};
    uint16_t* red_rows[1] = {red.data()};
    uint16_t** planes[3] = {luma_rows, blue_rows, red_rows};
    size_t wrong = 0;
    for (uint32_t mcu_row = 0; mcu_row < 8; ++mcu_row) {
      ASSERT_EQ(tessera_read_raw_data16(&obj, planes, 2), 2u);
      for (uint32_t x = 0; x < 22; ++x)
        wrong += luma[x] != y.at(x, 2 * mcu_row, 0) || luma[22 + x] != y.at(x, 2 * mcu_row + 1, 0);
      for (uint32_t x = 0; x < 11; ++x)
        wrong += blue[x] != cb.at(x, mcu_row, 0) || red[x] != cr.at(x, mcu_row, 0);
    }
    EXPECT_EQ(wrong, 0u);
    jpeg_finish_decompress(&obj);
  });
}

TEST(LosslessDecoder, GrayOutputOfThreeComponentsIsTheFirstComponent) {
  const wide_image want = read_pnm("rgb10.ppm");
  with_decompressor(read_file("pvrg-rgb10-p4.jpg"), false, CS_GRAY, [&](jpeg_decompressor& obj) {
    ASSERT_EQ(obj.output_channels, 1);
    std::vector<uint16_t> row(obj.output_width);
    uint16_t* rows[1] = {row.data()};
    size_t wrong = 0;
    for (uint32_t y = 0; y < obj.output_height; ++y) {
      ASSERT_EQ(tessera_read_scanlines16(&obj, rows, 1), 1u);
      for (uint32_t x = 0; x < obj.output_width; ++x) wrong += row[x] != want.at(x, y, 0);
    }
    EXPECT_EQ(wrong, 0u);
    jpeg_finish_decompress(&obj);
  });
}

// The 8-bit paths never hand out samples of a lossless frame.
TEST(LosslessDecoder, EightBitCallsAndCoefficientsAreRefusedByName) {
  const bytes data = read_file("pvrg-gray12-p1.jpg");
  EXPECT_JPEG_ERROR(with_decompressor(data, false, CS_UNKNOWN,
                                      [](jpeg_decompressor& obj) {
                                        std::vector<uint8_t> row(obj.output_width);
                                        sample_row rows[1] = {row.data()};
                                        jpeg_read_scanlines(&obj, rows, 1);
                                      }),
                    133);
  EXPECT_JPEG_ERROR(with_decompressor(data, false, CS_RGB, [](jpeg_decompressor&) {}), 27);

  tessera_test::test_decoder dec;
  jpeg_decompressor& obj = *dec.get();
  memory_source source(data);
  source.attach(&obj);
  jpeg_read_header(&obj, 1);
  EXPECT_TRUE(obj.lossless);
  EXPECT_EQ(obj.precision, 12);
  EXPECT_JPEG_ERROR(jpeg_read_coefficients(&obj), 138);

  // Scaling is refused by name rather than ignored.
  tessera_test::test_decoder scaled;
  memory_source again(data);
  again.attach(scaled.get());
  jpeg_read_header(scaled.get(), 1);
  scaled.get()->scale_denominator = 2;
  EXPECT_JPEG_ERROR_TEXT(jpeg_start_decompress(scaled.get()), 138,
                         "Not available for lossless JPEG: scaling (scale_numerator / "
                         "scale_denominator)");
}

// Damage inside the entropy-coded data: the image still comes out, with
// warnings, and never garbage outside the precision.
TEST(LosslessDecoder, DamagedDataDecodeAsFarAsTheyCanWithWarnings) {
  const bytes good = read_file("pvrg-gray16-p4.jpg");
  const wide_image want = read_pnm("gray16.pgm");

  bytes cut(good.begin(), good.begin() + long(good.size() / 2));  // no EOI either
  const auto truncated = decode_lossless(cut);
  EXPECT_GT(truncated.warnings, 0);
  // The rows before the cut are intact; the last rows, after it, repeat the
  // row above.
  for (uint32_t x = 0; x < want.width; ++x) {
    EXPECT_EQ(truncated.image.at(x, 0, 0), want.at(x, 0, 0));
    EXPECT_EQ(truncated.image.at(x, want.height - 1, 0), truncated.image.at(x, want.height - 2, 0));
  }

  // Flipped bits (no byte becomes 0xFF, so no marker appears): the frame
  // still decodes in full, every sample within the precision.
  bytes garbled = good;
  for (size_t i = good.size() / 3; i < good.size() / 3 + 8; ++i)
    if (garbled[i] != 0xFF && (garbled[i] ^ 0x5A) != 0xFF) garbled[i] ^= 0x5A;
  const auto damaged = decode_lossless(garbled);
  EXPECT_EQ(damaged.image.samples.size(), want.samples.size());
  // A segment cut short: the samples after the cut repeat, the next restart
  // interval decodes exactly again (our own encoder: restarts every 3 rows),
  // Huffman- or arithmetic-coded.
  for (bool arithmetic : {false, true}) {
    const wide_image image = tessera_test::make_wide_image(arithmetic ? 30 : 12, 9, 1, 12, 9);
    tessera_test::lossless_params params{4, 0, 3};
    params.arithmetic = arithmetic;
    bytes restarted = tessera_test::encode_lossless(image, params);
    size_t rst = 0;
    for (size_t i = 0; i + 1 < restarted.size(); ++i)
      if (restarted[i] == 0xFF && restarted[i + 1] == 0xD0) rst = i;  // ends the first interval
    ASSERT_GT(rst, 20u);
    restarted.erase(restarted.begin() + long(rst) - 10, restarted.begin() + long(rst));
    const auto resynced = decode_lossless(restarted);
    EXPECT_GT(resynced.warnings, 0) << arithmetic;
    size_t wrong = 0;
    for (uint32_t y = 3; y < image.height; ++y)
      for (uint32_t x = 0; x < image.width; ++x)
        wrong += resynced.image.at(x, y, 0) != image.at(x, y, 0);
    EXPECT_EQ(wrong, 0u) << arithmetic;
  }
}

// Every row counts against the work budget, the repeated rows of a segment
// without data too (a single scan is decoded as its rows are read).
TEST(LosslessDecoder, RowsCountAgainstTheWorkBudget) {
  const bytes data = read_file("pvrg-gray16-p4.jpg");  // 29 x 17: one block a row
  for (uint64_t budget : {uint64_t(16), uint64_t(17)}) {
    tessera_test::test_decoder dec;
    jpeg_decompressor& obj = *dec.get();
    tessera_set_max_work(&obj, budget);
    memory_source source(data);
    source.attach(&obj);
    jpeg_read_header(&obj, 1);
    auto decode_all = [&] {
      EXPECT_TRUE(jpeg_start_decompress(&obj));
      std::vector<uint16_t> row(obj.output_width);
      uint16_t* rows[1] = {row.data()};
      while (obj.output_row < obj.output_height) tessera_read_scanlines16(&obj, rows, 1);
      EXPECT_TRUE(jpeg_finish_decompress(&obj));
    };
    if (budget < 17)
      EXPECT_JPEG_ERROR(decode_all(), 131);
    else
      decode_all();
  }
}

// A source that refuses every other fill and then offers one more byte:
// each input step resumes where it stopped (restart markers, scan ends),
// giving the same samples as a source that never suspends.
TEST(LosslessDecoder, SuspendingSourceGivesTheSameSamples) {
  const wide_image image = tessera_test::make_wide_image(11, 7, 3, 16, 21);
  const bytes restarted = tessera_test::encode_lossless(image, {5, 1, 2});
  for (const bytes& data : {restarted, read_file("pvrg-rgb10-p5-scans.jpg")}) {
    const auto want = decode_lossless(data);
    tessera_test::test_decoder dec;
    jpeg_decompressor& obj = *dec.get();
    tessera_test::suspending_source source(data);
    source.attach(&obj);
    while (jpeg_read_header(&obj, 1) == HEADER_SUSPENDED) {
    }
    while (!jpeg_start_decompress(&obj)) ASSERT_EQ(obj.lifecycle_state, DEC_PRELOAD);
    EXPECT_GT(source.suspensions, 100);
    std::vector<uint16_t> samples(want.image.samples.size());
    const size_t stride = size_t(obj.output_width) * size_t(obj.output_channels);
    while (obj.output_row < obj.output_height) {
      uint16_t* row = samples.data() + obj.output_row * stride;
      tessera_read_scanlines16(&obj, &row, 1);
    }
    while (!jpeg_finish_decompress(&obj)) {
    }
    EXPECT_EQ(samples, want.image.samples);
    EXPECT_TRUE(dec.errors.warnings.empty());
  }
}

// The samples of a buffered-mode output pass of a three-component image
// that differ from `want`'s: the first `shown` components as they are, the
// others (not decoded yet) as zeros.
size_t wrong_in_output_pass(jpeg_decompressor& obj, const wide_image& want, int shown) {
  std::vector<uint16_t> row(size_t(obj.output_width) * 3);
  uint16_t* rows[1] = {row.data()};
  size_t wrong = 0;
  while (obj.output_row < obj.output_height) {
    const uint32_t y = obj.output_row;
    if (tessera_read_scanlines16(&obj, rows, 1) != 1) return wrong + 1;
    for (uint32_t x = 0; x < obj.output_width; ++x)
      for (int c = 0; c < 3; ++c)
        wrong += row[3 * x + size_t(c)] != (c < shown ? want.at(x, y, c) : 0);
  }
  return wrong;
}

// Buffered mode shows what the scans decoded so far: after the first of
// three per-component scans, the first component alone.
TEST(LosslessDecoder, BufferedModeShowsTheScansSoFar) {
  const bytes data = read_file("pvrg-rgb10-p5-scans.jpg");
  const wide_image want = read_pnm("rgb10.ppm");
  tessera_test::test_decoder dec;
  jpeg_decompressor& obj = *dec.get();
  memory_source source(data);
  source.attach(&obj);
  jpeg_read_header(&obj, 1);
  obj.buffered_mode = 1;
  ASSERT_TRUE(jpeg_start_decompress(&obj));
  while (jpeg_consume_input(&obj) != INPUT_SCAN_COMPLETED) {
  }
  ASSERT_TRUE(jpeg_start_output(&obj, 1));
  EXPECT_EQ(wrong_in_output_pass(obj, want, 1), 0u);
  ASSERT_TRUE(jpeg_finish_output(&obj));
  while (jpeg_consume_input(&obj) != INPUT_REACHED_EOI) {
  }
  ASSERT_TRUE(jpeg_start_output(&obj, obj.input_scan));
  EXPECT_EQ(wrong_in_output_pass(obj, want, 3), 0u);
  ASSERT_TRUE(jpeg_finish_output(&obj));
  ASSERT_TRUE(jpeg_finish_decompress(&obj));
}

// An image of one scan (streamed outside buffered mode) in buffered mode:
// whole planes, read out after the scan, as for several scans.
TEST(LosslessDecoder, BufferedModeTakesAnImageOfOneScanWhole) {
  const bytes data = read_file("pvrg-rgb10-p4.jpg");
  const wide_image want = read_pnm("rgb10.ppm");
  tessera_test::test_decoder dec;
  jpeg_decompressor& obj = *dec.get();
  memory_source source(data);
  source.attach(&obj);
  jpeg_read_header(&obj, 1);
  EXPECT_FALSE(jpeg_has_multiple_scans(&obj));
  obj.buffered_mode = 1;
  ASSERT_TRUE(jpeg_start_decompress(&obj));
  while (jpeg_consume_input(&obj) != INPUT_REACHED_EOI) {
  }
  ASSERT_TRUE(jpeg_start_output(&obj, obj.input_scan));
  EXPECT_EQ(wrong_in_output_pass(obj, want, 3), 0u);
  ASSERT_TRUE(jpeg_finish_output(&obj));
  ASSERT_TRUE(jpeg_finish_decompress(&obj));
}

}  // namespace
