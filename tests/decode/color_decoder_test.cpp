// Color decoder: conversion choice, the BGRX layout, exact YCbCr arithmetic
// and the rejected pairs.
#include "decode/color_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/hand_decompressor.h"

namespace {

using tessera_test::hand_decompressor;
using tessera_test::sample_image;

// Sets up a decompressor by hand with one two-row sample plane per component. The object points
// into `comps`, which therefore gets its full size at construction and must not be resized
// afterwards.
struct color_fixture {
  hand_decompressor hand;
  std::vector<jpeg_component> comps;
  std::vector<sample_image> planes;
  std::vector<sample_rows> plane_ptrs;

  color_fixture(color_space file_space, int count, color_space out_space, uint32_t width)
      : hand(out_space, 0, width, 1), comps(count) {
    hand.obj.quantize = 0;
    hand.obj.file_color_space = file_space;
    hand.obj.component_count = count;
    hand.obj.components = comps.data();
    for (int i = 0; i < count; ++i) {
      comps[i].index = i;
      // Starts as needed, so a cleared flag seen later was cleared by create_color_decoder.
      comps[i].needed = 1;
      planes.emplace_back(width, 2);
    }
    // Row pointers are collected only after all planes exist, because growing the vector may move
    // the planes.
    for (auto& p : planes) plane_ptrs.push_back(p.rows());
  }
  jpeg_decompressor* obj() { return &hand.obj; }
  // Kept apart from the constructor so that a test can first change the object, such as its
  // quantize flag or color spaces.
  void create() { tessera::create_color_decoder(obj()); }
  // Converts row 1 of the planes into `out` (pre-filled with 0xEE).
  std::vector<sample_t> convert() {
    // Needs create() to have run, since the channel count it sets gives the buffer size. The 0xEE
    // fill reveals bytes the converter leaves alone.
    std::vector<sample_t> out(obj()->output_width * obj()->output_color_channels, 0xEE);
    sample_row row = out.data();
    // Reading from row 1 instead of 0 also checks that the converter honors the input row offset.
    obj()->color_decoder->convert_rows(obj(), plane_ptrs.data(), 1, &row, 1);
    return out;
  }
};

TEST(ColorDecoder, YccToRgbWritesBlueGreenRedAndLeavesTheFourthByte) {
  color_fixture f(CS_YCC, 3, CS_RGB, 3);
  f.create();
  EXPECT_EQ(f.obj()->output_color_channels, 4);
  EXPECT_EQ(f.obj()->output_channels, 4);
  const uint8_t ycc[3][3] = {{128, 128, 128}, {76, 85, 255}, {0, 255, 0}};
  for (int px = 0; px < 3; ++px)
    for (int c = 0; c < 3; ++c) f.planes[c].at(1, px) = ycc[px][c];
  auto out = f.convert();
  // (128,128,128) -> gray 128.
  EXPECT_EQ(std::vector<sample_t>(out.begin(), out.begin() + 4),
            (std::vector<sample_t>{128, 128, 128, 0xEE}));
  // (76, 85, 255): red 76 + 178 = 254, green 0, blue 76 - 76 = 0.
  EXPECT_EQ(out[4 + 2], 254);
  EXPECT_EQ(out[4 + 1], 0);
  EXPECT_EQ(out[4 + 0], 0);
  EXPECT_EQ(out[4 + 3], 0xEE);
  // y 0, cb 255: blue 0 + (116130 x 127 + 32768) >> 16 = 225; red clamps to 0.
  EXPECT_EQ(out[8 + 0], 225);
  // Cr 0 gives (91881 x -128 + 32768) >> 16 = -179, which is below zero and so clamps.
  EXPECT_EQ(out[8 + 2], 0);
}

// Red and blue entries are final offsets, already rounded and shifted down by 16 bits. Green
// entries keep their fraction, because the two are summed before a single shift; the rounding
// half, 32768, therefore sits in the Cb table alone.
TEST(ColorDecoder, YccTablesRoundAsSpecified) {
  color_fixture f(CS_YCC, 3, CS_RGB, 1);
  tessera::ycc_rgb_tables t = tessera::build_ycc_rgb_tables(f.obj());
  EXPECT_EQ(t.red_from_cr[255], (91881 * 127 + 32768) >> 16);
  EXPECT_EQ(t.red_from_cr[0], (91881 * -128 + 32768) >> 16);
  // (116130 x -128 + 32768) / 65536 is about -226.3, and the arithmetic shift rounds down to -227,
  // where truncation would give -226.
  EXPECT_EQ(t.blue_from_cb[0], -227);
  EXPECT_EQ(t.green_from_cr[128], 0);
  EXPECT_EQ(t.green_from_cb[128], 32768);
  EXPECT_EQ(t.green_from_cr[0], 46802 * 128);
}

TEST(ColorDecoder, GrayToRgbAndGrayFromYcc) {
  {
    color_fixture f(CS_GRAY, 1, CS_RGB, 2);
    f.create();
    f.planes[0].at(1, 0) = 17;
    f.planes[0].at(1, 1) = 201;
    EXPECT_EQ(f.convert(), (std::vector<sample_t>{17, 17, 17, 0xEE, 201, 201, 201, 0xEE}));
  }
  {
    color_fixture f(CS_YCC, 3, CS_GRAY, 2);
    f.create();
    EXPECT_EQ(f.obj()->output_color_channels, 1);
    // Gray output is the Y plane itself, so both chroma components are marked as not needed.
    EXPECT_TRUE(f.comps[0].needed);
    EXPECT_FALSE(f.comps[1].needed);
    EXPECT_FALSE(f.comps[2].needed);
    f.planes[0].at(1, 0) = 3;
    f.planes[0].at(1, 1) = 4;
    EXPECT_EQ(f.convert(), (std::vector<sample_t>{3, 4}));
  }
}

TEST(ColorDecoder, YcckToCmykInvertsTheRgbAndKeepsK) {
  color_fixture f(CS_YCCK, 4, CS_CMYK, 1);
  f.create();
  f.planes[0].at(1, 0) = 76;
  f.planes[1].at(1, 0) = 85;
  f.planes[2].at(1, 0) = 255;
  f.planes[3].at(1, 0) = 42;
  // RGB would be (254, 0, 0): CMY = 255 - each.
  EXPECT_EQ(f.convert(), (std::vector<sample_t>{1, 255, 255, 42}));
}

TEST(ColorDecoder, PlainInterleaveForCmykAndUnknown) {
  color_fixture f(CS_CMYK, 4, CS_CMYK, 2);
  f.create();
  // The second pixel's values are offset by 10, so a mix-up of pixel and component order would
  // show in the result.
  for (int c = 0; c < 4; ++c) {
    f.planes[c].at(1, 0) = static_cast<sample_t>(c);
    f.planes[c].at(1, 1) = static_cast<sample_t>(10 + c);
  }
  EXPECT_EQ(f.convert(), (std::vector<sample_t>{0, 1, 2, 3, 10, 11, 12, 13}));

  color_fixture u(CS_UNKNOWN, 2, CS_UNKNOWN, 2);
  u.create();
  EXPECT_EQ(u.obj()->output_color_channels, 2);
  u.planes[0].at(1, 0) = 5;
  u.planes[1].at(1, 0) = 6;
  u.planes[0].at(1, 1) = 7;
  u.planes[1].at(1, 1) = 8;
  EXPECT_EQ(u.convert(), (std::vector<sample_t>{5, 6, 7, 8}));
}

TEST(ColorDecoder, SpaceValuesOutsideTheEnumerationAreHandledAsInts) {
  // A C caller can store any int; equal unknown spaces are interleaved as is.
  const int32_t bogus = 9;
  // The fixture is built with valid spaces and then overwritten through memcpy, which stores the
  // integer without casting it to an enumeration value. With both spaces equal, the channel count
  // follows the two components.
  color_fixture f(CS_YCC, 2, CS_YCC, 1);
  std::memcpy(&f.obj()->file_color_space, &bogus, sizeof bogus);
  std::memcpy(&f.obj()->output_color_space, &bogus, sizeof bogus);
  f.create();
  EXPECT_EQ(f.obj()->output_color_channels, 2);
  // Only the output space is changed here, so the pair no longer matches and is refused as an
  // unsupported conversion.
  color_fixture g(CS_YCC, 3, CS_YCC, 1);
  std::memcpy(&g.obj()->output_color_space, &bogus, sizeof bogus);
  EXPECT_JPEG_ERROR(g.create(), 27);
}

TEST(ColorDecoder, QuantizedOutputHasOneChannel) {
  color_fixture f(CS_YCC, 3, CS_RGB, 1);
  // Must be set before create(), which derives both counts. Color conversion still yields four
  // bytes per pixel, while the quantized output has one.
  f.obj()->quantize = 1;
  f.create();
  EXPECT_EQ(f.obj()->output_color_channels, 4);
  EXPECT_EQ(f.obj()->output_channels, 1);
}

// Code 27 marks a pair with no conversion, and code 10 a supported pair with the wrong component
// count. RGB to RGB is refused although the spaces are equal, and the unknown space needs at least
// one component.
TEST(ColorDecoder, RejectsBadPairsAndBadComponentCounts) {
  struct kase {
    color_space file;
    int count;
    color_space out;
    int32_t code;
  } cases[] = {
      {CS_RGB, 3, CS_RGB, 27},         {CS_CMYK, 4, CS_RGB, 27}, {CS_YCCK, 4, CS_RGB, 27},
      {CS_RGB, 3, CS_GRAY, 27},        {CS_YCC, 3, CS_CMYK, 27}, {CS_GRAY, 1, CS_YCC, 27},
      {CS_GRAY, 3, CS_GRAY, 10},       {CS_YCC, 4, CS_RGB, 10},  {CS_CMYK, 3, CS_CMYK, 10},
      {CS_UNKNOWN, 0, CS_UNKNOWN, 10},
  };
  for (const kase& k : cases) {
    color_fixture f(k.file, k.count, k.out, 1);
    SCOPED_TRACE(testing::Message() << k.file << " -> " << k.out);
    EXPECT_JPEG_ERROR(f.create(), k.code);
  }
}

}  // namespace
