// Every color-conversion slot at every CPU level against the portable slot,
// byte for byte: random and extreme samples, every chroma pair, widths 1..64
// and longer, unaligned rows, and the bytes a kernel must leave alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "dsp/color_decode.h"
#include "dsp/kernel_twins.h"

namespace {

using tessera::color_decode_kernels;
using tessera::color_row_fn;
using tessera::ycc_tables;

struct slot {
  const char* name;
  color_row_fn color_decode_kernels::*member;
  int planes;
  int out_bytes;  // per pixel
};

const slot kSlots[] = {
    {"ycc_to_bgrx", &color_decode_kernels::ycc_to_bgrx, 3, 4},
    {"ycck_to_cmyk", &color_decode_kernels::ycck_to_cmyk, 4, 4},
    {"gray_to_bgrx", &color_decode_kernels::gray_to_bgrx, 1, 4},
    {"interleave_3", &color_decode_kernels::interleave_3, 3, 3},
    {"interleave_4", &color_decode_kernels::interleave_4, 4, 4},
};

// The decoder's tables, and a clamping table indexed directly from -384 to
// 639 (wider than the -227..482 the conversions use).
struct tables_fixture {
  int32_t red[256], blue[256], green_cr[256], green_cb[256];
  uint8_t limit[1024];
  ycc_tables tables;
  tables_fixture() {
    tessera::fill_ycc_tables(red, blue, green_cr, green_cb);
    for (int i = 0; i < 1024; ++i) limit[i] = static_cast<uint8_t>(std::clamp(i - 384, 0, 255));
    tables = {red, blue, green_cr, green_cb, limit + 384};
  }
};

enum class fill { random, zero, max, alternating };

struct case_input {
  std::vector<std::vector<uint8_t>> planes;  // each with `offset` bytes in front
  uint32_t width;
  uint32_t offset;
};

case_input make_input(int planes, uint32_t width, uint32_t offset, fill how, std::mt19937& rng) {
  case_input in{std::vector<std::vector<uint8_t>>(planes), width, offset};
  for (int p = 0; p < planes; ++p) {
    // Exactly the row and no more, so that a read past the end shows under ASan.
    auto& v = in.planes[p];
    v.resize(offset + width);
    for (uint32_t i = 0; i < width; ++i) {
      uint8_t value = 0;
      switch (how) {
        case fill::random:
          value = static_cast<uint8_t>(rng());
          break;
        case fill::zero:
          value = 0;
          break;
        case fill::max:
          value = 255;
          break;
        case fill::alternating:
          value = ((i + static_cast<uint32_t>(p)) & 1) ? 255 : 0;
          break;
      }
      v[offset + i] = value;
    }
  }
  return in;
}

// The kernel's output row in a buffer prefilled with a pattern, with guard
// bytes before and after.
std::vector<uint8_t> run(color_row_fn kernel, const ycc_tables* tables, const case_input& in,
                         int out_bytes, uint32_t out_offset) {
  constexpr uint32_t kGuard = 40;
  std::vector<uint8_t> out(out_offset + kGuard + in.width * out_bytes + kGuard);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0xA5 ^ (i * 29));
  const uint8_t* rows[4];
  for (size_t p = 0; p < in.planes.size(); ++p) rows[p] = in.planes[p].data() + in.offset;
  kernel(tables, rows, out.data() + out_offset + kGuard, in.width);
  return out;
}

void compare_everywhere(const std::vector<case_input>& inputs) {
  const tables_fixture fixture;
  color_decode_kernels portable;
  tessera::init_color_decode_kernels(&portable, 0);
  const auto levels = tessera_test::simd_levels();
  if (levels.empty()) GTEST_SKIP() << "no SIMD level on this machine";
  for (const auto& level : levels) {
    color_decode_kernels table;
    tessera::init_color_decode_kernels(&table, level.flags);
    for (const slot& s : kSlots) {
      for (const case_input& in : inputs) {
        if (static_cast<int>(in.planes.size()) != s.planes) continue;
        const uint32_t out_offset = in.offset * 3 % 4;
        const auto want = run(portable.*s.member, &fixture.tables, in, s.out_bytes, out_offset);
        const auto got = run(table.*s.member, &fixture.tables, in, s.out_bytes, out_offset);
        ASSERT_EQ(want, got) << level.name << " " << s.name << " width " << in.width << " offset "
                             << in.offset;
      }
    }
  }
}

