// Downsampler: method choice, the averaging and smoothing arithmetic, and
// right-edge widening.
#include "encode/downsampler.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/test_errors.h"

namespace {

using namespace tessera;

// Component 0 at (h0, v0), the others at the given factors; rows of
// conversion width, with one context row above and below.
struct ds_fixture {
  jpeg_compressor obj{};
  tessera_test::test_error_handler handler;
  std::vector<jpeg_component> comps;
  std::vector<std::vector<uint8_t>> storage;

  // The error handler goes in before jpeg_create_compress so that a failure there already has
  // somewhere to report. The sampling fields are filled in by hand because no compression is
  // started here; a test still has to call create_downsampler before run.
  ds_fixture(uint32_t width, std::vector<std::pair<int, int>> factors, int smoothing = 0) {
    obj.error_handler = handler.get();
    jpeg_create_compress(&obj);
    obj.image_width = width;
    obj.image_height = 16;
    obj.smoothing = smoothing;
    obj.component_count = int32_t(factors.size());
    comps.resize(factors.size());
    obj.max_h_factor = obj.max_v_factor = 1;
    for (auto& [h, v] : factors) {
      obj.max_h_factor = std::max(obj.max_h_factor, h);
      obj.max_v_factor = std::max(obj.max_v_factor, v);
    }
    for (size_t c = 0; c < comps.size(); c++) {
      comps[c].index = int32_t(c);
      comps[c].h_factor = factors[c].first;
      comps[c].v_factor = factors[c].second;
      // Rounds up to whole 8-sample blocks at the component's own resolution. Width 13 with
      // factors 2 and 1 gives (26 + 15) / 16 = 2 blocks for component 0 and (13 + 15) / 16 = 1
      // block for component 1.
      comps[c].width_blocks =
          (width * uint32_t(factors[c].first) + uint32_t(obj.max_h_factor) * 8 - 1) /
          (uint32_t(obj.max_h_factor) * 8);
    }
    // obj keeps a bare pointer into comps, so the vector must not be resized after this.
    obj.components = comps.data();
  }
  ~ds_fixture() { jpeg_destroy_compress(&obj); }

  // Width in full-resolution samples that the method reads to fill the component's blocks. An
  // image 1 pixel wide with factors 2 and 1 still needs 1 * 8 * 2 / 1 = 16 samples.
  uint32_t input_width(size_t c) const {
    return comps[c].width_blocks * 8 * uint32_t(obj.max_h_factor) / uint32_t(comps[c].h_factor);
  }

  // Runs component c's method on the given image rows (max_v_factor + 2 of
  // them: context above, the group, context below) and returns the output.
  std::vector<std::vector<uint8_t>> run(size_t c, std::vector<std::vector<uint8_t>> rows) {
    const uint32_t in_width = input_width(c);
    std::vector<sample_row> in;
    for (auto& r : rows) {
      // Resizing may move the row's storage, so it has to come before the pointer is taken. The
      // rows were passed by value, so neither this padding nor the widening reaches the caller's
      // copy.
      r.resize(in_width, 0xEE);  // beyond image_width: garbage the method must overwrite
      in.push_back(r.data());
    }
    std::vector<std::vector<uint8_t>> out(size_t(comps[c].v_factor),
                                          std::vector<uint8_t>(comps[c].width_blocks * 8, 0));
    std::vector<sample_row> out_ptrs;
    for (auto& r : out) out_ptrs.push_back(r.data());
    // The pointer is advanced by one row so that index 0 is the first row of the group; the
    // context above is then at index -1 and the context below at index max_v_factor.
    obj.downsampler->downsample_methods[c](&obj, &comps[c], in.data() + 1, out_ptrs.data());
    return out;
  }
};

std::vector<std::vector<uint8_t>> flat_rows(size_t count, size_t width, uint8_t v) {
  return std::vector<std::vector<uint8_t>>(count, std::vector<uint8_t>(width, v));
}

TEST(Downsampler, H2v1AlternatesTheRoundingBias) {
  ds_fixture f(16, {{2, 1}, {1, 1}});
  create_downsampler(&f.obj);
  std::vector<uint8_t> row(16);
  // Each pair sums to 3, exactly halfway between two results, so the bias alone decides the
  // output. Sixteen samples fill the input width, which leaves nothing to widen.
  for (size_t i = 0; i < 16; i++) row[i] = i % 2 == 0 ? 1 : 2;
  auto out = f.run(1, {row, row, row});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][0], 1);  // (1 + 2 + 0) >> 1
  EXPECT_EQ(out[0][1], 2);  // (1 + 2 + 1) >> 1
  EXPECT_EQ(out[0][2], 1);
  EXPECT_EQ(out[0][7], 2);
}

