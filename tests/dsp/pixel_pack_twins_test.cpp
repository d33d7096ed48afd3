// Every pixel-packing slot at every CPU level against the portable slot,
// byte for byte, on random rows of widths 1..64 and longer, unaligned, with
// guard bytes around the output; and the portable orders themselves.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "dsp/kernel_twins.h"
#include "dsp/pixel_pack.h"

namespace {

using tessera::pack_row_fn;
using tessera::pixel_pack_kernels;

struct slot {
  const char* name;
  pack_row_fn pixel_pack_kernels::*member;
  int in_bytes, out_bytes;  // per pixel
};

const slot kSlots[] = {
    {"bgrx_to_rgb", &pixel_pack_kernels::bgrx_to_rgb, 4, 3},
    {"bgrx_to_bgr", &pixel_pack_kernels::bgrx_to_bgr, 4, 3},
    {"rgb_to_bgrx", &pixel_pack_kernels::rgb_to_bgrx, 3, 4},
    {"bgr_to_bgrx", &pixel_pack_kernels::bgr_to_bgrx, 3, 4},
    {"bgra_to_bgrx", &pixel_pack_kernels::bgra_to_bgrx, 4, 4},
    {"cmyk_to_bgrx", &pixel_pack_kernels::cmyk_to_bgrx, 4, 4},
};

constexpr uint32_t kGuard = 40;

std::vector<uint8_t> run(pack_row_fn kernel, const std::vector<uint8_t>& in, uint32_t in_offset,
                         uint32_t width, int out_bytes, uint32_t out_offset) {
  // At width 1, three output bytes and out_offset 1 this makes 84 bytes; the pixel fills bytes 41
  // to 43 and 40 guard bytes follow.
  std::vector<uint8_t> out(out_offset + 2 * kGuard + width * out_bytes);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0x3C ^ (i * 17));
  kernel(in.data() + in_offset, out.data() + out_offset + kGuard, width);
  return out;
}

TEST(PixelPackTwins, EverySlotMatchesThePortableKernel) {
  pixel_pack_kernels portable;
  tessera::init_pixel_pack_kernels(&portable, 0);
  const auto levels = tessera_test::simd_levels();
  if (levels.empty()) GTEST_SKIP() << "no SIMD level on this machine";
  std::vector<uint32_t> widths;
  for (uint32_t w = 1; w <= 64; ++w) widths.push_back(w);
  for (uint32_t w : {65u, 100u, 127u, 2560u, 2561u}) widths.push_back(w);
  std::mt19937 rng(7);
  for (const auto& level : levels) {
    pixel_pack_kernels table;
    tessera::init_pixel_pack_kernels(&table, level.flags);
    for (const slot& s : kSlots) {
      for (uint32_t w : widths) {
        const uint32_t in_offset = w % 7, out_offset = w % 3;
        // Exactly the row, so that a read past its end shows under ASan.
        std::vector<uint8_t> in(in_offset + w * s.in_bytes);
        for (auto& b : in) b = static_cast<uint8_t>(rng());
        ASSERT_EQ(run(portable.*s.member, in, in_offset, w, s.out_bytes, out_offset),
                  run(table.*s.member, in, in_offset, w, s.out_bytes, out_offset))
            << level.name << " " << s.name << " width " << w;
      }
    }
  }
}

TEST(PixelPackTwins, PortableKernelsReorderAsNamed) {
  pixel_pack_kernels k;
  tessera::init_pixel_pack_kernels(&k, 0);
  const uint8_t bgrx[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t three[6];
  k.bgrx_to_rgb(bgrx, three, 2);
  EXPECT_EQ(std::vector<uint8_t>(three, three + 6), (std::vector<uint8_t>{3, 2, 1, 7, 6, 5}));
  k.bgrx_to_bgr(bgrx, three, 2);
  EXPECT_EQ(std::vector<uint8_t>(three, three + 6), (std::vector<uint8_t>{1, 2, 3, 5, 6, 7}));
  const uint8_t rgb[6] = {10, 20, 30, 40, 50, 60};
  uint8_t four[8];
  k.rgb_to_bgrx(rgb, four, 2);
  EXPECT_EQ(std::vector<uint8_t>(four, four + 8),
            (std::vector<uint8_t>{30, 20, 10, 0, 60, 50, 40, 0}));
  k.bgr_to_bgrx(rgb, four, 2);
  EXPECT_EQ(std::vector<uint8_t>(four, four + 8),
            (std::vector<uint8_t>{10, 20, 30, 0, 40, 50, 60, 0}));
  k.bgra_to_bgrx(bgrx, four, 2);
  EXPECT_EQ(std::vector<uint8_t>(four, four + 8), (std::vector<uint8_t>{1, 2, 3, 0, 5, 6, 7, 0}));
  // Inverted CMYK: no ink (255) and no black (255) is white; full black (0)
  // is black whatever the inks; otherwise round(C * K / 255) per color.
  const uint8_t cmyk[12] = {255, 255, 255, 255, 200, 100, 7, 0, 255, 128, 1, 128};
  uint8_t three_px[12];
  k.cmyk_to_bgrx(cmyk, three_px, 3);
  EXPECT_EQ(std::vector<uint8_t>(three_px, three_px + 12),
            (std::vector<uint8_t>{255, 255, 255, 0, 0, 0, 0, 0, 1, 64, 128, 0}));
}

TEST(PixelPackTwins, InkScaleIsTheRoundedProduct) {
  for (uint32_t x = 0; x < 256; ++x)
    for (uint32_t y = 0; y < 256; ++y)
      ASSERT_EQ(tessera::ink_scale(x, y), static_cast<uint8_t>((x * y * 2 + 255) / 510))
          << x << " * " << y;
}

// The slots each level claims to replace (and so the twins the comparisons
// above test there): a level that leaves a claimed slot to the level below,
// or replaces one it does not claim, fails.
TEST(PixelPackTwins, EachLevelReplacesTheSlotsItClaims) {
  tessera_test::expect_levels_replace_their_claims<tessera::pixel_pack_kernels>(
      "pixel_pack", tessera::init_pixel_pack_kernels,
      {"bgrx_to_rgb", "bgrx_to_bgr", "rgb_to_bgrx", "bgr_to_bgrx", "bgra_to_bgrx", "cmyk_to_bgrx"},
      {{"sse41", {"bgrx_to_rgb", "bgrx_to_bgr", "rgb_to_bgrx", "bgr_to_bgrx", "bgra_to_bgrx"}}});
}

}  // namespace
