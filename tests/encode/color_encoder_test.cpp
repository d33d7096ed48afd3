// Color encoder: fixed-point YCbCr values, CMYK to YCCK, plane copies and
// the validation of color space pairings.
#include "encode/color_encoder.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "support/test_errors.h"

namespace {

using namespace tessera;

// Checks the conversion of one pixel row into component planes, and the refusal of unsupported
// setups. The fixture writes the image and color fields straight into the compressor, without
// jpeg_set_defaults, so a test controls the exact pairing. convert() then follows the required
// order: create the encoder, set up the pass, convert the row. The rejection test stops at
// create_color_encoder, where the pairing is checked, and needs no pixels.
struct color_fixture {
  jpeg_compressor obj{};
  tessera_test::test_error_handler handler;
  color_fixture(color_space in, int32_t channels, color_space file, int32_t components,
                uint32_t width = 1) {
    // Creation can already report errors through this handler, so it is attached first.
    obj.error_handler = handler.get();
    jpeg_create_compress(&obj);
    obj.image_width = width;
    obj.image_height = 1;
    obj.input_color_space = in;
    obj.input_channels = channels;
    obj.file_color_space = file;
    obj.component_count = components;
  }
  // The destructor body runs before the members are destroyed, so the handler is still alive
  // during this call.
  ~color_fixture() { jpeg_destroy_compress(&obj); }

