// Every upsampling slot at every CPU level against the portable slot, byte
// for byte: random and extreme samples, widths 1..64 and longer, unaligned
// rows, rows allocated to their exact length, and the bytes a kernel must
// leave alone (past its output, and the fourth byte of merged BGRX pixels).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "dsp/color_decode.h"
#include "dsp/kernel_twins.h"
#include "dsp/upsample.h"

namespace {

using tessera::upsample_kernels;

enum class fill { random, zero, max, alternating, ramp };

// A row of exactly `width` samples after `offset` bytes of padding.
std::vector<uint8_t> make_row(uint32_t width, uint32_t offset, fill how, std::mt19937& rng) {
  std::vector<uint8_t> row(offset + width);
  for (uint32_t i = 0; i < width; ++i) {
    uint8_t v = 0;
    switch (how) {
      case fill::random:
        v = static_cast<uint8_t>(rng());
        break;
      case fill::zero:
        v = 0;
        break;
      case fill::max:
        v = 255;
        break;
      case fill::alternating:
        v = (i & 1) ? 255 : 0;
        break;
      case fill::ramp:
        v = static_cast<uint8_t>(i * 37);
        break;
    }
    row[offset + i] = v;
  }
  return row;
}

constexpr uint32_t kGuard = 40;

std::vector<uint8_t> patterned(size_t bytes) {
  std::vector<uint8_t> out(bytes + 2 * kGuard);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0x5A ^ (i * 31));
  return out;
}

struct tables_fixture {
  int32_t red[256], blue[256], green_cr[256], green_cb[256];
  uint8_t limit[1024];
  tessera::ycc_tables tables;
  tables_fixture() {
    tessera::fill_ycc_tables(red, blue, green_cr, green_cb);
    for (int i = 0; i < 1024; ++i) limit[i] = static_cast<uint8_t>(std::clamp(i - 384, 0, 255));
    tables = {red, blue, green_cr, green_cb, limit + 384};
  }
};

// One call of every slot on the same inputs; the outputs (with guards)
// concatenated per slot.
struct slot_outputs {
  std::vector<uint8_t> h2v1, h2v2, replicate, merged1, merged2a, merged2b, fused1, fused2;
};

// The fused rows: `width` pixels (2w, or 2w - 1 for odd w) from luma and
// chroma rows of exactly their lengths.
struct fused_inputs {
  std::vector<uint8_t> y, cb_near, cb_far, cr_near, cr_far;
  uint32_t width;
  fused_inputs(uint32_t w, uint32_t offset, fill how, std::mt19937& rng)
      : y(make_row(2 * w, offset, fill::random, rng)),
        cb_near(make_row(w, offset + 1, how, rng)),
        cb_far(make_row(w, offset, fill::random, rng)),
        cr_near(make_row(w, offset + 2, how == fill::alternating ? fill::ramp : how, rng)),
        cr_far(make_row(w, offset + 3, how, rng)),
        width(2 * w - (w & 1)) {}
  std::vector<uint8_t> run(tessera::fancy_bgrx_fn kernel, const tessera::ycc_tables* tables,
                           uint32_t w, uint32_t offset) const {
    const uint8_t* chroma[4] = {cb_near.data() + offset + 1, cb_far.data() + offset,
                                cr_near.data() + offset + 2, cr_far.data() + offset + 3};
    std::vector<uint8_t> out = patterned(4 * width + offset % 4);
    kernel(tables, y.data() + offset, chroma, out.data() + kGuard + offset % 4, width, w);
    return out;
  }
};

