// Upsampler: method choice per component and the exact expansion of every
// method, seen through a color decoder that copies one component's rows.
#include "decode/upsampler.h"

#include <gtest/gtest.h>

#include <vector>

#include "decode/color_decoder.h"
#include "support/hand_decompressor.h"

namespace {

using tessera_test::hand_decompressor;
using tessera_test::sample_image;

// Drives the upsampler one row group at a time on hand-filled component planes and checks the
// exact samples it emits. The fixture builds a minimal decompressor whose color decoder copies one
// chosen component to the output, so upsampled samples can be read directly. A test adjusts the
// fixture's fields, calls create_upsampler, then setup_pass, and then upsamples, since the choice
// of method depends on those fields. The decompressor points back into the fixture (user context,
// component array, color decoder), so a fixture has to stay where it was constructed.
struct up_fixture {
  hand_decompressor hand;
  std::vector<jpeg_component> comps;
  color_decoder probe{};
  int shown = 1;  // component the probe copies out

  // factors: {h, v} per component; input planes get 6 rows of context room.
  up_fixture(std::vector<std::pair<int, int>> factors, uint32_t width, uint32_t height,
             int32_t min_scaled = 8)
      : hand(CS_UNKNOWN, 1, width, height), comps(factors.size()) {
    jpeg_decompressor& o = hand.obj;
    o.quantize = 0;
    o.user_context = this;
    o.component_count = static_cast<int32_t>(factors.size());
    o.components = comps.data();
    o.min_scaled_block = min_scaled;
    // The maxima start at 1 and are raised by the loop before the next one divides by them. They
    // are not recomputed afterwards, so a test that edits a component's factor later leaves them
    // as they were.
    o.max_h_factor = o.max_v_factor = 1;
    for (auto& f : factors) {
      o.max_h_factor = std::max(o.max_h_factor, f.first);
      o.max_v_factor = std::max(o.max_v_factor, f.second);
    }
    for (size_t i = 0; i < factors.size(); ++i) {
      comps[i].index = static_cast<int32_t>(i);
      comps[i].h_factor = factors[i].first;
      comps[i].v_factor = factors[i].second;
      comps[i].scaled_block = min_scaled;
      comps[i].needed = 1;
      // Width times the component's share of the largest factor, rounded up: with width 7 and
      // factors 3 and 1 the second component gets (7 * 1 + 3 - 1) / 3 = 3 samples.
      comps[i].sampled_width = (width * static_cast<uint32_t>(factors[i].first) +
                                static_cast<uint32_t>(o.max_h_factor) - 1) /
                               static_cast<uint32_t>(o.max_h_factor);
    }
    o.fancy_upsampling = 1;
    probe.convert_rows = copy_component;
    o.color_decoder = &probe;
  }
  jpeg_decompressor* obj() { return &hand.obj; }

  // Static so that it fits the convert_rows function pointer; the fixture is recovered through
  // user_context. It copies exactly output_width samples, so whatever an expansion produces past
  // the image's right edge does not reach the output.
  static void copy_component(jpeg_decompressor* obj, sample_planes input, uint32_t input_row,
                             sample_rows output, int32_t num_rows) {
    auto* self = static_cast<up_fixture*>(obj->user_context);
    for (int32_t r = 0; r < num_rows; ++r)
      for (uint32_t x = 0; x < obj->output_width; ++x)
        output[r][x] = input[self->shown][input_row + static_cast<uint32_t>(r)][x];
  }

