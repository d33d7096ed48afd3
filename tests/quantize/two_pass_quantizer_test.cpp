// Two-pass quantizer on hand-built decompressors: histogram and median cut,
// the inverse-colormap cache against a brute-force search, external
// colormaps, clamped diffusion and the errors.
#include "quantize/two_pass_quantizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "support/hand_decompressor.h"

namespace {

using tessera_test::hand_decompressor;
using tessera_test::sample_image;

struct rgb3 {
  int c0, c1, c2;
};

// A decompressor set for two-pass quantization of a w x h YCbCr output.
struct two_pass : hand_decompressor {
  two_pass(uint32_t w, uint32_t h, int32_t colors, dither_mode dither = DITHER_NONE)
      : hand_decompressor(CS_YCC, 3, w, h, colors, dither) {
    obj.allow_two_pass_quant = 1;
    obj.prefer_two_pass = 1;
    errors.base.trace_depth = 1;
  }
  color_quantizer* q() { return obj.quantizer; }
  void create() { tessera::create_two_pass_quantizer(&obj); }
  // Prescan of the whole image in strips, then the colormap choice.
  void prescan(sample_image& in, uint32_t strip) {
    q()->setup_pass(&obj, true);
    for (uint32_t row = 0; row < obj.output_height; row += strip)
      q()->quantize_rows(&obj, in.rows_from(row), nullptr,
                         std::min(strip, obj.output_height - row));
    q()->close_pass(&obj);
  }
  sample_image output_pass(sample_image& in, uint32_t strip) {
    q()->setup_pass(&obj, false);
    sample_image out(obj.output_width, obj.output_height);
    for (uint32_t row = 0; row < obj.output_height; row += strip)
      q()->quantize_rows(&obj, in.rows_from(row), out.rows_from(row),
                         std::min(strip, obj.output_height - row));
    q()->close_pass(&obj);
    return out;
  }
  rgb3 entry(int i) { return {obj.colormap[0][i], obj.colormap[1][i], obj.colormap[2][i]}; }
};

sample_image image_of(uint32_t w, uint32_t h, const std::vector<rgb3>& pixels) {
  sample_image img(w * 3, h);
  for (uint32_t k = 0; k < w * h; ++k) {
    const rgb3& p = pixels[k % pixels.size()];
    img.data[3 * k] = static_cast<sample_t>(p.c0);
    img.data[3 * k + 1] = static_cast<sample_t>(p.c1);
    img.data[3 * k + 2] = static_cast<sample_t>(p.c2);
  }
  return img;
}

sample_image random_image(uint32_t w, uint32_t h, uint32_t seed) {
  sample_image img(w * 3, h);
  std::mt19937 rng(seed);
  for (auto& s : img.data) s = static_cast<sample_t>(rng() & 0xFF);
  return img;
}

// Center of the histogram cell holding a pixel (5, 6 and 5 bits).
rgb3 cell_center(int p0, int p1, int p2) {
  return {(p0 >> 3) * 8 + 4, (p1 >> 2) * 4 + 2, (p2 >> 3) * 8 + 4};
}

int weighted_distance(const rgb3& a, const rgb3& b) {
  const int d0 = (a.c0 - b.c0) * 1, d1 = (a.c1 - b.c1) * 3, d2 = (a.c2 - b.c2) * 2;
  return d0 * d0 + d1 * d1 + d2 * d2;
}

// Brute-force nearest entry to the pixel's cell center; ties to the lower index.
int nearest(jpeg_decompressor& obj, int p0, int p1, int p2) {
  const rgb3 c = cell_center(p0, p1, p2);
  int best = 0;
  int best_d = INT32_MAX;
  for (int i = 0; i < obj.colormap_size; ++i) {
    const int d =
        weighted_distance(c, {obj.colormap[0][i], obj.colormap[1][i], obj.colormap[2][i]});
    if (d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return best;
}

// A caller's colormap, kept alive by the test.
struct external_map {
  explicit external_map(const std::vector<rgb3>& colors)
      : store(static_cast<uint32_t>(colors.size()), 3) {
    for (size_t i = 0; i < colors.size(); ++i) {
      store.at(0, static_cast<uint32_t>(i)) = static_cast<sample_t>(colors[i].c0);
      store.at(1, static_cast<uint32_t>(i)) = static_cast<sample_t>(colors[i].c1);
      store.at(2, static_cast<uint32_t>(i)) = static_cast<sample_t>(colors[i].c2);
    }
  }
  void install(jpeg_decompressor& obj) {
    obj.colormap = store.rows();
    obj.colormap_size = static_cast<int32_t>(store.width);
  }
  sample_image store;
};

// ---- Creation and pass errors ----------------------------------------------

TEST(TwoPassQuantizer, CreationAndPassErrors) {
  {
    hand_decompressor d(CS_GRAY, 1, 8, 2, 256);
    d.obj.allow_two_pass_quant = 1;
    EXPECT_JPEG_ERROR_TEXT(tessera::create_two_pass_quantizer(&d.obj), 47, "Not implemented yet");
  }
  {
    two_pass d(8, 2, 7);
    EXPECT_JPEG_ERROR_TEXT(d.create(), 56, "Cannot quantize to fewer than 8 colors");
  }
  {
    two_pass d(8, 2, 257);
    EXPECT_JPEG_ERROR_TEXT(d.create(), 57, "Cannot quantize to more than 256 colors");
  }
  {
    // Only an external colormap: the wanted count is not checked, but an
    // output pass needs 1 to 256 entries.
    two_pass d(8, 2, 3);
    d.obj.allow_two_pass_quant = 0;
    d.create();
    d.obj.colormap_size = 0;
    EXPECT_JPEG_ERROR_TEXT(d.q()->setup_pass(&d.obj, false), 56,
                           "Cannot quantize to fewer than 1 colors");
    d.obj.colormap_size = 257;
    EXPECT_JPEG_ERROR(d.q()->setup_pass(&d.obj, false), 57);
    // Nowhere to choose a colormap into.
    EXPECT_JPEG_ERROR(d.q()->setup_pass(&d.obj, true), 46);
  }
}

TEST(TwoPassQuantizer, OrderedDitherBecomesDiffusion) {
  two_pass d(8, 2, 16, DITHER_ORDERED);
  d.create();
  EXPECT_EQ(d.obj.dither_mode, DITHER_FLOYD_STEINBERG);
  d.obj.dither_mode = DITHER_ORDERED;
  sample_image in = random_image(8, 2, 1);
  d.prescan(in, 2);
  EXPECT_EQ(d.obj.dither_mode, DITHER_FLOYD_STEINBERG);
  d.obj.dither_mode = DITHER_ORDERED;
  d.output_pass(in, 2);
  EXPECT_EQ(d.obj.dither_mode, DITHER_FLOYD_STEINBERG);
}

// ---- Histogram and median cut --------------------------------------------

TEST(TwoPassQuantizer, SingleColorImageGetsItsCellCenter) {
  two_pass d(13, 7, 256);
  d.create();
  sample_image in = image_of(13, 7, {{255, 255, 255}});
  d.prescan(in, 3);
  ASSERT_EQ(d.obj.colormap_size, 1);
  const rgb3 e = d.entry(0);
  EXPECT_EQ(std::tie(e.c0, e.c1, e.c2), std::make_tuple(252, 254, 252));
  ASSERT_FALSE(d.errors.traces.empty());
  EXPECT_EQ(d.errors.traces.back().text, "Selected 1 colors for quantization");
  sample_image out = d.output_pass(in, 2);
  for (sample_t v : out.data) EXPECT_EQ(v, 0);
}

// Fewer used cells than wanted colors: every cell becomes its own box whose
// color is that cell's center, and each pixel maps back to it.
TEST(TwoPassQuantizer, FewCellsGiveOneEntryEach) {
  const std::vector<rgb3> colors = {
      {10, 20, 30}, {200, 10, 90}, {90, 250, 3}, {128, 128, 128}, {0, 0, 0}};
  two_pass d(10, 10, 64);
  d.create();
  sample_image in = image_of(10, 10, colors);
  d.prescan(in, 4);
  ASSERT_EQ(d.obj.colormap_size, 5);
  EXPECT_EQ(d.errors.traces.back().text, "Selected 5 colors for quantization");
  std::set<std::tuple<int, int, int>> entries;
  for (int i = 0; i < 5; ++i) entries.insert({d.entry(i).c0, d.entry(i).c1, d.entry(i).c2});
  sample_image out = d.output_pass(in, 10);
  for (size_t k = 0; k < 100; ++k) {
    const rgb3& p = colors[k % colors.size()];
    const rgb3 c = cell_center(p.c0, p.c1, p.c2);
    EXPECT_TRUE(entries.count({c.c0, c.c1, c.c2})) << "cell center of color " << k % 5;
    const rgb3 e = d.entry(out.data[k]);
    EXPECT_EQ(std::tie(e.c0, e.c1, e.c2), std::tie(c.c0, c.c1, c.c2)) << "pixel " << k;
  }
}

// Box colors are count-weighted means of cell centers, and a count stops at
// 65535: nine used cells and eight colors leave one box holding two
// neighbouring cells (channel-1 centers 2 and 6) hit 200000 and 1000 times.
// Saturated, their mean is (65535 x 2 + 1000 x 6 + 33267) / 66535 = 2; a
// wrapped count (200000 mod 65536 = 3392) would give 3.
TEST(TwoPassQuantizer, HistogramCountsSaturate) {
  std::vector<rgb3> pixels;
  const std::vector<rgb3> far = {{250, 0, 0},   {0, 250, 0},   {0, 0, 250},    {250, 250, 0},
                                 {250, 0, 250}, {0, 250, 250}, {250, 250, 250}};
  const uint32_t w = 1000, h = 202;
  two_pass d(w, h, 8);
  d.create();
  sample_image in(w * 3, h);
  for (uint32_t k = 0; k < w * h; ++k) {
    rgb3 p = k < 200000 ? rgb3{0, 0, 0} : k < 201000 ? rgb3{0, 4, 0} : far[k % far.size()];
    in.data[3 * k] = static_cast<sample_t>(p.c0);
    in.data[3 * k + 1] = static_cast<sample_t>(p.c1);
    in.data[3 * k + 2] = static_cast<sample_t>(p.c2);
  }
  d.prescan(in, 16);
  ASSERT_EQ(d.obj.colormap_size, 8);
  bool found = false;
  for (int i = 0; i < 8; ++i) {
    const rgb3 e = d.entry(i);
    if (e.c0 == 4 && e.c1 < 10 && e.c2 == 4) {
      found = true;
      EXPECT_EQ(e.c1, 2);
    }
  }
  EXPECT_TRUE(found);
}

// ---- Output-pass mapping --------------------------------------------------

// The cached, pruned search gives the brute-force nearest entry everywhere,
// for a chosen colormap and for arbitrary caller colormaps.
TEST(TwoPassQuantizer, CacheFindsTheNearestEntry) {
  const uint32_t w = 61, h = 47;
  sample_image in = random_image(w, h, 21);
  two_pass d(w, h, 256);
  d.create();
  d.prescan(in, 8);
  EXPECT_EQ(d.obj.colormap_size, 256);
  sample_image out = d.output_pass(in, 5);
  for (uint32_t k = 0; k < w * h; ++k)
    ASSERT_EQ(out.data[k], nearest(d.obj, in.data[3 * k], in.data[3 * k + 1], in.data[3 * k + 2]))
        << "pixel " << k;

  for (int colors : {1, 2, 17, 256}) {
    SCOPED_TRACE(colors);
    std::mt19937 rng(static_cast<uint32_t>(colors));
    std::vector<rgb3> map;
    for (int i = 0; i < colors; ++i)
      map.push_back({static_cast<int>(rng() & 0xFF), static_cast<int>(rng() & 0xFF),
                     static_cast<int>(rng() & 0xFF)});
    external_map ext(map);
    two_pass e(w, h, 8);
    e.obj.allow_two_pass_quant = 0;
    e.obj.allow_external_colormap = 1;
    e.create();
    ext.install(e.obj);
    sample_image mapped = e.output_pass(in, h);
    for (uint32_t k = 0; k < w * h; ++k)
      ASSERT_EQ(mapped.data[k],
                nearest(e.obj, in.data[3 * k], in.data[3 * k + 1], in.data[3 * k + 2]));
  }
}

TEST(TwoPassQuantizer, EqualDistancesKeepTheLowerIndex) {
  // Pixel (4, 2, 4) is the center of cell (0, 0, 0). Entries at weighted
  // distance 9: 3 along channel 0 either way, or 1 along channel 1 (weight 3).
  struct tie_case {
    std::vector<rgb3> map;
    int expected;
  };
  const tie_case cases[] = {
      {{{7, 2, 4}, {1, 2, 4}}, 0},
      {{{1, 2, 4}, {7, 2, 4}}, 0},
      {{{100, 100, 100}, {4, 3, 4}, {7, 2, 4}}, 1},
      {{{200, 0, 0}, {4, 1, 4}, {1, 2, 4}, {4, 3, 4}}, 1},
  };
  for (const auto& c : cases) {
    external_map ext(c.map);
    two_pass d(1, 1, 8);
    d.obj.allow_two_pass_quant = 0;
    d.create();
    ext.install(d.obj);
    sample_image in = image_of(1, 1, {{4, 2, 4}});
    EXPECT_EQ(d.output_pass(in, 1).data[0], c.expected);
  }
}

// A new colormap invalidates the cache.
TEST(TwoPassQuantizer, ColormapChangeRebuildsTheCache) {
  sample_image in = random_image(40, 30, 4);
  external_map dark({{0, 0, 0}, {60, 60, 60}});
  external_map light({{200, 200, 200}, {255, 255, 255}, {128, 128, 128}});
  two_pass d(40, 30, 8);
  d.create();
  d.prescan(in, 30);
  d.output_pass(in, 30);
  dark.install(d.obj);
  d.q()->colormap_changed(&d.obj);
  sample_image a = d.output_pass(in, 30);
  light.install(d.obj);
  d.q()->colormap_changed(&d.obj);
  sample_image b = d.output_pass(in, 30);
  for (uint32_t k = 0; k < 40 * 30; ++k) {
    const int p0 = in.data[3 * k], p1 = in.data[3 * k + 1], p2 = in.data[3 * k + 2];
    ASSERT_EQ(b.data[k], nearest(d.obj, p0, p1, p2));
  }
  dark.install(d.obj);
  for (uint32_t k = 0; k < 40 * 30; ++k)
    ASSERT_EQ(a.data[k], nearest(d.obj, in.data[3 * k], in.data[3 * k + 1], in.data[3 * k + 2]));
}

// ---- Diffusion ------------------------------------------------------------

// The limit on the error carried into a pixel: |e| < 16 unchanged, 16..47
// halved above 16, 48 and more 32.
int clamp_error(int e) {
  const int a = std::abs(e);
  const int v = a < 16 ? a : a < 48 ? 16 + (a - 16) / 2 : 32;
  return e < 0 ? -v : v;
}

// Serpentine diffusion with separate next-row arrays and brute-force nearest
// entries, the carried error limited as above.
std::vector<int> reference_diffusion(jpeg_decompressor& obj, sample_image& in, uint32_t w,
                                     uint32_t h) {
  std::vector<int> out(static_cast<size_t>(w) * h);
  std::vector<int> incoming(3 * w, 0);
  for (uint32_t y = 0; y < h; ++y) {
    std::vector<int> next(3 * w, 0);
    const bool rtl = (y & 1) != 0;
    const int dir = rtl ? -1 : 1;
    int carry[3] = {0, 0, 0};
    for (uint32_t k = 0; k < w; ++k) {
      const int x = rtl ? static_cast<int>(w - 1 - k) : static_cast<int>(k);
      int v[3];
      for (int j = 0; j < 3; ++j)
        v[j] = std::clamp(
            clamp_error((carry[j] + incoming[3 * x + j] + 8) >> 4) + in.at(y, 3 * x + j), 0, 255);
      const int index = nearest(obj, v[0], v[1], v[2]);
      out[y * w + x] = index;
      for (int j = 0; j < 3; ++j) {
        const int err = v[j] - obj.colormap[j][index];
        auto add = [&](int col, int amount) {
          if (col >= 0 && col < static_cast<int>(w)) next[3 * col + j] += amount;
        };
        add(x - dir, 3 * err);
        add(x, 5 * err);
        add(x + dir, err);
        carry[j] = 7 * err;
      }
    }
    incoming = next;
  }
  return out;
}

TEST(TwoPassQuantizer, DiffusionMatchesSerpentineReference) {
  const uint32_t w = 33, h = 13;
  sample_image in = random_image(w, h, 8);
  for (int colors : {8, 40}) {
    SCOPED_TRACE(colors);
    two_pass d(w, h, colors, DITHER_FLOYD_STEINBERG);
    d.create();
    d.prescan(in, 4);
    sample_image out = d.output_pass(in, 3);  // direction and errors carry across calls
    std::vector<int> expected = reference_diffusion(d.obj, in, w, h);
    for (size_t k = 0; k < expected.size(); ++k) {
      ASSERT_EQ(out.data[k], expected[k]) << "pixel " << k;
      ASSERT_LT(out.data[k], d.obj.colormap_size);
    }
    // A fresh pass starts over, left to right with cleared errors.
    EXPECT_EQ(d.output_pass(in, h).data, out.data);
  }
}

// Black and white entries. A first pixel of 100 (or 120) maps to black and
// carries 7/16 of its error: 44 (or 53) after the division, applied as 30
// (or 32). The next pixel, 90 (or 95), then lands on 120 (or 127): black; an
// unlimited error would have reached 134 (or 148), white.
TEST(TwoPassQuantizer, CarriedErrorIsLimited) {
  struct clamp_case {
    int first, second;
  };
  for (const clamp_case& c : {clamp_case{100, 90}, clamp_case{120, 95}}) {
    external_map bw({{0, 0, 0}, {255, 255, 255}});
    two_pass d(2, 1, 8, DITHER_FLOYD_STEINBERG);
    d.obj.allow_two_pass_quant = 0;
    d.create();
    bw.install(d.obj);
    sample_image in = image_of(2, 1, {{c.first, c.first, c.first}, {c.second, c.second, c.second}});
    sample_image out = d.output_pass(in, 1);
    EXPECT_EQ(out.data[0], 0);
    EXPECT_EQ(out.data[1], 0) << "first pixel " << c.first;
  }
}

}  // namespace
