// Inverse DCT kernels against their exact arithmetic and a double-precision
// reference; the manager's kernel choice and multiplier tables.
#include "decode/idct.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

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

// A decompressor with one component and room for one block of output.
struct idct_fixture {
  hand_decompressor hand{CS_GRAY, 1, 8, 8};
  jpeg_component comp{};
  jpeg_quant_table qt{};
  std::array<int32_t, BLOCK_AREA> table{};
  sample_image out{16, 8};

  idct_fixture() {
    comp.index = 0;
    comp.h_factor = comp.v_factor = 1;
    comp.scaled_block = 8;
    comp.needed = 1;
    comp.dct_multipliers = table.data();
    hand.obj.components = &comp;
    hand.obj.component_count = 1;
    hand.obj.quantize = 0;
  }
  jpeg_decompressor* obj() { return &hand.obj; }
  void set_plain_multipliers(int32_t q) { table.fill(q); }
  void run(tessera::idct_fn kernel, const std::array<coef_t, 64>& block, uint32_t column = 0) {
    kernel(block.data(), comp.dct_multipliers, hand.obj.range_limit + SAMPLE_CENTER, out.rows(),
           column);
  }
};

// Dequantized coefficients -> samples in double precision, level-shifted and
// clamped; the definition the integer kernels approximate.
std::array<double, 64> reference_idct(const std::array<coef_t, 64>& block, int32_t q) {
  std::array<double, 64> out{};
  const double pi = std::acos(-1.0);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      double sum = 0;
      for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) {
          double cu = u == 0 ? std::sqrt(0.5) : 1.0, cv = v == 0 ? std::sqrt(0.5) : 1.0;
          sum += cu * cv * block[v * 8 + u] * q * std::cos((2 * x + 1) * u * pi / 16) *
                 std::cos((2 * y + 1) * v * pi / 16);
        }
      out[y * 8 + x] = std::clamp(sum / 4 + 128, 0.0, 255.0);
    }
  return out;
}

std::array<coef_t, 64> random_block(std::mt19937& rng, int spread) {
  std::array<coef_t, 64> b{};
  std::uniform_int_distribution<int> dc(-60, 60), ac(-spread, spread), zero(0, 3);
  b[0] = static_cast<coef_t>(dc(rng));
  for (int i = 1; i < 64; ++i)
    if (zero(rng) == 0) b[i] = static_cast<coef_t>(ac(rng) / (1 + (i / 8 + i % 8) / 2));
  return b;
}

TEST(IdctKernels, DcOnlyBlockIsFlatInEveryFullSizeKernel) {
  // DC x q = 7 x 13 = 91: accurate and float give (91 + 4) >> 3 = 11; the
  // fast kernel's multiplier is 4 x 13 and it truncates: (7 x 52) >> 5 = 11.
  // DC x q = -7 x 13: accurate (-91 x 4 + 16) >> 5 = -11; fast -364 >> 5 = -12.
  struct kase {
    coef_t dc;
    int expect_accurate, expect_fast;
  } cases[] = {{7, 128 + 11, 128 + 11}, {-7, 128 - 11, 128 - 12}, {3, 128 + 5, 128 + 4}};
  for (const kase& k : cases) {
    std::array<coef_t, 64> block{};
    block[0] = k.dc;
    idct_fixture f;
    f.set_plain_multipliers(13);
    f.run(portable().accurate_8x8, block);
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 8; ++c) ASSERT_EQ(f.out.at(r, c), k.expect_accurate) << k.dc;

    for (int i = 0; i < 64; ++i)
      f.table[i] = static_cast<int32_t>((13 * tessera::fast_idct_scales[i] + 2048) >> 12);
    EXPECT_EQ(f.table[0], 52);
    f.run(portable().fast_8x8, block);
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 8; ++c) ASSERT_EQ(f.out.at(r, c), k.expect_fast) << k.dc;

    auto* ft = reinterpret_cast<float*>(f.table.data());
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 8; ++c)
        ft[r * 8 + c] = static_cast<float>(13 * tessera::float_idct_factors[r] *
                                           tessera::float_idct_factors[c]);
    f.run(portable().float_8x8, block);
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 8; ++c) ASSERT_EQ(f.out.at(r, c), k.expect_accurate) << k.dc;
  }
}

TEST(IdctKernels, FastScaleTableFollowsItsFormula) {
  const double pi = std::acos(-1.0);
  for (int r = 0; r < 8; ++r) {
    double fr = r == 0 ? 1.0 : std::cos(r * pi / 16) * std::sqrt(2.0);
    EXPECT_NEAR(tessera::float_idct_factors[r], fr, 1e-9);
    for (int c = 0; c < 8; ++c) {
      double fc = c == 0 ? 1.0 : std::cos(c * pi / 16) * std::sqrt(2.0);
      EXPECT_EQ(tessera::fast_idct_scales[r * 8 + c], std::lround(16384 * fr * fc));
    }
  }
  EXPECT_EQ(tessera::fast_idct_scales[0], 16384);
  EXPECT_EQ(tessera::fast_idct_scales[1], 22725);
  EXPECT_EQ(tessera::fast_idct_scales[63], 1247);
}

