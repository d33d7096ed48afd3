// One-pass quantizer on hand-built decompressors: level choice, colormap and
// index tables, ordered dithering, Floyd-Steinberg diffusion and the errors.
#include "quantize/one_pass_quantizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/hand_decompressor.h"

namespace {

using tessera_test::hand_decompressor;
using tessera_test::sample_image;

color_quantizer* make(hand_decompressor& d) {
  tessera::create_one_pass_quantizer(&d.obj);
  return d.obj.quantizer;
}

// Quantizes the whole image in strips of `strip` rows (across several calls).
sample_image quantize_image(hand_decompressor& d, sample_image& in, uint32_t strip) {
  sample_image out(d.obj.output_width, d.obj.output_height);
  for (uint32_t row = 0; row < d.obj.output_height; row += strip) {
    const uint32_t n = std::min(strip, d.obj.output_height - row);
    d.obj.quantizer->quantize_rows(&d.obj, in.rows_from(row), out.rows_from(row), n);
  }
  return out;
}

sample_image random_image(uint32_t width, uint32_t height, int32_t channels, uint32_t seed) {
  sample_image img(width * static_cast<uint32_t>(channels), height);
  std::mt19937 rng(seed);
  for (auto& s : img.data) s = static_cast<sample_t>(rng() & 0xFF);
  return img;
}

// Level of a value in a channel of n levels: the first level whose upper
// bound ((2v + 1) * 255 + n - 1) / (2 (n - 1)) reaches it.
int level_of(int value, int n) {
  int v = 0;
  while (((2 * v + 1) * 255 + n - 1) / (2 * (n - 1)) < value) ++v;
  return v;
}

// ---- Level choice and colormap -------------------------------------------

struct level_case {
  color_space space;
  int32_t channels;
  int32_t colors;
  std::vector<int32_t> levels;
  std::string trace;
};

TEST(OnePassQuantizer, ChoosesLevelsAndReportsThem) {
  const level_case cases[] = {
      {CS_YCC, 3, 256, {7, 6, 6}, "Quantizing to 252 = 7*6*6 colors"},
      {CS_YCC, 3, 16, {4, 2, 2}, "Quantizing to 16 = 4*2*2 colors"},
      {CS_YCC, 3, 8, {2, 2, 2}, "Quantizing to 8 = 2*2*2 colors"},
      {CS_GRAY, 1, 256, {256}, "Quantizing to 256 colors"},
      {CS_GRAY, 1, 2, {2}, "Quantizing to 2 colors"},
      {CS_RGB, 4, 256, {4, 4, 4, 4}, "Quantizing to 256 colors"},
      // Four-byte RGB favours green, then red: 3x3x3x3, then green gets 4.
      {CS_RGB, 4, 128, {3, 4, 3, 3}, "Quantizing to 108 colors"},
      {CS_CMYK, 4, 100, {3, 3, 3, 3}, "Quantizing to 81 colors"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trace);
    hand_decompressor d(c.space, c.channels, 8, 2, c.colors);
    d.errors.base.trace_depth = 1;
    make(d);
    d.obj.quantizer->setup_pass(&d.obj, false);
    int32_t total = 1;
    for (int32_t l : c.levels) total *= l;
    ASSERT_EQ(d.obj.colormap_size, total);
    ASSERT_EQ(d.errors.traces.size(), 1u);
    EXPECT_EQ(d.errors.traces[0].text, c.trace);
    // Row-major colormap, last channel fastest: entry k's level in channel i
    // is (k / blksize_i) % levels_i, and the value is the evenly spaced level.
    int32_t blksize = total;
    for (int32_t i = 0; i < c.channels; ++i) {
      const int32_t n = c.levels[i];
      blksize /= n;
      for (int32_t k = 0; k < total; ++k) {
        const int32_t j = (k / blksize) % n;
        ASSERT_EQ(d.obj.colormap[i][k], (j * 255 + (n - 1) / 2) / (n - 1))
            << "channel " << i << " entry " << k;
      }
    }
  }
}

// Gray ramp through each mode: which input values start each index.
TEST(OnePassQuantizer, LevelBoundsOfSingleChannel) {
  struct bound_case {
    int32_t colors;
    std::vector<int> map_values;
    std::vector<int> first_inputs;  // first input of each index >= 1
  };
  const bound_case cases[] = {
      {2, {0, 255}, {129}},
      {4, {0, 85, 170, 255}, {44, 129, 214}},
  };
  for (const auto& c : cases) {
    hand_decompressor d(CS_GRAY, 1, 256, 1, c.colors);
    make(d)->setup_pass(&d.obj, false);
    for (size_t j = 0; j < c.map_values.size(); ++j)
      EXPECT_EQ(d.obj.colormap[0][j], c.map_values[j]);
    sample_image in(256, 1);
    for (int x = 0; x < 256; ++x) in.at(0, x) = static_cast<sample_t>(x);
    sample_image out = quantize_image(d, in, 1);
    int expected = 0;
    for (int x = 0; x < 256; ++x) {
      if (expected < static_cast<int>(c.first_inputs.size()) && x == c.first_inputs[expected])
        ++expected;
      EXPECT_EQ(out.at(0, x), expected) << "input " << x;
    }
  }

  // 256 gray levels: inputs 0 and 1 share index 0, then x maps to x - 1.
  hand_decompressor d(CS_GRAY, 1, 256, 1, 256);
  make(d)->setup_pass(&d.obj, false);
  sample_image in(256, 1);
  for (int x = 0; x < 256; ++x) in.at(0, x) = static_cast<sample_t>(x);
  sample_image out = quantize_image(d, in, 1);
  for (int x = 0; x < 256; ++x) {
    EXPECT_EQ(d.obj.colormap[0][x], x);
    EXPECT_EQ(out.at(0, x), x < 2 ? 0 : x - 1) << "input " << x;
  }
}

TEST(OnePassQuantizer, CreationErrors) {
  {
    hand_decompressor d(CS_UNKNOWN, 5, 8, 2, 256);
    EXPECT_JPEG_ERROR_TEXT(make(d), 55, "Cannot quantize more than 4 color components");
  }
  {
    hand_decompressor d(CS_YCC, 3, 8, 2, 257);
    EXPECT_JPEG_ERROR_TEXT(make(d), 57, "Cannot quantize to more than 256 colors");
  }
  {
    hand_decompressor d(CS_YCC, 3, 8, 2, 7);
    EXPECT_JPEG_ERROR_TEXT(make(d), 56, "Cannot quantize to fewer than 8 colors");
  }
  {
    hand_decompressor d(CS_CMYK, 4, 8, 2, 15);
    EXPECT_JPEG_ERROR_TEXT(make(d), 56, "Cannot quantize to fewer than 16 colors");
  }
  {
    hand_decompressor d(CS_GRAY, 1, 8, 2, 1);
    EXPECT_JPEG_ERROR_TEXT(make(d), 56, "Cannot quantize to fewer than 2 colors");
  }
}

TEST(OnePassQuantizer, PassErrors) {
  hand_decompressor d(CS_YCC, 3, 8, 2, 64);
  color_quantizer* q = make(d);
  d.obj.dither_mode = static_cast<dither_mode>(3);
  EXPECT_JPEG_ERROR(q->setup_pass(&d.obj, false), 48);
  d.obj.dither_mode = DITHER_NONE;
  q->setup_pass(&d.obj, false);
  EXPECT_JPEG_ERROR_TEXT(q->colormap_changed(&d.obj), 46, "Invalid color quantization mode change");
}

// ---- Mapping -------------------------------------------------------------

// Every index below colormap_size, for every channel count and mode, and the
// plain mapping equal to the per-channel level sums.
TEST(OnePassQuantizer, IndexesStayInsideTheColormap) {
  struct format {
    color_space space;
    int32_t channels;
    int32_t colors;
  };
  const format formats[] = {{CS_GRAY, 1, 256},  {CS_GRAY, 1, 5},  {CS_YCC, 3, 256},
                            {CS_YCC, 3, 10},    {CS_RGB, 4, 256}, {CS_CMYK, 4, 200},
                            {CS_UNKNOWN, 2, 50}};
  const dither_mode modes[] = {DITHER_NONE, DITHER_ORDERED, DITHER_FLOYD_STEINBERG};
  for (const auto& f : formats) {
    for (dither_mode mode : modes) {
      SCOPED_TRACE(testing::Message()
                   << "channels " << f.channels << " colors " << f.colors << " mode " << mode);
      hand_decompressor d(f.space, f.channels, 37, 21, f.colors, mode);
      make(d)->setup_pass(&d.obj, false);
      sample_image in = random_image(37, 21, f.channels, 7);
      sample_image out = quantize_image(d, in, 4);
      for (sample_t v : out.data) ASSERT_LT(v, d.obj.colormap_size);
    }
  }
}

TEST(OnePassQuantizer, PlainMappingSumsChannelLevels) {
  hand_decompressor d(CS_YCC, 3, 64, 8, 100);  // 5 x 5 x 4
  make(d)->setup_pass(&d.obj, false);
  ASSERT_EQ(d.obj.colormap_size, 100);
  sample_image in = random_image(64, 8, 3, 11);
  sample_image out = quantize_image(d, in, 3);
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 64; ++x) {
      const int expected = level_of(in.at(y, 3 * x), 5) * 20 +
                           level_of(in.at(y, 3 * x + 1), 5) * 4 + level_of(in.at(y, 3 * x + 2), 4);
      ASSERT_EQ(out.at(y, x), expected);
    }
}