TEST(Downsampler, H2v2AlternatesTheRoundingBias) {
  ds_fixture f(16, {{2, 2}, {1, 1}});
  create_downsampler(&f.obj);
  // Row 0 is the context above, rows 1 and 2 form the pair that is averaged, and row 3 is the
  // context below. Each box averages 0.5, so again only the bias decides.
  auto rows = flat_rows(4, 16, 0);
  for (auto& v : rows[1]) v = 1;  // first row of the pair: sum 2 per 2x2 box
  auto out = f.run(1, rows);
  EXPECT_EQ(out[0][0], 0);  // (2 + 1) >> 2
  EXPECT_EQ(out[0][1], 1);  // (2 + 2) >> 2
  EXPECT_EQ(out[0][6], 0);
  EXPECT_EQ(out[0][7], 1);
}

TEST(Downsampler, IntegerBoxRoundsToNearest) {
  ds_fixture f(24, {{3, 1}, {1, 1}});
  create_downsampler(&f.obj);
  // Read in groups of three, the sums are 2, 1, 6 and 764, followed by groups of nines. They cover
  // rounding up, rounding down, an exact mean and the top of the sample range.
  std::vector<uint8_t> row = {1, 1, 0, 1, 0, 0, 2, 2, 2, 255, 255, 254};
  row.resize(24, 9);
  auto out = f.run(1, {row, row, row});
  EXPECT_EQ(out[0][0], 1);  // (2 + 1) / 3
  EXPECT_EQ(out[0][1], 0);  // (1 + 1) / 3
  EXPECT_EQ(out[0][2], 2);
  EXPECT_EQ(out[0][3], 255);  // (764 + 1) / 3
  EXPECT_EQ(out[0][4], 9);
}

TEST(Downsampler, FullSizeCopiesAndWidens) {
  ds_fixture f(3, {{1, 1}});
  create_downsampler(&f.obj);
  auto out = f.run(0, {{0, 0, 0}, {4, 5, 6}, {0, 0, 0}});
  // Columns 3 to 7 must repeat the last real sample, 6. Had the padding from run survived, they
  // would hold 0xEE.
  EXPECT_EQ(out[0], (std::vector<uint8_t>{4, 5, 6, 6, 6, 6, 6, 6}));
}

TEST(Downsampler, OnePixelWideImageIsReplicatedBeforeAveraging) {
  ds_fixture f(1, {{2, 2}, {1, 1}});
  create_downsampler(&f.obj);
  ASSERT_EQ(f.input_width(1), 16u);
  // Every box must come out as four copies of 77: (308 + 1) >> 2 and (308 + 2) >> 2 are both 77,
  // so the bias cannot show. Averaging before widening would mix in the padding.
  auto out = f.run(1, {{0}, {77}, {77}, {0}});
  EXPECT_EQ(out[0], std::vector<uint8_t>(8, 77));
}

TEST(Downsampler, SmoothingLeavesFlatAreasUnchanged) {
  for (int smoothing : {1, 10, 50, 99, 100}) {
    for (int v : {0, 1, 128, 254, 255}) {
      const auto value = uint8_t(v);
      // Width 13 leaves three padded columns in the 16-sample input, so the flat result also
      // depends on widening being done before the filter runs.
      ds_fixture f(13, {{2, 2}, {1, 1}}, smoothing);
      create_downsampler(&f.obj);
      EXPECT_TRUE(f.obj.downsampler->needs_context_rows);
      auto full = f.run(0, flat_rows(4, 13, value));
      auto half = f.run(1, flat_rows(4, 13, value));
      for (auto& r : full) EXPECT_EQ(r, std::vector<uint8_t>(r.size(), value));
      for (auto& r : half) EXPECT_EQ(r, std::vector<uint8_t>(r.size(), value));
    }
  }
}

// Straightforward statement of both filters, with edge columns replicated.
int reference_h2v2(const std::vector<std::vector<uint8_t>>& rows, int r, int j, int cols,
                   int smoothing) {
  // The clamp stands in for widening: column -1 reads column 0, and column 2 * cols reads the last
  // one. Rows need no clamp because the context rows are present in the input.
  auto at = [&](int y, int x) {
    x = std::max(0, std::min(2 * cols - 1, x));
    return int(rows[size_t(y)][size_t(x)]);
  };
  // Output row r covers group rows 2r and 2r + 1, which sit one index later because row 0 is the
  // context above.
  const int above = 2 * r, in0 = 2 * r + 1, in1 = 2 * r + 2, below = 2 * r + 3, c = 2 * j;
  const int members = at(in0, c) + at(in0, c + 1) + at(in1, c) + at(in1, c + 1);
  const int edges = at(above, c) + at(above, c + 1) + at(below, c) + at(below, c + 1) +
                    at(in0, c - 1) + at(in0, c + 2) + at(in1, c - 1) + at(in1, c + 2);
  const int corners = at(above, c - 1) + at(above, c + 2) + at(below, c - 1) + at(below, c + 2);
  // The weights add up to 65536 for every strength, which keeps flat areas unchanged. At 100, a
  // member weighs 8384, an edge 3200 and a corner 1600: 4 * 8384 + 8 * 3200 + 4 * 1600 = 65536.
  // Adding 32768 rounds to nearest.
  return (members * (16384 - 80 * smoothing) + (2 * edges + corners) * 16 * smoothing + 32768) >>
         16;
}