TEST(IdctKernels, KernelsTrackTheExactTransform) {
  // Accurate and float stay within 1 of the exact transform on typical
  // blocks; the fast kernel trades a little precision for speed.
  std::mt19937 rng(1234);
  int worst_accurate = 0, worst_float = 0, worst_fast = 0;
  for (int trial = 0; trial < 300; ++trial) {
    auto block = random_block(rng, 40);
    const int32_t q = 1 + trial % 7;
    auto ref = reference_idct(block, q);
    idct_fixture f;
    auto check = [&](int& worst) {
      for (int i = 0; i < 64; ++i)
        worst = std::max(worst, static_cast<int>(std::fabs(f.out.at(i / 8, i % 8) - ref[i]) + 0.5));
    };
    f.set_plain_multipliers(q);
    f.run(portable().accurate_8x8, block);
    check(worst_accurate);
    for (int i = 0; i < 64; ++i)
      f.table[i] = static_cast<int32_t>((q * tessera::fast_idct_scales[i] + 2048) >> 12);
    f.run(portable().fast_8x8, block);
    check(worst_fast);
    auto* ft = reinterpret_cast<float*>(f.table.data());
    for (int i = 0; i < 64; ++i)
      ft[i] = static_cast<float>(q * tessera::float_idct_factors[i / 8] *
                                 tessera::float_idct_factors[i % 8]);
    f.run(portable().float_8x8, block);
    check(worst_float);
  }
  EXPECT_LE(worst_accurate, 1);
  EXPECT_LE(worst_float, 1);
  EXPECT_LE(worst_fast, 4);
}

TEST(IdctKernels, OutOfRangeResultsWrapThroughTheTenBitMask) {
  // DC x q = 8 x 1024 + 8 x 5: the flat result is 1024 + 5, which the mask
  // folds to 5, giving 133 rather than a saturated 255.
  std::array<coef_t, 64> block{};
  block[0] = 1029;
  idct_fixture f;
  f.set_plain_multipliers(8);
  f.run(portable().accurate_8x8, block);
  EXPECT_EQ(f.out.at(0, 0), 133);
  EXPECT_EQ(f.out.at(7, 7), 133);
  // A saturating result inside the table's range: 400 -> 255, -300 -> 0.
  block[0] = 400;
  f.set_plain_multipliers(1);
  f.run(portable().accurate_8x8, block);
  EXPECT_EQ(f.out.at(3, 3), 128 + 50);
  block[0] = 2000;
  f.run(portable().accurate_8x8, block);
  EXPECT_EQ(f.out.at(3, 3), 255);
  block[0] = -2000;
  f.run(portable().accurate_8x8, block);
  EXPECT_EQ(f.out.at(3, 3), 0);
}

TEST(IdctKernels, HostileCoefficientsStayDefined) {
  // Extreme coefficients and multipliers overflow 32 bits in the transform;
  // the kernels must still run (under UBSan) and write only their block.
  idct_fixture f;
  f.set_plain_multipliers(65535);
  std::array<coef_t, 64> block;
  block.fill(-32768);
  for (int i = 1; i < 64; i += 2) block[i] = 32767;
  f.run(portable().accurate_8x8, block, 8);
  f.run(portable().reduced_4x4, block, 8);
  f.run(portable().reduced_2x2, block, 8);
  f.run(portable().reduced_1x1, block, 8);
  for (int i = 0; i < 64; ++i)
    f.table[i] = static_cast<int32_t>((65535 * int64_t{tessera::fast_idct_scales[i]} + 2048) >> 12);
  f.run(portable().fast_8x8, block, 8);
  auto* ft = reinterpret_cast<float*>(f.table.data());
  for (int i = 0; i < 64; ++i) ft[i] = 65535.0f * 2.0f;
  f.run(portable().float_8x8, block, 8);
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) EXPECT_EQ(f.out.at(r, c), 0) << "left half must stay untouched";
}

// ---- Manager ----

struct manager_fixture {
  hand_decompressor hand{CS_GRAY, 1, 16, 16};
  std::vector<jpeg_component> comps;
  std::vector<jpeg_quant_table> tables;

  explicit manager_fixture(int count) : comps(count), tables(count) {
    for (int i = 0; i < count; ++i) {
      comps[i].index = i;
      comps[i].h_factor = comps[i].v_factor = 1;
      comps[i].scaled_block = 8;
      comps[i].needed = 1;
      for (int k = 0; k < 64; ++k) tables[i].values[k] = static_cast<uint16_t>(10 + k + i);
      comps[i].latched_qtable = &tables[i];
    }
    hand.obj.components = comps.data();
    hand.obj.component_count = count;
    hand.obj.quantize = 0;
    tessera::create_inverse_dct(&hand.obj);
  }
  jpeg_decompressor* obj() { return &hand.obj; }
  const int32_t* ints(int ci) { return static_cast<const int32_t*>(comps[ci].dct_multipliers); }
};