  // Runs one row group through upsample_rows; returns the output rows.
  std::vector<std::vector<int>> run(sample_planes planes, uint32_t group = 0, uint32_t room = 16) {
    sample_image out(obj()->output_width, room);
    // The upsampler advances both counters. The final out_row decides how many rows are returned,
    // so the size of the result tells a test how many rows were emitted.
    uint32_t in_group = group, out_row = 0;
    obj()->upsampler->upsample_rows(obj(), planes, &in_group, 1, out.rows(), &out_row, room);
    std::vector<std::vector<int>> rows;
    for (uint32_t r = 0; r < out_row; ++r)
      rows.emplace_back(out.data.begin() + r * out.width, out.data.begin() + (r + 1) * out.width);
    return rows;
  }
};

// Input planes with `above` rows of context before row 0.
struct planes_fixture {
  std::vector<sample_image> images;
  std::vector<sample_rows> ptrs;
  // Row pointers are taken in a second loop, once the image vector has stopped growing. Each is
  // moved down by the context rows, which makes index -1 a valid row when above is 1.
  planes_fixture(int count, uint32_t width, uint32_t rows, uint32_t above = 0) {
    for (int i = 0; i < count; ++i) images.emplace_back(width, rows + above);
    for (auto& im : images) ptrs.push_back(im.rows() + above);
  }
  // The value of above must match the one given to the constructor: row -1 with above 1 lands in
  // image row 0. Samples beyond the given values are left as they were.
  void set_row(int comp, int row, std::vector<int> values, uint32_t above = 0) {
    for (size_t x = 0; x < values.size(); ++x)
      images[comp].at(static_cast<uint32_t>(row + static_cast<int>(above)),
                      static_cast<uint32_t>(x)) = static_cast<sample_t>(values[x]);
  }
  sample_planes get() { return ptrs.data(); }
};

TEST(Upsampler, TriangleFilter2h1v) {
  up_fixture f({{2, 1}, {1, 1}}, 6, 1);
  tessera::create_upsampler(f.obj());
  EXPECT_FALSE(f.obj()->upsampler->needs_context_rows);
  f.obj()->upsampler->setup_pass(f.obj());
  planes_fixture p(2, 8, 1);
  p.set_row(1, 0, {10, 20, 30});
  auto rows = f.run(p.get());
  ASSERT_EQ(rows.size(), 1u);
  // Each inner output is three parts the nearer sample and one part the next, with bias 2 or 1 in
  // turn: (30 + 20 + 2) >> 2 = 13, then (60 + 10 + 1) >> 2 = 17. The two end samples are copied
  // unchanged.
  EXPECT_EQ(rows[0], (std::vector<int>{10, 13, 17, 23, 27, 30}));
}

TEST(Upsampler, TriangleFilter2h2vUsesContextRows) {
  up_fixture f({{2, 2}, {1, 1}}, 8, 2);
  tessera::create_upsampler(f.obj());
  EXPECT_TRUE(f.obj()->upsampler->needs_context_rows);
  f.obj()->upsampler->setup_pass(f.obj());
  planes_fixture p(2, 8, 2, 1);
  const std::vector<int> above = {0, 40, 80, 120}, row = {100, 60, 20, 200},
                         below = {255, 255, 0, 0};
  p.set_row(1, -1, above, 1);
  p.set_row(1, 0, row, 1);
  p.set_row(1, 1, below, 1);
  auto rows = f.run(p.get());
  ASSERT_EQ(rows.size(), 2u);
  // Direct weights: 9/16 nearest, 3/16 each of the two next, 1/16 diagonal,
  // with biases 8 (even columns) and 7 (odd columns).
  for (int v = 0; v < 2; ++v) {
    // The upper output row lies nearer the input row above, the lower one nearer the row below, so
    // each blends the current row with a different neighbour.
    const auto& far = v == 0 ? above : below;
    std::vector<int> s(4);
    for (int k = 0; k < 4; ++k) s[k] = 3 * row[k] + far[k];
    std::vector<int> expect(8);
    for (int k = 0; k < 4; ++k) {
      // At either end the missing neighbour is replaced by the column itself. For the first row
      // s[0] = 300 and s[1] = 220, giving (900 + 300 + 8) >> 4 = 75 and (900 + 220 + 7) >> 4 = 70.
      int left = s[k == 0 ? 0 : k - 1], right = s[k == 3 ? 3 : k + 1];
      expect[2 * k] = (3 * s[k] + left + 8) >> 4;
      expect[2 * k + 1] = (3 * s[k] + right + 7) >> 4;
    }
    EXPECT_EQ(rows[v], expect) << "output row " << v;
  }
}

TEST(Upsampler, ReplicationWhenFancyCannotApply) {
  struct kase {
    int32_t min_scaled;
    uint32_t width;
    bool fancy;
    const char* why;
  } cases[] = {{1, 8, true, "one row group per iMCU row (1/8 scale)"},
               {8, 4, true, "chroma only 2 samples wide"},
               {8, 8, false, "fancy upsampling off"}};
  for (const kase& k : cases) {
    SCOPED_TRACE(k.why);
    up_fixture f({{2, 2}, {1, 1}}, k.width, 2, k.min_scaled);
    f.obj()->fancy_upsampling = k.fancy;
    tessera::create_upsampler(f.obj());
    EXPECT_FALSE(f.obj()->upsampler->needs_context_rows);
    f.obj()->upsampler->setup_pass(f.obj());
    planes_fixture p(2, 8, 1);
    p.set_row(1, 0, {1, 2, 3, 4});
    auto rows = f.run(p.get());
    ASSERT_EQ(rows.size(), 2u);
    std::vector<int> expect;
    // Halving x repeats each chroma sample twice: width 4 expects 1 1 2 2. Both output rows must
    // match, as they come from the same input row.
    for (uint32_t x = 0; x < k.width; ++x) expect.push_back(1 + static_cast<int>(x / 2));
    EXPECT_EQ(rows[0], expect);
    EXPECT_EQ(rows[1], expect);
  }
}

TEST(Upsampler, IntegerReplicationWithThreeToOne) {
  up_fixture f({{3, 1}, {1, 1}}, 7, 1);
  tessera::create_upsampler(f.obj());
  f.obj()->upsampler->setup_pass(f.obj());
  planes_fixture p(2, 9, 1);
  p.set_row(1, 0, {5, 6, 7});
  auto rows = f.run(p.get());
  ASSERT_EQ(rows.size(), 1u);
  // The last sample appears once because the image is 7 wide and the third triple is cut after its
  // first column.
  EXPECT_EQ(rows[0], (std::vector<int>{5, 5, 5, 6, 6, 6, 7}));
}

// Vertical-only and 2:1-across integer factors take their own row copies;
// every output row of the group repeats its input row, across by the factor.
TEST(Upsampler, IntegerReplicationAcrossByOneAndTwo) {
  struct replication_case {
    int luma_h, luma_v;  // chroma is 1x1
    std::vector<int> want;
  };
  const replication_case cases[] = {
      {1, 2, {5, 6, 7, 8, 9}},  // 4:4:0: rows copied
      {1, 4, {5, 6, 7, 8, 9}},  // four rows from one
      {2, 4, {5, 5, 6, 6, 7}},  // 2 across, 4 down: the kernel
  };
  for (const auto& c : cases) {
    up_fixture f({{c.luma_h, c.luma_v}, {1, 1}}, 5, static_cast<uint32_t>(c.luma_v));
    tessera::create_upsampler(f.obj());
    f.obj()->upsampler->setup_pass(f.obj());
    planes_fixture p(2, 8, static_cast<uint32_t>(c.luma_v));
    p.set_row(1, 0, {5, 6, 7, 8, 9});
    auto rows = f.run(p.get());
    ASSERT_EQ(rows.size(), static_cast<size_t>(c.luma_v)) << c.luma_h << "x" << c.luma_v;
    for (const auto& row : rows) EXPECT_EQ(row, c.want) << c.luma_h << "x" << c.luma_v;
  }
}

TEST(Upsampler, FullSizeComponentPassesRowsThrough) {
  up_fixture f({{2, 2}, {1, 1}}, 4, 2);
  // Component 0 has both maximum factors, so its two rows per group map one to one onto output
  // rows.
  f.shown = 0;
  tessera::create_upsampler(f.obj());
  f.obj()->upsampler->setup_pass(f.obj());
  planes_fixture p(2, 8, 2, 1);
  p.set_row(0, 0, {9, 8, 7, 6}, 1);
  p.set_row(0, 1, {1, 2, 3, 4}, 1);
  auto rows = f.run(p.get());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<int>{9, 8, 7, 6}));
  EXPECT_EQ(rows[1], (std::vector<int>{1, 2, 3, 4}));
}