slot_outputs run_all(const upsample_kernels& k, const tessera::ycc_tables* tables, uint32_t w,
                     uint32_t offset, fill how, uint32_t seed) {
  std::mt19937 rng(seed);
  const auto near = make_row(w, offset, how, rng);
  const auto far = make_row(w, offset + 1, how == fill::alternating ? fill::random : how, rng);
  slot_outputs o{patterned(2 * w), patterned(2 * w), patterned(2 * w), {}, {}, {}, {}, {}};
  k.fancy_h2v1(near.data() + offset, o.h2v1.data() + kGuard, w);
  k.fancy_h2v2(near.data() + offset, far.data() + offset + 1, o.h2v2.data() + kGuard, w);
  k.replicate_h2(near.data() + offset, o.replicate.data() + kGuard, 2 * w);
  // Merged rows of `w` pixels from (w + 1) / 2 chroma samples.
  const uint32_t chroma = (w + 1) / 2;
  const auto y0 = make_row(w, offset, how, rng);
  const auto y1 = make_row(w, offset + 2, fill::random, rng);
  const auto cb = make_row(chroma, offset + 3, how, rng);
  const auto cr = make_row(chroma, offset, how == fill::alternating ? fill::ramp : how, rng);
  const uint32_t out_offset = offset % 4;
  o.merged1 = patterned(4 * w + out_offset);
  o.merged2a = patterned(4 * w + out_offset);
  o.merged2b = patterned(4 * w + out_offset);
  k.merged_h2v1(tables, y0.data() + offset, cb.data() + offset + 3, cr.data() + offset,
                o.merged1.data() + kGuard + out_offset, w);
  k.merged_h2v2(tables, y0.data() + offset, y1.data() + offset + 2, cb.data() + offset + 3,
                cr.data() + offset, o.merged2a.data() + kGuard + out_offset,
                o.merged2b.data() + kGuard + out_offset, w);
  const fused_inputs fused(w, offset, how, rng);
  o.fused1 = fused.run(k.fancy_h2v1_bgrx, tables, w, offset);
  o.fused2 = fused.run(k.fancy_h2v2_bgrx, tables, w, offset);
  return o;
}

TEST(UpsampleTwins, EverySlotMatchesThePortableKernel) {
  const tables_fixture fixture;
  upsample_kernels portable;
  tessera::init_upsample_kernels(&portable, 0);
  const auto levels = tessera_test::simd_levels();
  if (levels.empty()) GTEST_SKIP() << "no SIMD level on this machine";
  std::vector<uint32_t> widths;
  for (uint32_t w = 1; w <= 64; ++w) widths.push_back(w);
  for (uint32_t w : {65u, 66u, 95u, 96u, 97u, 127u, 129u, 640u, 1280u, 1283u}) widths.push_back(w);
  for (const auto& level : levels) {
    upsample_kernels table;
    tessera::init_upsample_kernels(&table, level.flags);
    for (uint32_t w : widths) {
      for (fill how : {fill::random, fill::zero, fill::max, fill::alternating, fill::ramp}) {
        const uint32_t offset = (w + static_cast<uint32_t>(how)) % 5;
        const uint32_t seed = w * 7 + static_cast<uint32_t>(how);
        const slot_outputs want = run_all(portable, &fixture.tables, w, offset, how, seed);
        const slot_outputs got = run_all(table, &fixture.tables, w, offset, how, seed);
        SCOPED_TRACE(testing::Message()
                     << level.name << " width " << w << " fill " << static_cast<int>(how));
        EXPECT_EQ(want.h2v1, got.h2v1) << "fancy_h2v1";
        EXPECT_EQ(want.h2v2, got.h2v2) << "fancy_h2v2";
        EXPECT_EQ(want.replicate, got.replicate) << "replicate_h2";
        EXPECT_EQ(want.merged1, got.merged1) << "merged_h2v1";
        EXPECT_EQ(want.merged2a, got.merged2a) << "merged_h2v2 first row";
        EXPECT_EQ(want.merged2b, got.merged2b) << "merged_h2v2 second row";
        EXPECT_EQ(want.fused1, got.fused1) << "fancy_h2v1_bgrx";
        EXPECT_EQ(want.fused2, got.fused2) << "fancy_h2v2_bgrx";
        if (testing::Test::HasFailure()) return;
      }
    }
  }
}