TEST(IdctManager, ChoosesKernelsBySizeAndMethod) {
  // The installed kernel is seen through what it writes: the same block
  // through the slot of the expected size and method, over the table the
  // manager built, gives the same square and nothing outside it.
  manager_fixture m(4);
  m.comps[0].scaled_block = 8;
  m.comps[1].scaled_block = 4;
  m.comps[2].scaled_block = 2;
  m.comps[3].scaled_block = 1;
  std::mt19937 rng(77);
  const auto block = random_block(rng, 40);
  const tessera::idct_kernels& p = portable();
  struct kase {
    dct_method method;
    tessera::idct_fn full;
  } cases[] = {
      {DCT_ACCURATE_INT, p.accurate_8x8}, {DCT_FAST_INT, p.fast_8x8}, {DCT_FLOAT, p.float_8x8}};
  const tessera::idct_fn reduced[] = {nullptr, p.reduced_4x4, p.reduced_2x2, p.reduced_1x1};
  std::vector<std::vector<sample_t>> full_outputs;
  for (const kase& k : cases) {
    m.obj()->dct_method = k.method;
    m.obj()->idct->setup_pass(m.obj());
    for (int ci = 0; ci < 4; ++ci) {
      sample_image got(16, 8), want(16, 8);
      m.obj()->idct->idct_method[ci](m.obj(), &m.comps[ci], block.data(), got.rows(), 4);
      const tessera::idct_fn expect = ci == 0 ? k.full : reduced[ci];
      expect(block.data(), m.comps[ci].dct_multipliers, m.obj()->range_limit + SAMPLE_CENTER,
             want.rows(), 4);
      EXPECT_EQ(got.data, want.data) << "component " << ci << " method " << k.method;
      const int size = m.comps[ci].scaled_block;
      for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 16; ++c)
          if (r >= size || c < 4 || c >= 4 + size) {
            ASSERT_EQ(got.at(r, c), 0) << ci;
          }
      if (ci == 0) full_outputs.push_back(got.data);
    }
    // Reduced sizes ignore the method and use the plain table.
    for (int ci = 1; ci < 4; ++ci) EXPECT_EQ(m.ints(ci)[5], m.tables[ci].values[5]);
  }
  // The block tells the three methods apart, so the comparisons above
  // could not pass with the wrong full-size kernel.
  EXPECT_NE(full_outputs[0], full_outputs[1]);
  EXPECT_NE(full_outputs[0], full_outputs[2]);
  EXPECT_NE(full_outputs[1], full_outputs[2]);
}

TEST(IdctManager, BuildsMultiplierTablesPerMethodAndOnlyWhenItChanges) {
  manager_fixture m(2);
  m.comps[1].needed = 0;
  m.obj()->dct_method = DCT_FAST_INT;
  m.obj()->idct->setup_pass(m.obj());
  for (int i = 0; i < 64; ++i)
    EXPECT_EQ(m.ints(0)[i], (m.tables[0].values[i] * tessera::fast_idct_scales[i] + 2048) >> 12);
  // A component that is not needed gets a kernel but no table.
  EXPECT_NE(m.obj()->idct->idct_method[1], nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(m.ints(1)[i], 0);

  // Same method again: the table is not rebuilt (a changed source table
  // would otherwise show through).
  m.tables[0].values[0] = 99;
  m.obj()->idct->setup_pass(m.obj());
  EXPECT_EQ(m.ints(0)[0], (10 * 16384 + 2048) >> 12);

  m.obj()->dct_method = DCT_FLOAT;
  m.obj()->idct->setup_pass(m.obj());
  const auto* f = static_cast<const float*>(m.comps[0].dct_multipliers);
  EXPECT_FLOAT_EQ(f[0], 99.0f);
  EXPECT_FLOAT_EQ(f[9], static_cast<float>(19 * tessera::float_idct_factors[1] *
                                           tessera::float_idct_factors[1]));
  m.obj()->dct_method = DCT_ACCURATE_INT;
  m.obj()->idct->setup_pass(m.obj());
  EXPECT_EQ(m.ints(0)[63], 73);
}

TEST(IdctManager, ComponentWithoutTableStaysFlat) {
  manager_fixture m(1);
  m.comps[0].latched_qtable = nullptr;
  m.obj()->dct_method = DCT_ACCURATE_INT;
  m.obj()->idct->setup_pass(m.obj());
  std::array<coef_t, 64> block{};
  block[0] = 50;
  block[9] = -20;
  sample_image out(8, 8);
  m.obj()->idct->idct_method[0](m.obj(), &m.comps[0], block.data(), out.rows(), 0);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(out.data[i], 128);
}

TEST(IdctManager, RejectsUnknownMethodAndSize) {
  manager_fixture m(1);
  const int32_t bogus = 7;  // as a C caller could store it
  std::memcpy(&m.obj()->dct_method, &bogus, sizeof bogus);
  EXPECT_JPEG_ERROR(m.obj()->idct->setup_pass(m.obj()), 48);
  m.obj()->dct_method = DCT_ACCURATE_INT;
  m.comps[0].scaled_block = 3;
  EXPECT_JPEG_ERROR_TEXT(m.obj()->idct->setup_pass(m.obj()), 7,
                         "IDCT output block size 3 not supported");
}

}  // namespace