TEST(Upsampler, StopsAtTheImageHeightAndResumesWithinAGroup) {
  up_fixture f({{2, 2}, {1, 1}}, 4, 3);
  f.obj()->fancy_upsampling = 0;
  tessera::create_upsampler(f.obj());
  f.obj()->upsampler->setup_pass(f.obj());
  planes_fixture p(2, 8, 2);
  p.set_row(1, 0, {1, 2});
  p.set_row(1, 1, {3, 4});
  sample_image out(4, 4);
  uint32_t group = 0, row = 0;
  auto* up = f.obj()->upsampler;
  // Room for one row at a time: the group is consumed after its second row.
  up->upsample_rows(f.obj(), p.get(), &group, 2, out.rows(), &row, 1);
  // A full output buffer leaves the group index alone, so the next call continues with the group's
  // second row.
  EXPECT_EQ(row, 1u);
  EXPECT_EQ(group, 0u);
  up->upsample_rows(f.obj(), p.get(), &group, 2, out.rows(), &row, 4);
  // There is room for four rows, yet the call returns at the end of the group.
  EXPECT_EQ(row, 2u);
  EXPECT_EQ(group, 1u);
  // Third and last image row: only one of the group's two rows is emitted.
  up->upsample_rows(f.obj(), p.get(), &group, 2, out.rows(), &row, 4);
  EXPECT_EQ(row, 3u);
  // Image row 2 comes from the second group, whose chroma row is 3 4, widened to 3 3 4 4.
  EXPECT_EQ(out.at(2, 0), 3);
  EXPECT_EQ(out.at(2, 3), 4);
}

TEST(Upsampler, UnneededComponentIsSkipped) {
  up_fixture f({{2, 2}, {1, 1}, {1, 1}}, 4, 2);
  f.comps[2].needed = 0;
  // Set after construction, so the largest horizontal factor is still 2, which 3 does not divide.
  f.comps[2].h_factor = 3;  // would be fractional if it were considered
  EXPECT_NO_THROW(tessera::create_upsampler(f.obj()));
}

TEST(Upsampler, RejectsFractionalRatiosAndCosited) {
  {
    // The ratio across is 3 to 2, which whole-sample replication cannot produce.
    up_fixture f({{3, 1}, {2, 1}}, 6, 1);
    EXPECT_JPEG_ERROR(tessera::create_upsampler(f.obj()), 38);
  }
  {
    up_fixture f({{2, 2}, {1, 1}}, 6, 1);
    // The factors here give whole 2 to 1 ratios, so the refusal comes from this flag alone.
    f.obj()->ccir601_sampling = 1;
    EXPECT_JPEG_ERROR(tessera::create_upsampler(f.obj()), 25);
  }
}

}  // namespace
