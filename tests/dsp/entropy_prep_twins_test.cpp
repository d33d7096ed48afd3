// Block preparation kernels of the Huffman encoders: every slot at every SIMD
// level the machine has gives the portable slot's masks, and the portable
// masks are the zigzag walk of the block.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "dsp/entropy_prep.h"
#include "dsp/kernel_twins.h"
#include "frame/utils.h"

namespace {

using tessera::entropy_prep_kernels;

struct test_block {
  const char* what;
  int16_t c[64];
};

// The fill callback receives the index in stored order, not the zigzag position.
std::vector<test_block> blocks() {
  std::vector<test_block> out;
  auto add = [&](const char* what, auto fill) {
    test_block b{what, {}};
    for (int n = 0; n < 64; n++) b.c[n] = int16_t(fill(n));
    out.push_back(b);
  };
  add("all zero", [](int) { return 0; });
  add("all max", [](int) { return 32767; });
  // The magnitude 32768 does not fit in int16_t, so a kernel with 16-bit lanes has to treat it as
  // unsigned.
  add("all min", [](int) { return -32768; });
  add("all one", [](int) { return 1; });
  add("all minus one", [](int) { return -1; });
  add("DC +2047", [](int n) { return n == 0 ? 2047 : 0; });
  add("DC -2047", [](int n) { return n == 0 ? -2047 : 0; });
  add("last only", [](int n) { return n == 63 ? -1 : 0; });
  add("alternating", [](int n) { return n % 2 ? -1023 : 1023; });
  // The fixed seed gives both tests the same blocks on every run.
  std::mt19937 rng(12345);
  for (int i = 0; i < 400; i++) {
    // Sparse blocks like real ones, and dense small values around the
    // thresholds of every point transform.
    const int density = i % 4;
    // Density repeats every 4 iterations and range every 3, so twelve iterations pair each density
    // with each range. Density 0 draws about a quarter of the coefficients, density 3 all of them.
    const int range = i % 3 == 0 ? 3 : i % 3 == 1 ? 40 : 2047;
    add("random", [&](int) {
      if (int(rng() % 4) > density) return 0;
      // The remainder becomes int before the subtraction, which would wrap in unsigned arithmetic:
      // range 3 gives 0..6, then -3..3.
      return int(rng() % (2 * range + 1)) - range;
    });
  }
  return out;
}

TEST(EntropyPrepKernels, PortableMasksFollowTheZigzagWalk) {
  entropy_prep_kernels t;
  tessera::init_entropy_prep_kernels(&t, 0);
  for (const test_block& b : blocks()) {
    SCOPED_TRACE(b.what);
    for (int al = 0; al <= 13; al++) {
      uint64_t nonzero = 0, ones = 0;
      for (int k = 0; k < 64; k++) {
        const int m = std::abs(int(b.c[tessera::natural_order[k]])) >> al;
        if (m != 0) nonzero |= uint64_t{1} << k;
        if (m == 1) ones |= uint64_t{1} << k;
      }
      uint64_t masks[2];
      t.zigzag_refine_masks(b.c, al, masks);
      EXPECT_EQ(masks[0], nonzero) << al;
      EXPECT_EQ(masks[1], ones) << al;
      EXPECT_EQ(t.zigzag_nonzero(b.c, al), nonzero) << al;
    }
  }
}

TEST(EntropyPrepKernels, EverySlotMatchesThePortableOne) {
  entropy_prep_kernels ref;
  tessera::init_entropy_prep_kernels(&ref, 0);
  const std::vector<test_block> cases = blocks();
  for (const auto& level : tessera_test::simd_levels()) {
    SCOPED_TRACE(level.name);
    entropy_prep_kernels t;
    tessera::init_entropy_prep_kernels(&t, level.flags);
    // Unaligned copies: the kernels must not assume aligned blocks.
    alignas(64) int16_t buffer[64 + 8];
    for (const test_block& b : cases) {
      SCOPED_TRACE(b.what);
      for (int offset : {0, 1, 3}) {
        int16_t* block = buffer + offset;
        for (int n = 0; n < 64; n++) block[n] = b.c[n];
        for (int al = 0; al <= 13; al++) {
          EXPECT_EQ(t.zigzag_nonzero(block, al), ref.zigzag_nonzero(b.c, al)) << al;
          uint64_t got[2], want[2];
          t.zigzag_refine_masks(block, al, got);
          ref.zigzag_refine_masks(b.c, al, want);
          for (int i = 0; i < 2; i++) EXPECT_EQ(got[i], want[i]) << "mask " << i << " al " << al;
        }
      }
    }
  }
}

// The slots each level claims to replace (and so the twins the comparisons
// above test there): a level that leaves a claimed slot to the level below,
// or replaces one it does not claim, fails.
TEST(EntropyPrepKernels, EachLevelReplacesTheSlotsItClaims) {
  tessera_test::expect_levels_replace_their_claims<tessera::entropy_prep_kernels>(
      "entropy_prep", tessera::init_entropy_prep_kernels, {"zigzag_nonzero", "zigzag_refine_masks"},
      {{"sse41", {"zigzag_nonzero", "zigzag_refine_masks"}},
       {"avx2", {"zigzag_nonzero", "zigzag_refine_masks"}}});
}

}  // namespace
