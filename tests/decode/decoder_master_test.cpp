// Output geometry: scaling, per-component inverse-DCT sizes, channel counts
// and the merged-upsampling choice.
#include "decode/decoder_master.h"

#include <gtest/gtest.h>

#include "support/decode_harness.h"
#include "support/jpeg_builder.h"

namespace {

using tessera_test::builder_component;
using tessera_test::memory_source;
using tessera_test::test_decoder;
using bytes = std::vector<uint8_t>;

// Builds a JPEG that ends after its headers, reads them from memory and checks the output geometry
// computed from them. A test then sets scale, colour or upsampling fields on the decoder, calls
// jpeg_calc_output_dimensions and reads the results from the same object. No pixel is decoded, so
// a table of cases costs little. Several tests recompute on one decoder, which also shows that a
// result follows the current fields and not the previous call.
struct header_fixture {
  bytes data;
  test_decoder dec;
  std::unique_ptr<memory_source> src;
  header_fixture(int width, int height, std::vector<builder_component> comps) {
    tessera_test::sequential_image img;
    img.width = width;
    img.height = height;
    img.components = std::move(comps);
    data = tessera_test::make_header_only(img);
    src = std::make_unique<memory_source>(data);
    src->attach(dec.get());
    EXPECT_EQ(jpeg_read_header(dec.get(), 1), HEADER_IMAGE_FOUND);
  }
};

// The ratio is rounded up to a block of 1, 2, 4 or 8 samples. For 1/3, 8/3 = 2.67 becomes 4, so
// 100x75 gives 50 by 37.5, and the height rounds up to 38. Ratios above 1 stop at 8 and a zero
// numerator ends at 1.
TEST(DecoderMaster, ScalingRoundsUpAndPicksBlockSize) {
  header_fixture f(100, 75, {{1}});
  struct {
    uint32_t num, den, width, height;
    int block;
  } cases[] = {
      {1, 3, 50, 38, 4},
      {1, 8, 13, 10, 1},
      {3, 4, 100, 75, 8},
      {1, 4, 25, 19, 2},
      {1, 100, 13, 10, 1},
      {2, 1, 100, 75, 8},
      {0, 1, 13, 10, 1},
      {0x20000000u, 0x20000000u, 100, 75, 8},  // 1/1 whose x8 would wrap in 32 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.num << "/" << c.den);
    f.dec->scale_numerator = c.num;
    f.dec->scale_denominator = c.den;
    jpeg_calc_output_dimensions(f.dec.get());
    EXPECT_EQ(f.dec->output_width, c.width);
    EXPECT_EQ(f.dec->output_height, c.height);
    EXPECT_EQ(f.dec->min_scaled_block, c.block);
    EXPECT_EQ(f.dec->components[0].scaled_block, c.block);
  }
}

// Luma is 2x2 against chroma, so at 1/2 luma uses 4 and chroma can double to 8: its 32 samples
// already match the output width of 64/2.
TEST(DecoderMaster, SubsampledChromaUsesLargerInverseDct) {
  header_fixture f(64, 48, {{1, 2, 2}, {2, 1, 1}, {3, 1, 1}});
  f.dec->scale_denominator = 2;
  jpeg_calc_output_dimensions(f.dec.get());
  EXPECT_EQ(f.dec->components[0].scaled_block, 4);
  EXPECT_EQ(f.dec->components[1].scaled_block, 8);
  EXPECT_EQ(f.dec->components[2].sampled_width, 32u);  // no upsampling needed
  EXPECT_EQ(f.dec->components[0].sampled_height, 24u);
  // At full size chroma is at the limit of 8 and cannot double, so its 32 samples must still be
  // stretched to 64.
  f.dec->scale_denominator = 1;
  jpeg_calc_output_dimensions(f.dec.get());
  EXPECT_EQ(f.dec->components[1].scaled_block, 8);
  EXPECT_EQ(f.dec->components[1].sampled_width, 32u);
  f.dec->scale_denominator = 8;
  jpeg_calc_output_dimensions(f.dec.get());
  EXPECT_EQ(f.dec->components[0].scaled_block, 1);
  EXPECT_EQ(f.dec->components[1].scaled_block, 2);
}

// An unknown space keeps the three components of the file. Quantizing leaves the colour channels
// at 4 but delivers one channel per pixel.
TEST(DecoderMaster, ChannelCounts) {
  header_fixture f(16, 16, {{1}, {2}, {3}});
  struct {
    color_space space;
    bool quantize;
    int color_channels, channels;
  } cases[] = {{CS_RGB, false, 4, 4},  {CS_YCC, false, 3, 3},     {CS_GRAY, false, 1, 1},
               {CS_CMYK, false, 4, 4}, {CS_UNKNOWN, false, 3, 3}, {CS_RGB, true, 4, 1}};
  for (const auto& c : cases) {
    f.dec->output_color_space = c.space;
    f.dec->quantize = c.quantize;
    jpeg_calc_output_dimensions(f.dec.get());
    EXPECT_EQ(f.dec->output_color_channels, c.color_channels);
    EXPECT_EQ(f.dec->output_channels, c.channels);
  }
}

TEST(DecoderMaster, MergedUpsamplingEligibility) {
  struct {
    int h0, v0;
    bool fancy;
    uint32_t den;
    int rows;
  } cases[] = {
      {2, 1, false, 1, 1}, {2, 2, false, 1, 2}, {2, 2, true, 1, 1},
      {1, 1, false, 1, 1}, {2, 2, false, 2, 1},  // at 1/2 chroma gets its own size
  };
  // The sampling factors come from the header, so each case needs a fixture of its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.h0 << "x" << c.v0 << " fancy " << c.fancy);
    header_fixture f(32, 32, {{1, c.h0, c.v0}, {2}, {3}});
    f.dec->fancy_upsampling = c.fancy;
    f.dec->scale_denominator = c.den;
    jpeg_calc_output_dimensions(f.dec.get());
    EXPECT_EQ(f.dec->recommended_rows, c.rows);
    // Merged 2x1 still recommends one row, so the row count alone cannot tell it from the unmerged
    // cases.
    EXPECT_EQ(tessera::merged_upsampling_eligible(f.dec.get()),
              c.rows > 1 || (c.h0 == 2 && c.v0 == 1 && !c.fancy));
  }
}

}  // namespace