// Four-byte RGB: the fourth byte, which the color decoder never writes, does
// not affect the result; its channel always contributes index 0.
TEST(OnePassQuantizer, FourthRgbByteIsIgnored) {
  const dither_mode modes[] = {DITHER_NONE, DITHER_ORDERED, DITHER_FLOYD_STEINBERG};
  for (dither_mode mode : modes) {
    SCOPED_TRACE(mode);
    sample_image in = random_image(40, 6, 4, 3);
    sample_image zeroed = in;
    for (uint32_t y = 0; y < 6; ++y)
      for (uint32_t x = 0; x < 40; ++x) zeroed.at(y, 4 * x + 3) = 0;
    hand_decompressor a(CS_RGB, 4, 40, 6, 256, mode);
    make(a)->setup_pass(&a.obj, false);
    hand_decompressor b(CS_RGB, 4, 40, 6, 256, mode);
    make(b)->setup_pass(&b.obj, false);
    sample_image out_a = quantize_image(a, in, 6);
    sample_image out_b = quantize_image(b, zeroed, 6);
    EXPECT_EQ(out_a.data, out_b.data);
    for (sample_t v : out_a.data) ASSERT_EQ(v % 4, 0);
  }
}

// ---- Ordered dithering ---------------------------------------------------

// The ordered-dither thresholds, built independently from their bit
// description: from the top, bit k of (x XOR y) then bit k of x.
int bayer(int y, int x) {
  int v = 0;
  for (int k = 0; k < 4; ++k) v = (v << 2) | ((((x ^ y) >> k) & 1) << 1) | ((x >> k) & 1);
  return v;
}