  // Converts one row of pixels and returns the planes, plane by plane.
  std::vector<std::vector<uint8_t>> convert(std::vector<uint8_t> pixels) {
    create_color_encoder(&obj);
    obj.color_encoder->setup_pass(&obj);
    std::vector<std::vector<uint8_t>> planes(size_t(obj.component_count),
                                             std::vector<uint8_t>(obj.image_width));
    std::vector<sample_row> rows(planes.size());
    // convert_rows takes a list of row lists, one per component. plane_ptrs keeps addresses of
    // elements of rows, so rows is sized beforehand and must not grow afterwards.
    std::vector<sample_rows> plane_ptrs(planes.size());
    for (size_t c = 0; c < planes.size(); c++) {
      rows[c] = planes[c].data();
      plane_ptrs[c] = &rows[c];
    }
    sample_row in = pixels.data();
    obj.color_encoder->convert_rows(&obj, &in, plane_ptrs.data(), 0, 1);
    return planes;
  }
};

TEST(ColorEncoder, BgrxToYcc) {
  struct {
    std::array<uint8_t, 4> bgrx;
    std::array<uint8_t, 3> ycc;
  } cases[] = {
      {{0, 0, 0, 77}, {0, 128, 128}},          {{255, 255, 255, 0}, {255, 128, 128}},
      {{0, 0, 255, 9}, {76, 85, 255}},   // red
      {{255, 0, 0, 0}, {29, 255, 107}},  // blue
      {{0, 255, 0, 0}, {150, 44, 21}},   // green
      {{128, 128, 128, 255}, {128, 128, 128}},
  };
  // Red sits in the third byte, so {0, 0, 255, 9} is pure red: 0.299 x 255 = 76.2 gives Y 76. The
  // fourth byte varies between cases and must not affect the result.
  for (const auto& c : cases) {
    color_fixture f(CS_RGB, 4, CS_YCC, 3);
    auto planes = f.convert({c.bgrx.begin(), c.bgrx.end()});
    EXPECT_EQ(planes[0][0], c.ycc[0])
        << int(c.bgrx[2]) << "," << int(c.bgrx[1]) << "," << int(c.bgrx[0]);
    EXPECT_EQ(planes[1][0], c.ycc[1]);
    EXPECT_EQ(planes[2][0], c.ycc[2]);
  }
}

TEST(ColorEncoder, TablesHoldTheFoldedConstants) {
  color_fixture f(CS_RGB, 4, CS_YCC, 3);
  // The pixel is irrelevant here; the call is needed to create the encoder and fill its tables.
  f.convert({0, 0, 0, 0});
  const int32_t* t = f.obj.color_encoder->ycc_tables;
  EXPECT_EQ(t[kYFromR + 255], 19595 * 255);
  // The blue part of Y carries the rounding half of 16-bit fixed point. For red, 19595 x 255 +
  // 32768 = 5029493, and shifting right by 16 gives 76.
  EXPECT_EQ(t[kYFromB + 0], 32768);
  // This is 128 x 65536 + 32767. The half is one short so that full blue, 32768 x 255 + 8421375 =
  // 16777215, shifts down to 255 and not 256.
  EXPECT_EQ(t[kCbFromB + 0], 8421375);
  EXPECT_EQ(t[kCrFromB + 10], -53290);
}

TEST(ColorEncoder, BgrxToGrayAndOddWidths) {
  color_fixture f(CS_RGB, 4, CS_GRAY, 1, 3);
  auto planes = f.convert({0, 0, 255, 1, 255, 0, 0, 2, 255, 255, 255, 3});
  EXPECT_EQ(planes[0], (std::vector<uint8_t>{76, 29, 255}));
}

TEST(ColorEncoder, CmykToYcck) {
  color_fixture f(CS_CMYK, 4, CS_YCCK, 4);
  auto planes = f.convert({0, 0, 0, 200});
  EXPECT_EQ(planes[0][0], 255);
  EXPECT_EQ(planes[1][0], 128);
  EXPECT_EQ(planes[2][0], 128);
  EXPECT_EQ(planes[3][0], 200);
  color_fixture cyan(CS_CMYK, 4, CS_YCCK, 4);
  planes = cyan.convert({255, 0, 0, 7});  // cyan ink leaves green and blue: r = 0
  // With r = 0 and g = b = 255, Y is (0.587 + 0.114) x 255 = 178.8, rounded to 179. K passes
  // through unchanged.
  EXPECT_EQ(planes[0][0], 179);
  EXPECT_EQ(planes[3][0], 7);
}

TEST(ColorEncoder, CopiesAndDeinterleaves) {
  {
    color_fixture f(CS_YCC, 3, CS_GRAY, 1, 2);
    EXPECT_EQ(f.convert({10, 20, 30, 40, 50, 60})[0], (std::vector<uint8_t>{10, 40}));
  }
  {
    color_fixture f(CS_YCC, 3, CS_YCC, 3, 2);
    auto planes = f.convert({10, 20, 30, 40, 50, 60});
    EXPECT_EQ(planes[1], (std::vector<uint8_t>{20, 50}));
    EXPECT_EQ(planes[2], (std::vector<uint8_t>{30, 60}));
  }
  {
    color_fixture f(CS_CMYK, 4, CS_CMYK, 4);
    auto planes = f.convert({1, 2, 3, 4});
    for (size_t c = 0; c < 4; c++) EXPECT_EQ(planes[c][0], c + 1);
  }
  {
    color_fixture f(CS_UNKNOWN, 2, CS_UNKNOWN, 2);
    auto planes = f.convert({5, 6});
    EXPECT_EQ(planes[0][0], 5);
    EXPECT_EQ(planes[1][0], 6);
  }
  {
    color_fixture f(CS_GRAY, 1, CS_GRAY, 1, 3);
    EXPECT_EQ(f.convert({7, 8, 9})[0], (std::vector<uint8_t>{7, 8, 9}));
  }
}

TEST(ColorEncoder, RejectsBadPairings) {
  // Code 9 is a wrong channel count, 10 a wrong component count and 27 an unsupported pairing. The
  // counts are checked before the pairing: RGB to RGB gives 10 with four components but 27 with
  // three.
  struct {
    color_space in;
    int32_t channels;
    color_space file;
    int32_t components;
    int32_t code;
  } cases[] = {
      {CS_RGB, 3, CS_YCC, 3, 9},  // RGB pixels are four bytes
      {CS_YCC, 4, CS_YCC, 3, 9},          {CS_GRAY, 3, CS_GRAY, 1, 9},
      {CS_UNKNOWN, 0, CS_UNKNOWN, 1, 9},  {CS_RGB, 4, CS_YCC, 4, 10},
      {CS_RGB, 4, CS_GRAY, 3, 10},        {CS_RGB, 4, CS_RGB, 3, 27},  // never an RGB-coded file
      {CS_RGB, 4, CS_RGB, 4, 10},         {CS_GRAY, 1, CS_YCC, 3, 27},
      {CS_CMYK, 4, CS_YCC, 3, 27},        {CS_YCCK, 4, CS_CMYK, 4, 27},
      {CS_UNKNOWN, 2, CS_UNKNOWN, 3, 10}, {CS_GRAY, 1, CS_UNKNOWN, 1, 27},
  };
  for (const auto& c : cases) {
    color_fixture f(c.in, c.channels, c.file, c.components);
    SCOPED_TRACE(testing::Message() << "in " << c.in << "/" << c.channels << " file " << c.file
                                    << "/" << c.components);
    EXPECT_JPEG_ERROR(create_color_encoder(&f.obj), c.code);
  }
}

}  // namespace
