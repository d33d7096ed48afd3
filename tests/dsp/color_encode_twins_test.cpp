// Color encoder kernel table: every slot of every SIMD level against the
// portable table on random and extreme pixels, every width from 1 to 64 and
// a few long rows, unaligned input, with the bytes past each row untouched.
#include <gtest/gtest.h>

#include <vector>

#include "dsp/color_encode.h"
#include "dsp/kernel_twins.h"

namespace {

using namespace tessera;

// Builds the tables handed to both kernels: eight 256-entry sections in one vector, each holding a
// coefficient times the sample value. kYRounding and kChromaBias are folded into the B entries for
// Y and Cb, so a sum of one R, one G and one B entry brings the constant in exactly once.
std::vector<int32_t> ycc_tables() {
  std::vector<int32_t> t(8 * 256);
  for (int32_t i = 0; i < 256; i++) {
    t[size_t(kYFromR + i)] = kYR * i;
    t[size_t(kYFromG + i)] = kYG * i;
    t[size_t(kYFromB + i)] = kYB * i + kYRounding;
    t[size_t(kCbFromR + i)] = kCbR * i;
    t[size_t(kCbFromG + i)] = kCbG * i;
    t[size_t(kCbFromB + i)] = kCbB * i + kChromaBias;
    t[size_t(kCrFromG + i)] = kCrG * i;
    t[size_t(kCrFromB + i)] = kCrB * i;
  }
  return t;
}

enum class fill { random, zero, full, random_extremes };

// Steps a linear congruential generator once per byte, whatever the fill, and takes the top eight
// bits because the low bits of such a generator repeat in short cycles. The caller owns the state,
// so successive calls continue one sequence, and a fixed seed gives the same bytes on each run.
std::vector<sample_t> pixels(size_t bytes, fill how, uint32_t& state) {
  std::vector<sample_t> p(bytes);
  for (auto& v : p) {
    state = state * 1664525u + 1013904223u;
    const auto r = sample_t(state >> 24);
    // For random_extremes the low bit of r decides: 0x41 becomes 255, 0x40 becomes 0.
    v = how == fill::zero     ? 0
        : how == fill::full   ? 255
        : how == fill::random ? r
                              : (r & 1 ? 255 : 0);
  }
  return p;
}

constexpr size_t kGuard = 40;  // canary bytes after each output row

struct slot_case {
  const char* name;
  color_encode_row color_encode_kernels::*slot;
  uint32_t bytes_per_pixel, planes;
};

// Both tables get the same input and start from equal output buffers, so a difference afterwards
// comes from the kernels. extract_channel takes other arguments than the slots listed here and has
// its own loop below.
TEST(ColorEncodeTwins, EverySlotMatchesThePortableKernels) {
  const slot_case slots[] = {{"bgrx_to_ycc", &color_encode_kernels::bgrx_to_ycc, 4, 3},
                             {"bgrx_to_gray", &color_encode_kernels::bgrx_to_gray, 4, 1},
                             {"cmyk_to_ycck", &color_encode_kernels::cmyk_to_ycck, 4, 4},
                             {"deinterleave3", &color_encode_kernels::deinterleave3, 3, 3},
                             {"deinterleave4", &color_encode_kernels::deinterleave4, 4, 4}};
  // Widths 1 to 64 leave every possible remainder for blocks of up to 64 pixels; 95, 96 and 97
  // straddle a multiple of 32.
  std::vector<uint32_t> widths;
  for (uint32_t w = 1; w <= 64; w++) widths.push_back(w);
  for (uint32_t w : {95u, 96u, 97u, 255u, 1000u, 2561u}) widths.push_back(w);
  const std::vector<int32_t> tables = ycc_tables();
  color_encode_kernels portable;
  init_color_encode_kernels(&portable, 0);
  uint32_t state = 3;
  for (const auto& level : tessera_test::simd_levels()) {
    color_encode_kernels twin;
    init_color_encode_kernels(&twin, level.flags);
    for (const slot_case& s : slots) {
      // Counted, not asserted case by case, so a bad kernel gives one failure per slot and level,
      // with a count out of 70 widths x 4 fills x 4 planes = 1120.
      int mismatches = 0;
      for (uint32_t width : widths)
        for (fill how : {fill::random, fill::zero, fill::full, fill::random_extremes}) {
          const uint32_t offset = width % 4;  // unaligned rows
          const std::vector<sample_t> in =
              pixels(offset + size_t(width) * s.bytes_per_pixel, how, state);
          // Four planes exist whatever the slot, so a stray write to a plane it does not produce
          // also shows.
          std::vector<std::vector<sample_t>> expected(4,
                                                      std::vector<sample_t>(width + kGuard, 0xA5));
          std::vector<std::vector<sample_t>> actual = expected;
          sample_t* expected_rows[4];
          sample_t* actual_rows[4];
          for (int c = 0; c < 4; c++) {
            expected_rows[c] = expected[size_t(c)].data();
            actual_rows[c] = actual[size_t(c)].data();
          }
          (portable.*s.slot)(tables.data(), in.data() + offset, expected_rows, width);
          (twin.*s.slot)(tables.data(), in.data() + offset, actual_rows, width);
          // Whole vectors are compared, the guard bytes included.
          for (uint32_t c = 0; c < 4; c++) mismatches += expected[c] != actual[c];
        }
      EXPECT_EQ(mismatches, 0) << level.name << " " << s.name;
    }
    int mismatches = 0;
    // Each width runs 1 + 2 + 3 + 4 = 10 pairs of step and channel; channel stays below step, so
    // the last byte read, (width - 1) * step + channel, is inside the input.
    for (uint32_t width : widths)
      for (uint32_t step = 1; step <= 4; step++)
        for (uint32_t channel = 0; channel < step; channel++) {
          const std::vector<sample_t> in = pixels(size_t(width) * step, fill::random, state);
          std::vector<sample_t> expected(width + kGuard, 0xA5), actual = expected;
          portable.extract_channel(in.data(), expected.data(), width, channel, step);
          twin.extract_channel(in.data(), actual.data(), width, channel, step);
          mismatches += expected != actual;
        }
    EXPECT_EQ(mismatches, 0) << level.name << " extract_channel";
  }
}

// The fourth byte of a BGRX pixel is the caller's: whatever it holds, the
// planes are the same.
TEST(ColorEncodeTwins, FourthByteOfBgrxIsIgnored) {
  const std::vector<int32_t> tables = ycc_tables();
  // The portable table comes first, so the check still runs on a machine with no SIMD level.
  std::vector<color_encode_kernels> all(1);
  init_color_encode_kernels(&all[0], 0);
  for (const auto& level : tessera_test::simd_levels()) {
    all.emplace_back();
    init_color_encode_kernels(&all.back(), level.flags);
  }
  uint32_t state = 9;
  // 77 leaves 13 pixels over after blocks of 16, 32 or 64, so block and tail code both run.
  const uint32_t width = 77;
  std::vector<sample_t> a = pixels(4 * width, fill::random, state), b = a;
  for (uint32_t x = 0; x < width; x++) {
    a[4 * x + 3] = 0;
    b[4 * x + 3] = 255;
  }
  for (const auto& k : all) {
    std::vector<std::vector<sample_t>> pa(3, std::vector<sample_t>(width)), pb = pa;
    sample_t* ra[3] = {pa[0].data(), pa[1].data(), pa[2].data()};
    sample_t* rb[3] = {pb[0].data(), pb[1].data(), pb[2].data()};
    k.bgrx_to_ycc(tables.data(), a.data(), ra, width);
    k.bgrx_to_ycc(tables.data(), b.data(), rb, width);
    EXPECT_EQ(pa, pb);
  }
}

// The slots each level claims to replace (and so the twins the comparisons
// above test there): a level that leaves a claimed slot to the level below,
// or replaces one it does not claim, fails.
TEST(ColorEncodeTwins, EachLevelReplacesTheSlotsItClaims) {
  // deinterleave3 and extract_channel are listed as slots but claimed by no level; a level that
  // gains a kernel for one must also claim it here.
  tessera_test::expect_levels_replace_their_claims<tessera::color_encode_kernels>(
      "color_encode", tessera::init_color_encode_kernels,
      {"bgrx_to_ycc", "bgrx_to_gray", "cmyk_to_ycck", "deinterleave3", "deinterleave4",
       "extract_channel"},
      {{"sse41", {"bgrx_to_ycc", "bgrx_to_gray", "cmyk_to_ycck", "deinterleave4"}},
       {"avx2", {"bgrx_to_ycc", "bgrx_to_gray", "cmyk_to_ycck", "deinterleave4"}},
       {"avx512", {"bgrx_to_ycc", "bgrx_to_gray", "cmyk_to_ycck"}}});
}

}  // namespace
