// The one place that knows the processor: features detected once, lowered by
// the TESSERA_SIMD environment variable, handed to every init_*_kernels call.
#pragma once

#include <cstdint>

namespace tessera {

// Feature bits. A level implies the ones below it only where the hardware
// does (AVX2 machines all have SSE2 and SSSE3, so cpu_flags() never reports
// AVX2 without them).
enum : uint32_t {
  kCpuSse2 = 1u << 0,
  kCpuSsse3 = 1u << 1,
  kCpuSse41 = 1u << 2,
  kCpuAvx2 = 1u << 3,
  kCpuBmi2 = 1u << 4,
};

// What the machine has, masked by TESSERA_SIMD ("none": portable kernels
// only; "sse2": SSE2, SSSE3 and SSE4.1 at most; "avx2" or unset: everything
// detected). Read once, on the first call; later changes to the environment
// are not seen. Thread-safe.
uint32_t cpu_flags();

// The detected features without the environment mask (for tests that walk
// every level the machine has).
uint32_t cpu_flags_detected();

// The mask a TESSERA_SIMD value stands for (an unknown value masks nothing).
uint32_t cpu_flags_mask_for(const char* simd_setting);

}  // namespace tessera
