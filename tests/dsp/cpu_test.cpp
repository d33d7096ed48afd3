/*
 * Checks the mask a SIMD setting name gives, the nesting of the kCpuLevels entries, and that the
 * flags in use are a subset of the detected ones.
 */
#include "dsp/cpu.h"

#include <gtest/gtest.h>

namespace {

using namespace tessera;

TEST(Cpu, SimdSettingLowersTheMask) {
  EXPECT_EQ(cpu_flags_mask_for("none"), 0u);
  EXPECT_EQ(cpu_flags_mask_for("sse41"), kLevelSse41);
  EXPECT_EQ(cpu_flags_mask_for("sse2"), kLevelSse41);  // the older name
  EXPECT_EQ(cpu_flags_mask_for("sse41") & (kCpuAvx2 | kCpuBmi2 | kCpuAvx), 0u);
  EXPECT_EQ(cpu_flags_mask_for("avx2"), kLevelAvx2);
  EXPECT_EQ(cpu_flags_mask_for("avx2") & kCpuAvx512f, 0u);
  EXPECT_EQ(cpu_flags_mask_for("avx512"), kLevelAvx512);
  // A null or unknown name gives all ones, a mask that removes nothing.
  EXPECT_EQ(cpu_flags_mask_for(nullptr), ~0u);
  EXPECT_EQ(cpu_flags_mask_for("unknown"), ~0u);
}

TEST(Cpu, EachLevelHoldsTheOneBelow) {
  uint32_t below = 0;
  // Order matters: each entry must keep the previous one's flags and add some.
  for (const cpu_level& level : kCpuLevels) {
    EXPECT_EQ(level.flags & below, below) << level.name;
    EXPECT_NE(level.flags, below) << level.name;
    below = level.flags;
  }
}

TEST(Cpu, FlagsNeverExceedWhatIsDetected) {
  EXPECT_EQ(cpu_flags() & ~cpu_flags_detected(), 0u);
  // Wide registers are reported only with the OS state for them.
  if (cpu_flags_detected() & kCpuAvx2) {
    EXPECT_NE(cpu_flags_detected() & kCpuAvx, 0u);
  }
}

}  // namespace
