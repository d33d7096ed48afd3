// Support for the kernel twin harness: the CPU levels this machine can run,
// so every kernel table is filled at each level and compared with the
// portable table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dsp/cpu.h"

namespace tessera_test {

struct cpu_level {
  std::string name;  // "sse2", "avx2"
  uint32_t flags;    // what init_*_kernels receives
};

// The SIMD levels above the portable one that the machine has (possibly none).
inline std::vector<cpu_level> simd_levels() {
  std::vector<cpu_level> levels;
  const uint32_t detected = tessera::cpu_flags_detected();
  const uint32_t sse = detected & tessera::cpu_flags_mask_for("sse2");
  if (sse & tessera::kCpuSse2) levels.push_back({"sse2", sse});
  if (detected & tessera::kCpuAvx2) levels.push_back({"avx2", detected});
  return levels;
}

}  // namespace tessera_test