TEST(OnePassQuantizer, BayerThresholdsMatchTheirDefinition) {
  const int first_row[16] = {0, 192, 48, 240, 12, 204, 60, 252, 3, 195, 51, 243, 15, 207, 63, 255};
  const int second_row[16] = {128, 64, 176, 112, 140, 76, 188, 124,
                              131, 67, 179, 115, 143, 79, 191, 127};
  const int first_col[16] = {0, 128, 32, 160, 8, 136, 40, 168, 2, 130, 34, 162, 10, 138, 42, 170};
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(bayer(0, i), first_row[i]);
    EXPECT_EQ(bayer(1, i), second_row[i]);
    EXPECT_EQ(bayer(i, 0), first_col[i]);
  }
}

// Ordered dither of every channel count against a direct evaluation of the
// dither offsets: index = sum of level(sample + offset) x block size.
TEST(OnePassQuantizer, OrderedDitherAddsBayerOffsets) {
  struct format {
    color_space space;
    int32_t channels;
    int32_t colors;
  };
  const format formats[] = {{CS_GRAY, 1, 4}, {CS_YCC, 3, 27}, {CS_CMYK, 4, 81}, {CS_RGB, 4, 256}};
  for (const auto& f : formats) {
    SCOPED_TRACE(f.channels);
    const uint32_t w = 35, h = 37;
    hand_decompressor d(f.space, f.channels, w, h, f.colors, DITHER_ORDERED);
    make(d)->setup_pass(&d.obj, false);
    sample_image in = random_image(w, h, f.channels, 5);
    const bool rgb = f.space == CS_RGB;
    if (rgb)
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) in.at(y, 4 * x + 3) = 0;
    sample_image out = quantize_image(d, in, 5);  // the dither row runs on across calls
    const int n = f.space == CS_RGB ? 4 : (f.channels == 1 ? 4 : 3);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        int expected = 0;
        for (int i = 0; i < f.channels; ++i) {
          const int offset = (255 - 2 * bayer(y & 15, x & 15)) * 255 / (512 * (n - 1));
          const int value = std::clamp(in.at(y, x * f.channels + i) + offset, 0, 255);
          expected = expected * n + level_of(value, n);
        }
        ASSERT_EQ(out.at(y, x), expected) << "row " << y << " col " << x;
      }
  }
}

