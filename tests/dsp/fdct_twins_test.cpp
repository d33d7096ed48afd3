// Forward DCT kernel table: every slot of every SIMD level against the
// portable table, and the proof that the lane division the SIMD quantizers
// use equals the rounded division on every divisor and transform output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "dsp/fdct.h"
#include "dsp/fdct_quantize.h"
#include "dsp/kernel_twins.h"

namespace {

using namespace tessera;

uint32_t next_random(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

// Centred sample blocks: random ones of every spread, and the sign patterns
// that drive each output coefficient to its extremes.
std::vector<std::vector<int32_t>> test_blocks() {
  std::vector<std::vector<int32_t>> blocks;
  uint32_t state = 11;
  for (int n = 0; n < 1500; n++) {
    const int spread = 1 + n % 128;
    std::vector<int32_t> b(64);
    for (auto& s : b)
      s = std::clamp(int(next_random(state) % uint32_t(2 * spread + 1)) - spread, -128, 127);
    blocks.push_back(b);
  }
  const double pi = std::acos(-1.0);
  for (int u = 0; u < 8; u++)
    for (int v = 0; v < 8; v++) {
      std::vector<int32_t> b(64);
      for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
          b[size_t(y * 8 + x)] =
              std::cos((2 * y + 1) * u * pi / 16) * std::cos((2 * x + 1) * v * pi / 16) >= 0 ? 127
                                                                                             : -128;
      blocks.push_back(b);
      for (auto& s : b) s = s == 127 ? -128 : 127;
      blocks.push_back(b);
    }
  blocks.push_back(std::vector<int32_t>(64, -128));
  blocks.push_back(std::vector<int32_t>(64, 127));
  blocks.push_back(std::vector<int32_t>(64, 0));
  return blocks;
}

// Divisor tables as the manager builds them, for flat and random quantizers.
std::vector<fdct_int_divisors> divisor_tables() {
  std::vector<std::vector<int32_t>> sets;
  for (int32_t q : {1, 2, 3, 16, 255, 256, 4095, 32767, 65535}) {
    std::vector<int32_t> accurate(64), fast(64);
    for (int i = 0; i < 64; i++) {
      accurate[size_t(i)] = q * 8;
      fast[size_t(i)] = int32_t((int64_t(q) * aan_int_scales[i] + 1024) >> 11);
    }
    sets.push_back(accurate);
    sets.push_back(fast);
  }
  uint32_t state = 5;
  for (int n = 0; n < 8; n++) {
    std::vector<int32_t> d(64);
    for (auto& v : d) v = 1 + int32_t(next_random(state) % (n < 4 ? 256u : 1008660u));
    sets.push_back(d);
  }
  std::vector<fdct_int_divisors> tables(sets.size());
  for (size_t i = 0; i < sets.size(); i++) build_fdct_int_divisors(&tables[i], sets[i].data());
  return tables;
}

// The samples of a centred block, stored in eight rows at an odd offset so
// that no load is aligned, `blocks` copies side by side (each shifted).
struct sample_rows_of {
  std::vector<std::vector<sample_t>> storage;
  std::vector<const sample_t*> rows;
  sample_rows_of(const std::vector<int32_t>& centred, uint32_t blocks, uint32_t offset) {
    storage.assign(8, std::vector<sample_t>(offset + 8 * blocks + 7));
    for (int r = 0; r < 8; r++) {
      for (uint32_t k = 0; k < blocks; k++)
        for (int c = 0; c < 8; c++)
          storage[size_t(r)][offset + 8 * k + size_t(c)] =
              sample_t((centred[size_t((r * 8 + c + int(k) * 9) % 64)] + 128));
      rows.push_back(storage[size_t(r)].data());
    }
  }
};

TEST(FdctTwins, TransformsMatchThePortableKernels) {
  fdct_kernels portable;
  init_fdct_kernels(&portable, 0);
  const auto blocks = test_blocks();
  for (const auto& level : tessera_test::simd_levels()) {
    fdct_kernels twin;
    init_fdct_kernels(&twin, level.flags);
    int mismatches = 0;
    for (const auto& b : blocks) {
      for (fdct_int_kernel fdct_kernels::*slot : {&fdct_kernels::llm_int, &fdct_kernels::aan_int}) {
        int32_t expected[64], actual[64];
        std::copy(b.begin(), b.end(), expected);
        std::copy(b.begin(), b.end(), actual);
        (portable.*slot)(expected);
        (twin.*slot)(actual);
        mismatches += !std::equal(expected, expected + 64, actual);
      }
      float expected[64], actual[64];
      for (int i = 0; i < 64; i++) expected[i] = actual[i] = float(b[size_t(i)]);
      portable.aan_float(expected);
      twin.aan_float(actual);
      mismatches += std::memcmp(expected, actual, sizeof expected) != 0;
    }
    EXPECT_EQ(mismatches, 0) << level.name;
  }
}

TEST(FdctTwins, FusedTransformsAndQuantizerMatchThePortableOnes) {
  fdct_kernels portable;
  init_fdct_kernels(&portable, 0);
  const auto blocks = test_blocks();
  const auto tables = divisor_tables();
  float reciprocals[3][64];
  for (int i = 0; i < 64; i++) {
    reciprocals[0][i] = 1.0f;  // quantizer 0 is divided as 1: the largest factors
    reciprocals[1][i] = float(1.0 / (16 * 8.0));
    reciprocals[2][i] = float(1.0 / (255 * aan_row_factors[i / 8] * aan_row_factors[i % 8] * 8.0));
  }
  for (const auto& level : tessera_test::simd_levels()) {
    fdct_kernels twin;
    init_fdct_kernels(&twin, level.flags);
    int mismatches = 0;
    size_t n = 0;
    for (const auto& b : blocks) {
      const uint32_t count = 1 + uint32_t(n % 4), offset = uint32_t(n % 7);
      const sample_rows_of rows(b, count, offset);
      const fdct_int_divisors& q = tables[n % tables.size()];
      for (fdct_int_blocks fdct_kernels::*slot :
           {&fdct_kernels::llm_int_blocks, &fdct_kernels::aan_int_blocks}) {
        coef_block expected[4], actual[4];
        (portable.*slot)(rows.rows.data(), offset, expected, count, &q);
        (twin.*slot)(rows.rows.data(), offset, actual, count, &q);
        mismatches += std::memcmp(expected, actual, count * sizeof(coef_block)) != 0;
      }
      coef_block expected[4], actual[4];
      portable.aan_float_blocks(rows.rows.data(), offset, expected, count, reciprocals[n % 3]);
      twin.aan_float_blocks(rows.rows.data(), offset, actual, count, reciprocals[n % 3]);
      mismatches += std::memcmp(expected, actual, count * sizeof(coef_block)) != 0;

      int32_t ws[64];
      std::copy(b.begin(), b.end(), ws);
      portable.llm_int(ws);
      coef_t quantized_expected[64], quantized_actual[64];
      portable.quantize_int(ws, quantized_expected, &q);
      twin.quantize_int(ws, quantized_actual, &q);
      mismatches += std::memcmp(quantized_expected, quantized_actual, sizeof ws / 2) != 0;
      n++;
    }
    EXPECT_EQ(mismatches, 0) << level.name;
  }
}

// The lane division assumes every transform output is within
// kLaneMagnitudeLimit. The outputs are linear in the samples up to a few
// units of rounding, so each is largest on the sign pattern of its own basis
// function; those patterns stay well inside the limit.
TEST(FdctTwins, TransformOutputsStayWithinTheLaneLimit) {
  int32_t largest = 0;
  for (const auto& b : test_blocks()) {
    int32_t llm[64], aan[64];
    std::copy(b.begin(), b.end(), llm);
    std::copy(b.begin(), b.end(), aan);
    fdct_llm_int(llm);
    fdct_aan_int(aan);
    for (int i = 0; i < 64; i++) largest = std::max({largest, std::abs(llm[i]), std::abs(aan[i])});
  }
  EXPECT_GT(largest, 8000);  // the patterns did reach the extremes
  EXPECT_LT(largest, kLaneMagnitudeLimit - 2048);
}

// Every divisor a table can hold (1 up to 1008660, from quantizer 65535 and
// the largest fast-kernel scale) against every magnitude up to the limit.
// Both sides are non-decreasing step functions of the magnitude once the
// product cannot overflow (checked first), so they agree everywhere when
// they agree at the ends and on both sides of every step of the true
// quotient; those points also go through every SIMD quantizer slot. For the
// divisors of quantizers up to 256 every magnitude is checked outright.
TEST(FdctTwins, LaneDivisionIsExactOnEveryDivisorAndOutput) {
  const int32_t largest_divisor = (65535 * 31521 + 1024) >> 11;
  const int32_t limit = kLaneMagnitudeLimit;
  fdct_kernels portable;
  init_fdct_kernels(&portable, 0);
  std::vector<fdct_kernels> twins;
  for (const auto& level : tessera_test::simd_levels()) {
    twins.emplace_back();
    init_fdct_kernels(&twins.back(), level.flags);
  }
  int64_t mismatches = 0, overflows = 0, checked = 0;
  fdct_int_divisors q;
  const auto through_slots = [&](const int32_t* ws) {
    coef_t expected[64], actual[64];
    portable.quantize_int(ws, expected, &q);
    for (int i = 0; i < 64; i++)
      mismatches += expected[i] != coef_t(quantize_coefficient(ws[i], q.divisors[i]));
    for (const auto& twin : twins) {
      twin.quantize_int(ws, actual, &q);
      mismatches += std::memcmp(expected, actual, sizeof expected) != 0;
    }
  };
  for (int32_t first = 1; first <= largest_divisor; first += 64) {
    int32_t divisors[64];
    for (int i = 0; i < 64; i++) divisors[i] = std::min(first + i, largest_divisor);
    build_fdct_int_divisors(&q, divisors);
    int32_t steps = 0;
    for (int i = 0; i < 64; i++) {
      const int32_t d = divisors[i];
      const uint64_t top = uint64_t(limit) + q.halves[i];
      overflows += top * q.multipliers[i] >= (uint64_t{1} << 32);
      if (d > kLaneDivisorLimit) {
        mismatches += q.multipliers[i] != 0 || quantize_coefficient(limit, d) != 0 ||
                      quantize_coefficient(-limit, d) != 0;
        continue;
      }
      steps = std::max(steps, (limit + d) / d + 1);
      for (int32_t k = 0; k * d <= limit + d; k++)
        for (int32_t t : {k * d - d / 2 - 1, k * d - d / 2, 0, limit}) {
          if (t < 0 || t > limit) continue;
          for (int32_t s : {t, -t}) {
            mismatches += quantize_by_lane(s, q.halves[i], q.multipliers[i], q.shifts[i]) !=
                          quantize_coefficient(s, d);
            checked++;
          }
        }
    }
    if (first > kLaneDivisorLimit && first > 64 * 8) {
      // Far from every step: one pass of the extremes through the slots.
      int32_t ws[64];
      for (int i = 0; i < 64; i++) ws[i] = i % 2 ? limit : -limit;
      through_slots(ws);
      continue;
    }
    // The step points of each lane's divisor, lane by lane, through the slots.
    for (int32_t k = 0; k <= steps; k++)
      for (int32_t delta : {-1, 0}) {
        int32_t ws[64];
        for (int i = 0; i < 64; i++) {
          const int32_t d = divisors[i];
          const int32_t t = std::clamp(k * d - d / 2 + delta, 0, limit);
          ws[i] = (i + k) % 2 ? t : -t;
        }
        through_slots(ws);
      }
    if (first <= 8 * 256) {
      for (int32_t t = -limit; t <= limit; t++) {
        int32_t ws[64];
        for (int i = 0; i < 64; i++) ws[i] = i % 2 ? t : -t;
        through_slots(ws);
      }
    }
  }
  EXPECT_EQ(overflows, 0);
  EXPECT_EQ(mismatches, 0);
  EXPECT_GT(checked, 100000);
}

// The slots each level claims to replace (and so the twins the comparisons
// above test there): a level that leaves a claimed slot to the level below,
// or replaces one it does not claim, fails.
TEST(FdctTwins, EachLevelReplacesTheSlotsItClaims) {
  tessera_test::expect_levels_replace_their_claims<tessera::fdct_kernels>(
      "fdct", tessera::init_fdct_kernels,
      {"llm_int", "aan_int", "aan_float", "quantize_int", "llm_int_blocks", "aan_int_blocks",
       "aan_float_blocks"},
      {{"sse41",
        {"llm_int", "aan_int", "aan_float", "quantize_int", "llm_int_blocks", "aan_int_blocks",
         "aan_float_blocks"}},
       {"avx2", {"llm_int_blocks", "aan_int_blocks", "aan_float_blocks"}}});
}

}  // namespace
