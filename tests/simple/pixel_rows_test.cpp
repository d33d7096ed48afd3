// The pixel-row calls of the API: each one reaches its own pack kernel
// (a known pixel in, its known bytes out), gives the portable kernel's bytes
// on long random rows at whatever level this CPU runs, and writes nothing
// outside its row (nothing at all for a width of 0).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "dsp/pixel_pack.h"
#include "tessera/tessera.h"

namespace {

using tessera::pack_row_fn;
using tessera::pixel_pack_kernels;

struct row_call {
  const char* name;
  pack_row_fn call;
  pack_row_fn pixel_pack_kernels::*portable;
  int in_bytes, out_bytes;  // per pixel
  uint8_t in[4], out[4];    // one pixel and what it becomes
};

using slots = pixel_pack_kernels;

// 200 x 128 / 255 = 100.39 and 10 x 128 / 255 = 5.02 round down; 255 x 128
// / 255 = 128 exactly (the CMYK rounding of the one-call decoder).
const row_call kCalls[] = {
    {"rgb_to_bgrx", tessera_rgb_to_bgrx, &slots::rgb_to_bgrx, 3, 4, {1, 2, 3}, {3, 2, 1, 0}},
    {"bgr_to_bgrx", tessera_bgr_to_bgrx, &slots::bgr_to_bgrx, 3, 4, {1, 2, 3}, {1, 2, 3, 0}},
    {"bgra_to_bgrx", tessera_bgra_to_bgrx, &slots::bgra_to_bgrx, 4, 4, {1, 2, 3, 9}, {1, 2, 3, 0}},
    {"cmyk_to_bgrx",
     tessera_cmyk_to_bgrx,
     &slots::cmyk_to_bgrx,
     4,
     4,
     {200, 10, 255, 128},
     {128, 5, 100, 0}},
    {"bgrx_to_rgb", tessera_bgrx_to_rgb, &slots::bgrx_to_rgb, 4, 3, {1, 2, 3, 9}, {3, 2, 1}},
    {"bgrx_to_bgr", tessera_bgrx_to_bgr, &slots::bgrx_to_bgr, 4, 3, {1, 2, 3, 9}, {1, 2, 3}},
};

TEST(PixelRows, EachCallConvertsAKnownPixel) {
  for (const row_call& c : kCalls) {
    uint8_t out[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    c.call(c.in, out, 1);
    for (int i = 0; i < c.out_bytes; i++) EXPECT_EQ(out[i], c.out[i]) << c.name << " byte " << i;
    EXPECT_EQ(out[c.out_bytes], 0xEE) << c.name << " wrote past its pixel";
  }
}

TEST(PixelRows, MatchThePortableKernelsAndStayInTheirRow) {
  pixel_pack_kernels portable;
  tessera::init_pixel_pack_kernels(&portable, 0);
  std::mt19937 random(18);
  constexpr size_t kGuard = 16;
  for (const row_call& c : kCalls) {
    for (uint32_t width : {0u, 1u, 7u, 16u, 33u, 1027u}) {
      std::vector<uint8_t> in(size_t{width} * c.in_bytes + 1);
      for (uint8_t& b : in) b = static_cast<uint8_t>(random());
      const size_t out_size = size_t{width} * c.out_bytes;
      std::vector<uint8_t> got(out_size + 2 * kGuard, 0xA5), want(out_size + 2 * kGuard, 0xA5);
      // Rows one byte past an aligned start, as a caller's rows may be.
      c.call(in.data() + 1, got.data() + kGuard + 1, width);
      (portable.*c.portable)(in.data() + 1, want.data() + kGuard + 1, width);
      EXPECT_EQ(got, want) << c.name << " width " << width;
    }
  }
}

}  // namespace
