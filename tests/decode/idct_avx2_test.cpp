// The AVX2 inverse DCTs against the scalar kernels, bit for bit, on random,
// sparse and extreme blocks and multiplier tables.
#include "decode/idct_avx2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>

#include "decode/idct.h"
#include "support/hand_decompressor.h"
#include "support/image_oracle.h"
#include "support/memory_source.h"

namespace {

using tessera_test::hand_decompressor;
using tessera_test::sample_image;

TEST(IdctAvx2, MatchesTheScalarKernelsBitForBit) {
  if (!tessera::idct_avx2_available()) GTEST_SKIP() << "no AVX2 on this processor";
  hand_decompressor hand(CS_GRAY, 1, 16, 8);
  jpeg_component comp{};
  std::array<int32_t, 64> table{};
  comp.dct_multipliers = table.data();
  std::mt19937 rng(2024);
  struct pair {
    idct_kernel scalar, twin;
    const char* name;
  } kernels[] = {{tessera::idct_accurate_8x8, tessera::idct_accurate_8x8_avx2, "accurate"},
                 {tessera::idct_fast_8x8, tessera::idct_fast_8x8_avx2, "fast"}};
  for (int trial = 0; trial < 4000; ++trial) {
    // Mix of shapes: sparse typical blocks, zero columns/rows, and extreme
    // values whose products wrap in 32 bits.
    std::array<coef_t, 64> block{};
    const int shape = trial % 7;
    std::uniform_int_distribution<int> small(-60, 60), any(-32768, 32767), pos(0, 63);
    for (int i = 0; i < 64; ++i) {
      switch (shape) {
        case 0:
          block[i] = static_cast<coef_t>(pos(rng) < 12 ? small(rng) : 0);
          break;
        case 1:
          block[i] = static_cast<coef_t>(i % 8 == 3 || i < 8 ? small(rng) : 0);
          break;
        case 2:
          block[i] = static_cast<coef_t>(i / 8 == 5 || i % 8 == 0 ? small(rng) : 0);
          break;
        case 3:
          block[i] = static_cast<coef_t>(any(rng));
          break;
        case 4:
          block[i] = static_cast<coef_t>(pos(rng) < 3 ? any(rng) : 0);
          break;
        case 5:
          block[i] = static_cast<coef_t>(i == 0 ? any(rng) : 0);
          break;  // flat, wraps
        default:
          block[i] = static_cast<coef_t>(i < 8 ? any(rng) : 0);
          break;  // row 0 only
      }
    }
    std::uniform_int_distribution<int> q_small(1, 80), q_any(0, 65535 * 2);
    for (int i = 0; i < 64; ++i) table[i] = shape >= 3 ? q_any(rng) : q_small(rng);
    for (const pair& k : kernels) {
      sample_image a(16, 8), b(16, 8);
      k.scalar(&hand.obj, &comp, block.data(), a.rows(), 8);
      k.twin(&hand.obj, &comp, block.data(), b.rows(), 8);
      ASSERT_EQ(a.data, b.data) << k.name << " trial " << trial << " shape " << shape;
    }
    // The float kernel with a float table from the same quantizers.
    std::array<float, 64> ftable;
    for (int i = 0; i < 64; ++i)
      ftable[i] = static_cast<float>(table[i] * tessera::float_idct_factors[i / 8] *
                                     tessera::float_idct_factors[i % 8]);
    comp.dct_multipliers = ftable.data();
    sample_image a(16, 8), b(16, 8);
    tessera::idct_float_8x8(&hand.obj, &comp, block.data(), a.rows(), 8);
    tessera::idct_float_8x8_avx2(&hand.obj, &comp, block.data(), b.rows(), 8);
    ASSERT_EQ(a.data, b.data) << "float trial " << trial << " shape " << shape;
    comp.dct_multipliers = table.data();
  }
}

TEST(IdctAvx2, LibraryRangeLimitTableIsTheMappingTheTwinsCompute) {
  // The twins compute "low 10 bits as a signed number, plus 128, clamped"
  // instead of reading the table; that must be what the table holds.
  auto data = tessera_test::read_corpus_file("jpeg/video-001.q50.420.jpeg");
  ASSERT_FALSE(data.empty());
  tessera_test::test_error_handler errors;
  jpeg_decompressor d{};
  d.error_handler = errors.get();
  jpeg_create_decompress(&d);
  tessera_test::memory_source src(data);
  src.attach(&d);
  jpeg_read_header(&d, 1);
  ASSERT_TRUE(jpeg_start_decompress(&d));
  const sample_t* p = d.range_limit + SAMPLE_CENTER;
  for (int m = 0; m < 1024; ++m) {
    const int v = m < 512 ? m : m - 1024;
    ASSERT_EQ(p[m], std::clamp(v + 128, 0, 255)) << m;
  }
  jpeg_abort_decompress(&d);
  jpeg_destroy_decompress(&d);
}

}  // namespace
