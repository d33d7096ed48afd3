// The one place that knows the processor: features detected once, lowered by
// the TESSERA_SIMD environment variable, handed to every init_*_kernels call;
// and the kernel levels, each the exact set of features its files are
// compiled for.
#pragma once

#include <cstdint>

// The kernel folder of the architecture this build compiles (its files
// define the init_*_kernels_arch selections); none means portable only.
#if TESSERA_X86_KERNELS
#define TESSERA_ARCH_KERNELS 1
#endif

namespace tessera {

// Feature bits, each set only when the processor has the instructions and
// the operating system saves the registers they use.
enum : uint32_t {
  kCpuSse2 = 1u << 0,
  kCpuSse3 = 1u << 1,
  kCpuSsse3 = 1u << 2,
  kCpuSse41 = 1u << 3,
  kCpuSse42 = 1u << 4,
  kCpuPopcnt = 1u << 5,
  kCpuAvx = 1u << 6,  // with the YMM state saved
  kCpuAvx2 = 1u << 7,
  kCpuBmi2 = 1u << 8,
  // With the opmask and ZMM state saved.
  kCpuAvx512f = 1u << 9,
  kCpuAvx512bw = 1u << 10,
  kCpuAvx512dq = 1u << 11,
  kCpuAvx512vl = 1u << 12,
};

// The kernel levels: what the compiler may use in a level's files (their
// flags in the top CMakeLists.txt imply exactly these features), so a level
// runs only when every one of its bits is present.
//   sse41:  -msse2 -mssse3 -msse4.1
//   avx2:   -mavx2 -mbmi2 (AVX2 implies AVX, SSE4.2 and POPCNT)
//   avx512: the avx2 flags and -mavx512f -mavx512bw -mavx512dq -mavx512vl
inline constexpr uint32_t kLevelSse41 = kCpuSse2 | kCpuSse3 | kCpuSsse3 | kCpuSse41;
inline constexpr uint32_t kLevelAvx2 =
    kLevelSse41 | kCpuSse42 | kCpuPopcnt | kCpuAvx | kCpuAvx2 | kCpuBmi2;
inline constexpr uint32_t kLevelAvx512 =
    kLevelAvx2 | kCpuAvx512f | kCpuAvx512bw | kCpuAvx512dq | kCpuAvx512vl;

// Whether `cpu_flags` hold every feature of `level`.
inline constexpr bool cpu_has_level(uint32_t cpu_flags, uint32_t level) {
  return (cpu_flags & level) == level;
}

// The levels above the portable kernels, lowest first, by the names
// TESSERA_SIMD accepts.
struct cpu_level {
  const char* name;
  uint32_t flags;
};
inline constexpr cpu_level kCpuLevels[] = {
    {"sse41", kLevelSse41},
    {"avx2", kLevelAvx2},
    {"avx512", kLevelAvx512},
};

// What the machine has, masked by TESSERA_SIMD ("none": portable kernels
// only; a level's name: that level at most, "sse2" being an older name of
// "sse41"; unset: everything detected). Read once, on the first call; later
// changes to the environment are not seen. Thread-safe.
uint32_t cpu_flags();

// The detected features without the environment mask (for tests that walk
// every level the machine has).
uint32_t cpu_flags_detected();

// The mask a TESSERA_SIMD value stands for (an unknown value masks nothing).
uint32_t cpu_flags_mask_for(const char* simd_setting);

}  // namespace tessera
