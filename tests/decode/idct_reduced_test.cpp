// Reduced-size inverse DCTs: flat blocks, ignored coefficients, and agreement
// with the box-averaged full-size transform.

#include <gtest/gtest.h>

#include <array>
#include <random>

#include "decode/idct.h"
#include "dsp/idct.h"
#include "support/hand_decompressor.h"

namespace {

using tessera_test::hand_decompressor;
using tessera_test::sample_image;

// The portable kernels: the reference arithmetic (the twins are held to it
// by the kernel twin harness).
const tessera::idct_kernels& portable() {
  static const tessera::idct_kernels table = [] {
    tessera::idct_kernels t{};
    tessera::init_idct_kernels(&t, 0);
    return t;
  }();
  return table;
}

struct reduced_fixture {
  hand_decompressor hand{CS_GRAY, 1, 8, 8};
  jpeg_component comp{};
  std::array<int32_t, BLOCK_AREA> table{};
  sample_image out{8, 8};
  reduced_fixture() {
    comp.scaled_block = 8;
    comp.dct_multipliers = table.data();
  }
  void run(tessera::idct_fn kernel, const std::array<coef_t, 64>& block) {
    kernel(block.data(), comp.dct_multipliers, hand.obj.range_limit + SAMPLE_CENTER, out.rows(), 0);
  }
};

struct sized_kernel {
  tessera::idct_fn kernel;
  int size;
};
const sized_kernel kAll[] = {{portable().accurate_8x8, 8},
                             {portable().reduced_4x4, 4},
                             {portable().reduced_2x2, 2},
                             {portable().reduced_1x1, 1}};

TEST(ReducedIdct, DcOnlyBlockGivesTheSameFlatValueAtEverySize) {
  // DC x q = 100: (400 + 16) >> 5 = 13 and (100 + 4) >> 3 = 13.
  std::array<coef_t, 64> block{};
  block[0] = 25;
  for (const sized_kernel& k : kAll) {
    reduced_fixture f;
    f.table.fill(4);
    f.run(k.kernel, block);
    for (int r = 0; r < k.size; ++r)
      for (int c = 0; c < k.size; ++c) EXPECT_EQ(f.out.at(r, c), 141) << k.size;
    // Only the reduced square is written.
    if (k.size < 8) {
      EXPECT_EQ(f.out.at(0, k.size), 0);
    }
  }
}

TEST(ReducedIdct, IgnoresCoefficientsThatCannotContribute) {
  std::array<coef_t, 64> dc_only{};
  dc_only[0] = 25;
  // Row 4 / column 4 for the 4x4 kernel; rows and columns 2, 4, 6 for 2x2.
  struct kase {
    tessera::idct_fn kernel;
    std::vector<int> positions;
  } cases[] = {{portable().reduced_4x4, {4, 12, 32, 33, 36, 60}},
               {portable().reduced_2x2, {2, 4, 6, 16, 18, 20, 22, 34, 48, 54, 58}},
               {portable().reduced_1x1, {1, 8, 9, 63}}};
  for (const kase& k : cases) {
    std::array<coef_t, 64> block = dc_only;
    for (int p : k.positions) block[p] = 300;
    reduced_fixture a, b;
    a.table.fill(4);
    b.table.fill(4);
    a.run(k.kernel, dc_only);
    b.run(k.kernel, block);
    EXPECT_EQ(a.out.data, b.out.data);
  }
}

TEST(ReducedIdct, MatchesTheBoxAveragedFullSizeTransform) {
  // A reduced kernel computes the transform at the centres of its coarser
  // grid; for smooth blocks it agrees with averaging the full-size output.
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> dc(-100, 100), low(-12, 12);
  for (int trial = 0; trial < 200; ++trial) {
    std::array<coef_t, 64> block{};
    block[0] = static_cast<coef_t>(dc(rng));
    block[1] = static_cast<coef_t>(low(rng));
    block[8] = static_cast<coef_t>(low(rng));
    block[9] = static_cast<coef_t>(low(rng) / 2);
    reduced_fixture full;
    full.table.fill(2);
    full.run(portable().accurate_8x8, block);
    for (const sized_kernel& k : kAll) {
      if (k.size == 8) continue;
      reduced_fixture f;
      f.table.fill(2);
      f.run(k.kernel, block);
      const int box = 8 / k.size;
      for (int r = 0; r < k.size; ++r)
        for (int c = 0; c < k.size; ++c) {
          int sum = 0;
          for (int y = 0; y < box; ++y)
            for (int x = 0; x < box; ++x) sum += full.out.at(r * box + y, c * box + x);
          double mean = static_cast<double>(sum) / (box * box);
          EXPECT_NEAR(f.out.at(r, c), mean, 3.0) << "size " << k.size << " trial " << trial;
        }
    }
  }
}

}  // namespace