TEST(ColorDecodeTwins, EverySlotMatchesThePortableKernel) {
  std::mt19937 rng(20261222);
  std::vector<case_input> inputs;
  for (int planes : {1, 3, 4}) {
    for (uint32_t width = 1; width <= 64; ++width)
      inputs.push_back(make_input(planes, width, width % 4, fill::random, rng));
    for (uint32_t width : {65u, 95u, 96u, 97u, 127u, 200u, 1283u, 2560u})
      for (fill how : {fill::random, fill::zero, fill::max, fill::alternating})
        for (uint32_t offset : {0u, 1u, 3u})
          inputs.push_back(make_input(planes, width, offset, how, rng));
  }
  compare_everywhere(inputs);
}

// All 65536 (Cb, Cr) pairs, with luminance 0, 255 and varying: every
// chroma term and every clamp at both ends.
TEST(ColorDecodeTwins, EveryChromaPairMatches) {
  std::vector<case_input> inputs;
  for (int luma_kind = 0; luma_kind < 3; ++luma_kind) {
    for (int planes : {3, 4}) {
      case_input in{std::vector<std::vector<uint8_t>>(planes), 65536, 0};
      for (auto& p : in.planes) p.resize(65536);
      for (uint32_t i = 0; i < 65536; ++i) {
        in.planes[0][i] = luma_kind == 0   ? 0
                          : luma_kind == 1 ? 255
                                           : static_cast<uint8_t>(i * 7 + (i >> 9));
        in.planes[1][i] = static_cast<uint8_t>(i);
        in.planes[2][i] = static_cast<uint8_t>(i >> 8);
        if (planes == 4) in.planes[3][i] = static_cast<uint8_t>(i * 13);
      }
      inputs.push_back(std::move(in));
    }
  }
  compare_everywhere(inputs);
}

// The reference itself on a few pixels worked out by hand, so the twins are
// compared with something right; the fourth byte of BGRX is left alone.
TEST(ColorDecodeTwins, PortableKernelsGiveTheDecoderArithmetic) {
  const tables_fixture fixture;
  color_decode_kernels portable;
  tessera::init_color_decode_kernels(&portable, 0);
  const uint8_t y[3] = {128, 76, 0}, cb[3] = {128, 85, 255}, cr[3] = {128, 255, 0};
  const uint8_t* planes[3] = {y, cb, cr};
  uint8_t out[12];
  std::fill(std::begin(out), std::end(out), 0xEE);
  portable.ycc_to_bgrx(&fixture.tables, planes, out, 3);
  const uint8_t want[12] = {128, 128, 128, 0xEE, 0, 0, 254, 0xEE, 225, 48, 0, 0xEE};
  EXPECT_EQ(std::vector<uint8_t>(out, out + 12), std::vector<uint8_t>(want, want + 12));
  uint8_t three[9];
  portable.interleave_3(nullptr, planes, three, 3);
  EXPECT_EQ(std::vector<uint8_t>(three, three + 9),
            (std::vector<uint8_t>{128, 128, 128, 76, 85, 255, 0, 255, 0}));
}

// The slots each level claims to replace (and so the twins the comparisons
// above test there): a level that leaves a claimed slot to the level below,
// or replaces one it does not claim, fails.
TEST(ColorDecodeTwins, EachLevelReplacesTheSlotsItClaims) {
  tessera_test::expect_levels_replace_their_claims<tessera::color_decode_kernels>(
      "color_decode", tessera::init_color_decode_kernels,
      {"ycc_to_bgrx", "ycck_to_cmyk", "gray_to_bgrx", "interleave_3", "interleave_4"},
      {{"sse41", {"ycc_to_bgrx", "ycck_to_cmyk", "gray_to_bgrx", "interleave_3", "interleave_4"}},
       {"avx2", {"ycc_to_bgrx", "ycck_to_cmyk", "gray_to_bgrx", "interleave_4"}},
       {"avx512", {"ycc_to_bgrx", "ycck_to_cmyk"}}});
}

}  // namespace
