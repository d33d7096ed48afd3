// The 16-bit sample pipeline's kernel tables (the 12-bit inverse DCTs and
// the 16-bit row kernels) at every CPU level against the portable slots,
// sample for sample: random, sparse, DC-only and extreme blocks (hostile
// coefficients and multipliers that wrap), the bytes around each output,
// and rows of every width from 1 to 80 at unaligned starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "dsp/idct12.h"
#include "dsp/kernel_twins.h"
#include "dsp/wide_rows.h"

namespace {

using tessera::idct_kernels;
using tessera::wide_row_kernels;

constexpr uint16_t kGuard = 0xA5A5;

// The 8 x 8 output of one kernel in a guarded area (rows of 29 samples,
// the block at column 3).
std::vector<uint16_t> run_idct(tessera::idct_fn kernel, const int16_t* block, const int32_t* mult) {
  constexpr int kStride = 29;
  std::vector<uint16_t> area(kStride * 10, kGuard);
  uint8_t* rows[8];
  for (int r = 0; r < 8; ++r) rows[r] = reinterpret_cast<uint8_t*>(&area[kStride * (r + 1)]);
  kernel(block, mult, nullptr, rows, 3);
  return area;
}

TEST(Idct12Twins, EverySlotAtEveryLevelGivesThePortableSamples) {
  idct_kernels portable{};
  tessera::init_idct12_kernels(&portable, 0);
  std::mt19937 rng(1212);
  int compared = 0;
  for (const tessera_test::cpu_level& level : tessera_test::simd_levels()) {
    idct_kernels table{};
    tessera::init_idct12_kernels(&table, level.flags);
    const tessera::idct_fn idct_kernels::*full[] = {
        &idct_kernels::accurate_8x8, &idct_kernels::fast_8x8,    &idct_kernels::float_8x8,
        &idct_kernels::reduced_4x4,  &idct_kernels::reduced_2x2, &idct_kernels::reduced_1x1};
    for (auto slot : full) {
      if (table.*slot == portable.*slot) continue;
      for (int trial = 0; trial < 3000; ++trial) {
        alignas(32) int16_t block[64] = {};
        alignas(32) int32_t mult[64];
        const int kind = trial % 8;
        for (int i = 0; i < 64; ++i) {
          mult[i] = kind == 5 ? int32_t(rng() & 0xFFFF) : 1 + int32_t(rng() % 40);
          switch (kind) {
            case 0:  // photo-like: a few small values
              if (rng() % 6 == 0) block[i] = int16_t(int(rng() % 401) - 200);
              break;
            case 1:  // DC only
              if (i == 0) block[i] = int16_t(int(rng() % 4097) - 2048);
              break;
            case 2:  // one column or one row
              if (i % 8 == 3 || i / 8 == 5) block[i] = int16_t(int(rng() % 2001) - 1000);
              break;
            case 3:  // every value, 12-bit range
              block[i] = int16_t(int(rng() % 32768) - 16384);
              break;
            case 6:  // the first column only (the DC-only test must see it)
              if (i % 8 == 0 && rng() % 2) block[i] = int16_t(int(rng() % 4001) - 2000);
              break;
            case 7:  // the first row only
              if (i < 8 && rng() % 2) block[i] = int16_t(int(rng() % 4001) - 2000);
              break;
            default:  // hostile: anything, wrapping products
              block[i] = int16_t(rng());
              break;
          }
        }
        ASSERT_EQ(run_idct(table.*slot, block, mult), run_idct(portable.*slot, block, mult))
            << level.name << " trial " << trial;
        ++compared;
      }
    }
  }
  std::printf("[ twins    ] idct12: %d blocks compared\n", compared);
  tessera_test::expect_levels_replace_their_claims<idct_kernels>(
      "idct12", tessera::init_idct12_kernels,
      {"accurate_8x8", "fast_8x8", "float_8x8", "reduced_4x4", "reduced_2x2", "reduced_1x1"},
      {{"avx2", {"accurate_8x8", "fast_8x8", "float_8x8"}}});
}

std::vector<uint16_t> random_row(size_t n, std::mt19937& rng, int how) {
  std::vector<uint16_t> row(n);
  for (size_t i = 0; i < n; ++i)
    row[i] = how == 0 ? uint16_t(rng() & 4095) : how == 1 ? uint16_t(4095) : uint16_t(0);
  return row;
}

TEST(WideRowTwins, EverySlotAtEveryLevelGivesThePortableSamples) {
  wide_row_kernels portable{};
  tessera::init_wide_row_kernels(&portable, 0);
  std::mt19937 rng(4095);
  for (const tessera_test::cpu_level& level : tessera_test::simd_levels()) {
    wide_row_kernels table{};
    tessera::init_wide_row_kernels(&table, level.flags);
    for (uint32_t w = 1; w <= 80; ++w) {
      for (int how = 0; how < 3; ++how) {
        SCOPED_TRACE(level.name + " width " + std::to_string(w) + " fill " + std::to_string(how));
        const uint32_t offset = w % 3;  // unaligned starts
        const auto a = random_row(w + offset + 1, rng, how), b = random_row(w + offset + 1, rng, 0);
        const auto c = random_row(w + offset + 1, rng, how);
        auto output = [&](auto&& call) {
          std::vector<uint16_t> out(3 * w + 2 * offset + 8, kGuard);
          call(out.data() + offset);
          return out;
        };
        EXPECT_EQ(output([&](uint16_t* o) { table.fancy_h2v1(a.data() + offset, o, w); }),
                  output([&](uint16_t* o) { portable.fancy_h2v1(a.data() + offset, o, w); }));
        EXPECT_EQ(output([&](uint16_t* o) {
                    table.fancy_h2v2(a.data() + offset, b.data() + offset, o, w);
                  }),
                  output([&](uint16_t* o) {
                    portable.fancy_h2v2(a.data() + offset, b.data() + offset, o, w);
                  }));
        const uint16_t* planes[3] = {a.data() + offset, b.data() + offset, c.data() + offset};
        for (int32_t max : {4095, 255}) {
          EXPECT_EQ(output([&](uint16_t* o) { table.ycc_to_rgb(planes, o, w, max); }),
                    output([&](uint16_t* o) { portable.ycc_to_rgb(planes, o, w, max); }));
        }
      }
    }
  }
  tessera_test::expect_levels_replace_their_claims<wide_row_kernels>(
      "wide_rows", tessera::init_wide_row_kernels,
      {"fancy_h2v1", "fancy_h2v2", "replicate_h2", "ycc_to_rgb", "ycck_to_cmyk", "interleave"},
      {{"avx2", {"fancy_h2v1", "fancy_h2v2", "ycc_to_rgb"}},
       {"avx512", {"fancy_h2v1", "fancy_h2v2", "ycc_to_rgb"}}});
}

}  // namespace