int reference_full(const std::vector<std::vector<uint8_t>>& rows, int r, int j, int cols,
                   int smoothing) {
  int neighbors = 0;
  for (int dy = -1; dy <= 1; dy++)
    for (int dx = -1; dx <= 1; dx++) {
      if (dy == 0 && dx == 0) continue;
      const int x = std::max(0, std::min(cols - 1, j + dx));
      neighbors += rows[size_t(r + 1 + dy)][size_t(x)];
    }
  const int member = rows[size_t(r + 1)][size_t(j)];
  // Here too the weights total 65536: at strength 100 the sample itself weighs 28 * 512 = 14336
  // and its eight neighbors 6400 each, 51200 together.
  return (member * (128 - smoothing) * 512 + neighbors * 64 * smoothing + 32768) >> 16;
}

TEST(Downsampler, SmoothingFiltersMatchTheirDefinition) {
  // The fixed seed repeats the same pixels in every run, while carrying the state across the loop
  // gives each strength different ones.
  uint32_t state = 3;
  for (int smoothing : {5, 37, 100}) {
    ds_fixture f(16, {{2, 2}, {1, 1}}, smoothing);
    create_downsampler(&f.obj);
    auto rows = flat_rows(4, 16, 0);
    for (auto& r : rows)
      for (auto& v : r) {
        state = state * 1664525u + 1013904223u;
        // The top byte is used because the low bits of a linear congruential generator repeat
        // after short periods.
        v = uint8_t(state >> 24);
      }
    auto half = f.run(1, rows);
    for (int j = 0; j < 8; j++)
      EXPECT_EQ(half[0][size_t(j)], reference_h2v2(rows, 0, j, 8, smoothing)) << j;
    auto full = f.run(0, rows);
    for (int r = 0; r < 2; r++)
      for (int j = 0; j < 16; j++)
        EXPECT_EQ(full[size_t(r)][size_t(j)], reference_full(rows, r, j, 16, smoothing))
            << r << "," << j;
  }
}

// The caller's smoothing outside 0..100 would make the filter weights
// negative (or overflow): it acts as the nearest end of the range.
TEST(Downsampler, SmoothingOutsideTheRangeActsAsItsEnd) {
  uint32_t state = 8;
  // Filled once, outside the lambda, so that every strength is compared on identical pixels.
  auto rows = flat_rows(4, 16, 0);
  for (auto& r : rows)
    for (auto& v : r) {
      state = state * 1664525u + 1013904223u;
      v = uint8_t(state >> 24);
    }
  const auto outputs = [&](int smoothing) {
    ds_fixture f(16, {{2, 2}, {1, 1}}, smoothing);
    create_downsampler(&f.obj);
    return std::make_pair(f.run(0, rows), f.run(1, rows));
  };
  const auto strongest = outputs(100), none = outputs(0);
  // Without this check the equalities below would also hold if smoothing had no effect at all.
  EXPECT_NE(strongest, none);
  EXPECT_EQ(outputs(101), strongest);
  EXPECT_EQ(outputs(2147483647), strongest);
  EXPECT_EQ(outputs(-1), none);
  // Written as a subtraction because 2147483648 does not fit in an int, so the smallest int cannot
  // be spelled as a negated int literal.
  EXPECT_EQ(outputs(-2147483647 - 1), none);
  ds_fixture negative(16, {{2, 2}, {1, 1}}, -5);
  create_downsampler(&negative.obj);
  EXPECT_FALSE(negative.obj.downsampler->needs_context_rows);
}

TEST(Downsampler, SmoothingIsUnavailableForOtherRatios) {
  ds_fixture f(16, {{2, 1}, {1, 1}, {1, 1}}, 10);
  f.handler.base.trace_depth = 0;
  create_downsampler(&f.obj);
  EXPECT_TRUE(f.obj.downsampler->needs_context_rows);  // luma is smoothed
  // Two components have the ratio that cannot be smoothed, yet one trace is expected: the message
  // comes once per compression, not once per component.
  ASSERT_EQ(f.handler.traces.size(), 1u);
  EXPECT_EQ(f.handler.traces[0].code, 99);

  ds_fixture plain(16, {{2, 2}, {1, 1}}, 0);
  create_downsampler(&plain.obj);
  EXPECT_FALSE(plain.obj.downsampler->needs_context_rows);
}

TEST(Downsampler, RejectsUnsupportedSampling) {
  // The ratio 3:2 is not a whole number, so no integer box covers one output sample.
  ds_fixture fractional(16, {{3, 1}, {2, 1}});
  EXPECT_JPEG_ERROR(create_downsampler(&fractional.obj), 38);
  ds_fixture ccir(16, {{2, 1}, {1, 1}});
  // The 2:1 ratio is accepted on its own in the first test, so the error here comes from this
  // flag.
  ccir.obj.ccir601_sampling = 1;
  EXPECT_JPEG_ERROR(create_downsampler(&ccir.obj), 25);
}

}  // namespace
