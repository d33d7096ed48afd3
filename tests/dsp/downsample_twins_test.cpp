// Downsampler kernel table: every slot of every SIMD level against the
// portable table on random and extreme rows, every output width from 1 to
// 64 and a few long rows, every smoothing value, unaligned rows, with the
// bytes past the output row untouched.
#include <gtest/gtest.h>

#include <vector>

#include "dsp/downsample.h"
#include "dsp/kernel_twins.h"

namespace {

using namespace tessera;

enum class fill { random, zero, full, alternating, random_extremes };

TEST(DownsampleTwins, EverySlotMatchesThePortableKernels) {
  struct slot_case {
    const char* name;
    downsample_row downsample_kernels::*slot;
    uint32_t h_expand;
  } slots[] = {{"h2v1", &downsample_kernels::h2v1, 2},
               {"h2v2", &downsample_kernels::h2v2, 2},
               {"smooth_h2v2", &downsample_kernels::smooth_h2v2, 2},
               {"smooth_fullsize", &downsample_kernels::smooth_fullsize, 1}};
  std::vector<uint32_t> widths;
  for (uint32_t w = 1; w <= 64; w++) widths.push_back(w);
  for (uint32_t w : {95u, 96u, 97u, 1000u, 1281u}) widths.push_back(w);
  downsample_kernels portable;
  init_downsample_kernels(&portable, 0);
  uint32_t state = 17;
  for (const auto& level : tessera_test::simd_levels()) {
    downsample_kernels twin;
    init_downsample_kernels(&twin, level.flags);
    for (const auto& s : slots) {
      int mismatches = 0;
      int n = 0;
      for (uint32_t cols : widths)
        for (fill how :
             {fill::random, fill::zero, fill::full, fill::alternating, fill::random_extremes})
          for (int32_t smoothing : {1, 10, 37, 100, 1 + n % 100}) {
            n++;
            // Rows -1 .. 2 of the widened input, each at an odd offset, with
            // nothing readable beyond the widened width but the allocation.
            const uint32_t offset = 1 + cols % 3;
            const size_t in_cols = size_t(cols) * s.h_expand;
            std::vector<std::vector<sample_t>> storage(4, std::vector<sample_t>(offset + in_cols));
            std::vector<const sample_t*> rows;
            for (size_t r = 0; r < 4; r++) {
              for (size_t x = 0; x < in_cols; x++) {
                state = state * 1664525u + 1013904223u;
                const auto v = sample_t(state >> 24);
                storage[r][offset + x] = how == fill::zero              ? 0
                                         : how == fill::full            ? 255
                                         : how == fill::alternating     ? ((x + r) % 2 ? 255 : 0)
                                         : how == fill::random_extremes ? (v & 1 ? 255 : 0)
                                                                        : v;
              }
              rows.push_back(storage[r].data() + offset);
            }
            std::vector<sample_t> expected(cols + 40, 0x5A), actual = expected;
            (portable.*s.slot)(rows.data() + 1, expected.data(), cols, smoothing);
            (twin.*s.slot)(rows.data() + 1, actual.data(), cols, smoothing);
            mismatches += expected != actual;
          }
      EXPECT_EQ(mismatches, 0) << level.name << " " << s.name;
    }
  }
}

// The slots each level claims to replace (and so the twins the comparisons
// above test there): a level that leaves a claimed slot to the level below,
// or replaces one it does not claim, fails.
TEST(DownsampleTwins, EachLevelReplacesTheSlotsItClaims) {
  tessera_test::expect_levels_replace_their_claims<tessera::downsample_kernels>(
      "downsample", tessera::init_downsample_kernels,
      {"h2v1", "h2v2", "smooth_h2v2", "smooth_fullsize"},
      {{"sse41", {"h2v1", "h2v2", "smooth_h2v2", "smooth_fullsize"}},
       {"avx2", {"h2v1", "h2v2", "smooth_h2v2", "smooth_fullsize"}},
       {"avx512", {"h2v1", "h2v2"}}});
}

}  // namespace