TEST(OnePassQuantizer, OrderedDitherIsPeriodicWithPeriod16) {
  const uint32_t w = 48, h = 40;
  sample_image in(w * 3, h);
  std::mt19937 rng(9);
  sample_t tile[16][16][3];
  for (auto& r : tile)
    for (auto& p : r)
      for (auto& s : p) s = static_cast<sample_t>(rng() & 0xFF);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) in.at(y, 3 * x + c) = tile[y & 15][x & 15][c];

  hand_decompressor d(CS_YCC, 3, w, h, 64, DITHER_ORDERED);
  make(d)->setup_pass(&d.obj, false);
  sample_image out = quantize_image(d, in, 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) ASSERT_EQ(out.at(y, x), out.at(y & 15, x & 15));

  // A mid-gray field in two levels: offsets of at least +1 lift 128 over the
  // first bound (128), which 127 of the 256 thresholds give.
  hand_decompressor g(CS_GRAY, 1, 16, 16, 2, DITHER_ORDERED);
  make(g)->setup_pass(&g.obj, false);
  sample_image flat(16, 16);
  for (auto& s : flat.data) s = 128;
  sample_image dithered = quantize_image(g, flat, 16);
  int ones = 0;
  for (sample_t v : dithered.data) ones += v;
  EXPECT_EQ(ones, 127);

  // A new pass restarts at dither row 0.
  hand_decompressor r(CS_YCC, 3, w, h, 64, DITHER_ORDERED);
  make(r)->setup_pass(&r.obj, false);
  sample_image skip(w, 5);
  r.obj.quantizer->quantize_rows(&r.obj, in.rows(), skip.rows(), 5);
  r.obj.quantizer->setup_pass(&r.obj, false);
  sample_image again = quantize_image(r, in, 7);
  EXPECT_EQ(again.data, out.data);
}

// Switching to ordered dithering after a plain pass rebuilds the padded
// index and the matrices.
TEST(OnePassQuantizer, LaterPassMayChangeDitherMode) {
  const uint32_t w = 20, h = 9;
  sample_image in = random_image(w, h, 3, 13);
  hand_decompressor ref(CS_YCC, 3, w, h, 64, DITHER_ORDERED);
  make(ref)->setup_pass(&ref.obj, false);
  sample_image expected = quantize_image(ref, in, h);

  hand_decompressor d(CS_YCC, 3, w, h, 64, DITHER_NONE);
  make(d)->setup_pass(&d.obj, false);
  quantize_image(d, in, h);
  d.obj.dither_mode = DITHER_ORDERED;
  d.obj.quantizer->setup_pass(&d.obj, false);
  EXPECT_EQ(quantize_image(d, in, 2).data, expected.data);
  d.obj.dither_mode = DITHER_FLOYD_STEINBERG;
  d.obj.quantizer->setup_pass(&d.obj, false);
  for (sample_t v : quantize_image(d, in, 2).data) ASSERT_LT(v, d.obj.colormap_size);
}

