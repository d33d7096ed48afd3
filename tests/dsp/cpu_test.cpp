/*
 * Checks that a SIMD setting maps to the right flag mask and that the flags in use are a subset of
 * those detected.
 */
#include "dsp/cpu.h"

#include <gtest/gtest.h>

namespace {

using namespace tessera;

TEST(Cpu, SimdSettingLowersTheMask) {
  EXPECT_EQ(cpu_flags_mask_for("none"), 0u);
  const uint32_t sse = cpu_flags_mask_for("sse2");
  EXPECT_NE(sse & kCpuSse2, 0u);
  EXPECT_EQ(sse & (kCpuAvx2 | kCpuBmi2), 0u);
  EXPECT_EQ(cpu_flags_mask_for("avx2"), ~0u);
  EXPECT_EQ(cpu_flags_mask_for(nullptr), ~0u);
}

TEST(Cpu, FlagsNeverExceedWhatIsDetected) {
  EXPECT_EQ(cpu_flags() & ~cpu_flags_detected(), 0u);
  // AVX2 without SSE2 would be an inconsistent detection result.
  if (cpu_flags_detected() & kCpuAvx2) {
    EXPECT_NE(cpu_flags_detected() & kCpuSse2, 0u);
  }
}

}  // namespace
