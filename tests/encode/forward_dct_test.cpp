// Forward DCT: kernels against a double-precision DCT, divisor tables and
// the rounding of quantized coefficients.
#include "encode/forward_dct.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "frame/allocator.h"
#include "support/test_errors.h"

namespace {

using namespace tessera;

// 8 x the orthonormal 2-D DCT-II of (samples - 128), row-major.
std::vector<double> reference_dct(const int32_t* centred) {
  // The input is expected to have 128 subtracted already, as for the kernels.
  std::vector<double> out(64);
  const double pi = std::acos(-1.0);
  for (int u = 0; u < 8; u++)
    for (int v = 0; v < 8; v++) {
      double sum = 0;
      for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
          sum += centred[y * 8 + x] * std::cos((2 * y + 1) * u * pi / 16) *
                 std::cos((2 * x + 1) * v * pi / 16);
      const double cu = u == 0 ? std::sqrt(0.5) : 1.0, cv = v == 0 ? std::sqrt(0.5) : 1.0;
      // 0.25 * cu * cv is the orthonormal scaling and the extra 8 matches the kernels' output. A
      // flat block of value x gives 8 * 0.25 * 0.5 * 64x = 64x at DC.
      out[size_t(u * 8 + v)] = 8 * 0.25 * cu * cv * sum;
    }
  return out;
}

// The generator state is passed by reference, so successive blocks differ while every run sees the
// same sequence.
std::vector<int32_t> random_block(uint32_t& state, int spread) {
  std::vector<int32_t> b(64);
  for (auto& s : b) {
    state = state * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after short periods, so they are dropped first. The
    // result lies in -spread to spread.
    int v = int((state >> 8) % uint32_t(2 * spread + 1)) - spread;
    // With a spread of 128 the value 128 can occur, which is one above the largest centred sample.
    s = v < -128 ? -128 : v > 127 ? 127 : v;
  }
  return b;
}

TEST(ForwardDctKernels, MatchTheExactTransformWithinTheirPrecision) {
  uint32_t state = 7;
  double worst_llm = 0, worst_aan = 0, worst_float = 0;
  for (int n = 0; n < 300; n++) {
    // Every third block spans the full sample range, where rounding and overflow matter most; the
    // others have moderate contrast.
    const std::vector<int32_t> block = random_block(state, n % 3 == 0 ? 128 : 40);
    const std::vector<double> ref = reference_dct(block.data());
    int32_t llm[64], aan[64];
    float flt[64];
    for (int i = 0; i < 64; i++) {
      llm[i] = aan[i] = block[size_t(i)];
      flt[i] = float(block[size_t(i)]);
    }
    fdct_llm_int(llm);
    fdct_aan_int(aan);
    fdct_aan_float(flt);
    for (int r = 0; r < 8; r++)
      for (int c = 0; c < 8; c++) {
        const int i = r * 8 + c;
        // The AAN kernels leave each output multiplied by a row and a column factor. Dividing by
        // both puts them on the scale of the reference.
        const double scale = aan_row_factors[r] * aan_row_factors[c];
        worst_llm = std::max(worst_llm, std::abs(llm[i] - ref[size_t(i)]));
        worst_aan = std::max(worst_aan, std::abs(aan[i] / scale - ref[size_t(i)]));
        worst_float = std::max(worst_float, std::abs(flt[i] / scale - ref[size_t(i)]));
      }
  }
  // The accurate kernel stays within about one unit of the x8 output (an
  // eighth of a coefficient step); the fast one loses a few coefficient
  // units to its 8-bit constants; float is nearly exact.
  EXPECT_LT(worst_llm, 2.0);
  EXPECT_LT(worst_aan, 48.0);
  EXPECT_LT(worst_float, 0.01);
}

// The blocks that drive each output to its extreme (the signs of its basis
// function) keep every kernel output far inside the range the quantizer's
// multiply-and-shift division is exact for.
TEST(ForwardDctKernels, OutputsStayWithinTheQuantizerRange) {
  const double pi = std::acos(-1.0);
  int32_t largest_llm = 0, largest_aan = 0;
  for (int u = 0; u < 8; u++)
    for (int v = 0; v < 8; v++)
      for (int flip = 0; flip < 2; flip++) {
        int32_t llm[64], aan[64];
        for (int y = 0; y < 8; y++)
          for (int x = 0; x < 8; x++) {
            const double basis =
                std::cos((2 * y + 1) * u * pi / 16) * std::cos((2 * x + 1) * v * pi / 16);
            // An output is a weighted sum of the samples, so it is largest when each sample sits
            // at the limit matching the sign of its weight. flip swaps the limits to reach the
            // other extreme, which is the larger one at DC because 128 exceeds 127.
            llm[y * 8 + x] = aan[y * 8 + x] = (basis >= 0) != (flip == 1) ? 127 : -128;
          }
        fdct_llm_int(llm);
        fdct_aan_int(aan);
        for (int i = 0; i < 64; i++) {
          largest_llm = std::max(largest_llm, std::abs(llm[i]));
          largest_aan = std::max(largest_aan, std::abs(aan[i]));
        }
      }
  // For comparison, a flat block of -128 gives a DC of -8192.
  EXPECT_LE(largest_llm, 16384 + 64);
  EXPECT_LT(largest_aan, 1 << 16);
}

TEST(ForwardDctKernels, FlatBlocksGiveOnlyDc) {
  for (int32_t value : {-128, 0, 127}) {
    int32_t llm[64], aan[64];
    float flt[64];
    for (int i = 0; i < 64; i++) {
      llm[i] = aan[i] = value;
      flt[i] = float(value);
    }
    fdct_llm_int(llm);
    fdct_aan_int(aan);
    fdct_aan_float(flt);
    // The orthonormal DC of a flat block is 8 times its value, and the kernels add another factor
    // of 8. The AAN factor at DC is 1, so both kinds of kernel agree without correction.
    EXPECT_EQ(llm[0], value * 64);
    EXPECT_EQ(aan[0], value * 64);
    EXPECT_FLOAT_EQ(flt[0], float(value * 64));
    // The integer kernels must cancel exactly on a flat block; float is granted a small residue.
    for (int i = 1; i < 64; i++) {
      EXPECT_EQ(llm[i], 0);
      EXPECT_EQ(aan[i], 0);
      EXPECT_NEAR(flt[i], 0.0f, 1e-3f);
    }
  }
}

// The magnitude is divided after adding half the divisor, rounded down, and the sign is put back.
// For 191 / 128, (191 + 64) / 128 gives 1; for -4 / 7, (4 + 3) / 7 gives 1 and so -1. Both
// implementations must meet the same table.
TEST(ForwardDctQuantize, RoundsHalvesAwayFromZero) {
  struct {
    int32_t t, d, expected;
  } cases[] = {{64, 128, 1},    {63, 128, 0},    {-64, 128, -1},  {-63, 128, 0},     {191, 128, 1},
               {192, 128, 2},   {-192, 128, -2}, {8192, 128, 64}, {-8192, 128, -64}, {0, 8, 0},
               {8128, 128, 64}, {7, 7, 1},       {-3, 7, 0},      {-4, 7, -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(quantize_coefficient(c.t, c.d), c.expected) << c.t << " / " << c.d;
    EXPECT_EQ(quantize_by_magic(c.t, c.d, quantize_magic(c.d)), c.expected) << c.t << " / " << c.d;
  }
}

// The multiply-and-shift division agrees with the plain one for every
// divisor the tables can hold and for coefficients around every rounding
// boundary up to the kernels' largest outputs.
TEST(ForwardDctQuantize, MagicDivisionIsExact) {
  // 65535 is the largest 16-bit quantizer and 31521 the largest AAN scale, 16384 * 1.387039845
  // squared. The product, 2065728735, still fits in 32 bits, and the rounding is that of the
  // divisor table.
  const int32_t largest_divisor = (65535 * 31521 + 1024) >> 11;
  int64_t mismatches = 0;
  // Every divisor below 5000 is tried. Above that, steps of 37 keep the run short.
  for (int32_t d = 1; d <= largest_divisor; d += d < 5000 ? 1 : 37) {
    const uint64_t magic = quantize_magic(d);
    const int32_t half = d >> 1;
    for (int32_t k = 0; k <= 3; k++) {
      for (int32_t delta = -1; delta <= 1; delta++) {
        // The quotient changes where t + half reaches a multiple of d. With d = 7 and k = 1 this
        // tries 3, 4 and 5, and the quotient turns from 0 to 1 at 4.
        const int64_t t64 = int64_t(k) * d - half + delta;
        // Negative values are covered by the mirrored check below, and values past 40000 exceed
        // what the test is meant to span.
        if (t64 < 0 || t64 > 40000) continue;
        const auto t = int32_t(t64);
        mismatches += quantize_by_magic(t, d, magic) != quantize_coefficient(t, d);
        mismatches += quantize_by_magic(-t, d, magic) != quantize_coefficient(-t, d);
      }
    }
    for (int32_t t : {32767, 40000, -40000, d - 1, 1 - d})
      mismatches += quantize_by_magic(t, d, magic) != quantize_coefficient(t, d);
  }
  EXPECT_EQ(mismatches, 0);
}

// The scales are fixed-point with 14 fraction bits, so 16384 stands for 1.0. Row 0 shows the
// column factors alone because the factor of row 0 is 1.
TEST(ForwardDctTables, ScalesAreTheAanFactors) {
  const int16_t first_row[8] = {16384, 22725, 21407, 19266, 16384, 12873, 8867, 4520};
  for (int i = 0; i < 8; i++) EXPECT_EQ(aan_int_scales[i], first_row[i]);
  // Both factors are smallest here: 4520 * 4520 / 16384 rounds to 1247.
  EXPECT_EQ(aan_int_scales[63], 1247);
  for (int r = 0; r < 8; r++)
    for (int c = 0; c < 8; c++)
      EXPECT_EQ(aan_int_scales[r * 8 + c],
                int16_t(std::lround(16384 * aan_row_factors[r] * aan_row_factors[c])));
}

// A compressor with one grayscale component and flat quantizers of `q`.
struct dct_fixture {
  jpeg_compressor obj{};
  tessera_test::test_error_handler handler;
  // The quantizers are overwritten after jpeg_set_defaults has created the table, and the method
  // is chosen before create_forward_dct, which rejects unknown ones. Divisors are derived later,
  // in setup_pass, so a test can still alter the component in between.
  explicit dct_fixture(dct_method method, uint16_t q = 16) {
    obj.error_handler = handler.get();
    jpeg_create_compress(&obj);
    obj.image_width = 16;
    obj.image_height = 8;
    obj.input_channels = 1;
    obj.input_color_space = CS_GRAY;
    jpeg_set_defaults(&obj);
    obj.dct_method = method;
    for (auto& v : obj.quant_tables[0]->values) v = q;
    create_forward_dct(&obj);
  }
  ~dct_fixture() { jpeg_destroy_compress(&obj); }

  // Transforms two blocks side by side of the given flat values.
  std::vector<coef_t> transform_flat(sample_t left, sample_t right) {
    std::vector<std::vector<sample_t>> rows(8, std::vector<sample_t>(16));
    std::vector<sample_row> ptrs(8);
    for (int r = 0; r < 8; r++) {
      for (int c = 0; c < 16; c++) rows[size_t(r)][size_t(c)] = c < 8 ? left : right;
      ptrs[size_t(r)] = rows[size_t(r)].data();
    }
    coef_block out[2];
    obj.fdct->transform_blocks(&obj, &obj.components[0], ptrs.data(), out, 0, 0, 2);
    // The two blocks lie next to each other in memory, so the result holds the left block at 0 to
    // 63 and the right one at 64 to 127.
    return std::vector<coef_t>(&out[0][0], &out[0][0] + 128);
  }
};

TEST(ForwardDctManager, FlatBlocksQuantizeAsExpected) {
  struct {
    dct_method method;
    sample_t value;
    coef_t dc;
  } cases[] = {
      {DCT_ACCURATE_INT, 128, 0},
      {DCT_FAST_INT, 128, 0},
      {DCT_FLOAT, 128, 0},
      // 8128 / 128 = 63.5, rounded away from zero.
      {DCT_ACCURATE_INT, 255, 64},
      {DCT_FAST_INT, 255, 64},
      {DCT_FLOAT, 255, 64},
      {DCT_ACCURATE_INT, 0, -64},
      {DCT_FAST_INT, 0, -64},
      {DCT_FLOAT, 0, -64},
  };
  for (const auto& c : cases) {
    dct_fixture f(c.method);
    f.obj.fdct->setup_pass(&f.obj);
    // The right block is mid-grey and becomes zero after centring, so the loop below also detects
    // values spilling over from the left one.
    const std::vector<coef_t> out = f.transform_flat(c.value, 128);
    EXPECT_EQ(out[0], c.dc) << "method " << c.method << " value " << int(c.value);
    for (int i = 1; i < 128; i++) EXPECT_EQ(out[size_t(i)], 0) << i;
  }
}

TEST(ForwardDctManager, DivisorTablesFoldTheKernelScaling) {
  dct_fixture accurate(DCT_ACCURATE_INT);
  accurate.obj.fdct->setup_pass(&accurate.obj);
  // The quantizer 16 is multiplied by 8, since the accurate kernel's outputs are 8 times too large
  // at every position.
  EXPECT_EQ(accurate.obj.fdct->int_quant_divisors[0][0], 128);
  EXPECT_EQ(accurate.obj.fdct->int_quant_divisors[0][63], 128);

  dct_fixture fast(DCT_FAST_INT);
  fast.obj.fdct->setup_pass(&fast.obj);
  // Removing 14 fraction bits while keeping the factor of 8 leaves a shift by 11, with 1024 as
  // half a unit for rounding. This gives 128 at DC and 10 at position 63.
  EXPECT_EQ(fast.obj.fdct->int_quant_divisors[0][0], (16 * 16384 + 1024) >> 11);
  EXPECT_EQ(fast.obj.fdct->int_quant_divisors[0][63], (16 * 1247 + 1024) >> 11);

  dct_fixture flt(DCT_FLOAT);
  flt.obj.fdct->setup_pass(&flt.obj);
  // The float path stores reciprocals so that quantizing is a multiplication. Index 9 is row 1,
  // column 1, where both factors are 1.387039845.
  EXPECT_FLOAT_EQ(flt.obj.fdct->float_quant_reciprocals[0][0], 1.0f / 128.0f);
  EXPECT_FLOAT_EQ(flt.obj.fdct->float_quant_reciprocals[0][9],
                  float(1.0 / (16 * 1.387039845 * 1.387039845 * 8)));
}

TEST(ForwardDctManager, ZeroQuantizerDoesNotDivideByZero) {
  dct_fixture f(DCT_ACCURATE_INT, 0);
  f.obj.fdct->setup_pass(&f.obj);
  const std::vector<coef_t> out = f.transform_flat(129, 128);
  EXPECT_EQ(out[0], 8);  // 64 / 8: treated as the finest step
}

TEST(ForwardDctManager, UndefinedQuantSlotIsReported) {
  dct_fixture f(DCT_ACCURATE_INT);
  // The defaults for grayscale leave slot 2 without a table. The slot is looked up in setup_pass,
  // so changing it after creation is enough to trigger the error.
  f.obj.components[0].quant_slot = 2;
  try {
    f.obj.fdct->setup_pass(&f.obj);
    // Without this, a setup_pass that returned normally would let the test pass.
    ADD_FAILURE() << "expected message 52";
  } catch (const tessera_test::jpeg_error& e) {
    EXPECT_EQ(e.code, 52);
    EXPECT_EQ(e.params.i[0], 2);
  }
}

TEST(ForwardDctManager, UnknownMethodIsRejected) {
  tessera_test::test_error_handler handler;
  jpeg_compressor obj{};
  obj.error_handler = handler.get();
  jpeg_create_compress(&obj);
  // One past the three known methods. It is refused at creation, before any pass is set up.
  obj.dct_method = static_cast<dct_method>(3);
  EXPECT_JPEG_ERROR(create_forward_dct(&obj), 48);
  jpeg_destroy_compress(&obj);
}

}  // namespace