// ---- Floyd-Steinberg -----------------------------------------------------

// Straightforward serpentine diffusion with a separate next-row array per
// channel: 7/16 ahead in the row, 3/16 behind, 5/16 below and 1/16 ahead in
// the next row; contributions beyond the row edges are dropped.
std::vector<int> reference_diffusion(sample_image& in, uint32_t w, uint32_t h, int channels,
                                     const std::vector<int>& levels) {
  std::vector<int> out(static_cast<size_t>(w) * h, 0);
  int blksize = 1;
  for (int l : levels) blksize *= l;
  for (int i = 0; i < channels; ++i) {
    const int n = levels[i];
    blksize /= n;
    std::vector<int> incoming(w, 0);
    for (uint32_t y = 0; y < h; ++y) {
      std::vector<int> next(w, 0);
      const bool rtl = (y & 1) != 0;
      const int dir = rtl ? -1 : 1;
      int carry = 0;
      for (uint32_t k = 0; k < w; ++k) {
        const int x = rtl ? static_cast<int>(w - 1 - k) : static_cast<int>(k);
        const int err_in = (carry + incoming[x] + 8) >> 4;
        const int v = std::clamp(err_in + in.at(y, x * channels + i), 0, 255);
        const int level = level_of(v, n);
        out[y * w + x] += level * blksize;
        const int err = v - (level * 255 + (n - 1) / 2) / (n - 1);
        auto add = [&](int col, int amount) {
          if (col >= 0 && col < static_cast<int>(w)) next[col] += amount;
        };
        add(x - dir, 3 * err);
        add(x, 5 * err);
        add(x + dir, err);
        carry = 7 * err;
      }
      incoming = next;
    }
  }
  return out;
}

TEST(OnePassQuantizer, FloydSteinbergMatchesSerpentineReference) {
  struct format {
    color_space space;
    int32_t channels;
    int32_t colors;
    std::vector<int> levels;
  };
  const format formats[] = {
      {CS_GRAY, 1, 4, {4}}, {CS_YCC, 3, 27, {3, 3, 3}}, {CS_UNKNOWN, 2, 20, {5, 4}}};
  for (const auto& f : formats) {
    SCOPED_TRACE(f.channels);
    const uint32_t w = 29, h = 11;
    hand_decompressor d(f.space, f.channels, w, h, f.colors, DITHER_FLOYD_STEINBERG);
    make(d)->setup_pass(&d.obj, false);
    sample_image in = random_image(w, h, f.channels, 17);
    // Strips of 3 rows: the direction and the errors carry across calls.
    sample_image out = quantize_image(d, in, 3);
    std::vector<int> expected = reference_diffusion(in, w, h, f.channels, f.levels);
    for (size_t k = 0; k < expected.size(); ++k)
      ASSERT_EQ(out.data[k], expected[k]) << "pixel " << k;

    // A new pass starts left to right with cleared errors.
    d.obj.quantizer->setup_pass(&d.obj, false);
    sample_image again = quantize_image(d, in, h);
    EXPECT_EQ(again.data, out.data);
  }
}

TEST(OnePassQuantizer, FloydSteinbergOnAColormapLevelIsConstant) {
  hand_decompressor d(CS_YCC, 3, 30, 6, 27, DITHER_FLOYD_STEINBERG);  // levels 0, 128, 255
  make(d)->setup_pass(&d.obj, false);
  sample_image in(90, 6);
  for (uint32_t y = 0; y < 6; ++y)
    for (uint32_t x = 0; x < 30; ++x) {
      in.at(y, 3 * x) = 128;
      in.at(y, 3 * x + 1) = 255;
      in.at(y, 3 * x + 2) = 0;
    }
  sample_image out = quantize_image(d, in, 2);
  for (sample_t v : out.data) ASSERT_EQ(v, 1 * 9 + 2 * 3 + 0);
}

}  // namespace