// The references on rows worked out by hand: 10 20 30 expands to
// 10 13 17 23 27 30; one sample repeats itself; the merged rows leave the
// fourth byte alone and give the gray pixel for neutral chroma.
TEST(UpsampleTwins, PortableKernelsGiveTheFilterArithmetic) {
  upsample_kernels k;
  tessera::init_upsample_kernels(&k, 0);
  const uint8_t row[3] = {10, 20, 30};
  uint8_t out[6];
  k.fancy_h2v1(row, out, 3);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{10, 13, 17, 23, 27, 30}));
  // Column sums 3 x 10 + 30 = 60, 80, 100: (4 x 60 + 8) >> 4 = 15, (180 + 80 + 7) >> 4 = 16 ...
  const uint8_t far[3] = {30, 20, 10};
  k.fancy_h2v2(row, far, out, 3);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{15, 16, 19, 21, 24, 25}));
  const uint8_t one = 77;
  k.fancy_h2v1(&one, out, 1);
  EXPECT_EQ(out[0], 77);
  EXPECT_EQ(out[1], 77);

  const tables_fixture fixture;
  const uint8_t y[3] = {40, 50, 60}, neutral[2] = {128, 128};
  uint8_t pixels[12];
  std::fill(std::begin(pixels), std::end(pixels), 0xEE);
  k.merged_h2v1(&fixture.tables, y, neutral, neutral, pixels, 3);
  EXPECT_EQ(std::vector<uint8_t>(pixels, pixels + 12),
            (std::vector<uint8_t>{40, 40, 40, 0xEE, 50, 50, 50, 0xEE, 60, 60, 60, 0xEE}));
}

// The fused rows give exactly the two-step path's bytes: the triangle filter
// on each chroma row, then the YCbCr conversion of the full-resolution rows.
TEST(UpsampleTwins, FusedRowsAreTheFilterThenTheConversion) {
  const tables_fixture fixture;
  upsample_kernels k;
  tessera::init_upsample_kernels(&k, 0);
  tessera::color_decode_kernels color;
  tessera::init_color_decode_kernels(&color, 0);
  std::mt19937 rng(11);
  for (uint32_t w : {1u, 2u, 3u, 17u, 64u, 200u, 641u}) {
    for (bool two_rows : {false, true}) {
      const fused_inputs in(w, 1, fill::random, rng);
      std::vector<uint8_t> cb(2 * w), cr(2 * w);
      if (two_rows) {
        k.fancy_h2v2(in.cb_near.data() + 2, in.cb_far.data() + 1, cb.data(), w);
        k.fancy_h2v2(in.cr_near.data() + 3, in.cr_far.data() + 4, cr.data(), w);
      } else {
        k.fancy_h2v1(in.cb_near.data() + 2, cb.data(), w);
        k.fancy_h2v1(in.cr_near.data() + 3, cr.data(), w);
      }
      const uint8_t* planes[3] = {in.y.data() + 1, cb.data(), cr.data()};
      std::vector<uint8_t> want = patterned(4 * in.width + 1);
      color.ycc_to_bgrx(&fixture.tables, planes, want.data() + kGuard + 1, in.width);
      const auto got =
          in.run(two_rows ? k.fancy_h2v2_bgrx : k.fancy_h2v1_bgrx, &fixture.tables, w, 1);
      ASSERT_EQ(want, got) << "width " << w << (two_rows ? " h2v2" : " h2v1");
    }
  }
}

// The slots each level claims to replace (and so the twins the comparisons
// above test there): a level that leaves a claimed slot to the level below,
// or replaces one it does not claim, fails.
TEST(UpsampleTwins, EachLevelReplacesTheSlotsItClaims) {
  tessera_test::expect_levels_replace_their_claims<tessera::upsample_kernels>(
      "upsample", tessera::init_upsample_kernels,
      {"fancy_h2v1", "fancy_h2v2", "replicate_h2", "merged_h2v1", "merged_h2v2", "fancy_h2v1_bgrx",
       "fancy_h2v2_bgrx"},
      {{"sse41", {"fancy_h2v2", "replicate_h2", "merged_h2v1", "merged_h2v2"}},
       {"avx2", {"fancy_h2v1", "fancy_h2v2", "replicate_h2", "merged_h2v1", "merged_h2v2"}},
       {"avx512",
        {"fancy_h2v1", "fancy_h2v2", "merged_h2v1", "merged_h2v2", "fancy_h2v1_bgrx",
         "fancy_h2v2_bgrx"}}});
}

}  // namespace
