// CPU feature detection (cpuid/xgetbv) and the TESSERA_SIMD mask.
#include "dsp/cpu.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define TESSERA_X86 1
#endif

namespace tessera {
namespace {

#if TESSERA_X86
// XCR0 through xgetbv, without needing -mxsave for the whole file.
uint64_t read_xcr0() {
  uint32_t eax = 0, edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<uint64_t>(edx) << 32) | eax;
}

// XCR0 state bits: XMM and YMM for AVX; opmask, the upper halves of ZMM0-15
// and ZMM16-31 for AVX-512.
constexpr uint64_t kYmmState = 0x6;
constexpr uint64_t kZmmState = 0xE0;
#endif

uint32_t detect() {
  uint32_t flags = 0;
#if TESSERA_X86
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return 0;
  if (edx & (1u << 26)) flags |= kCpuSse2;
  if (ecx & (1u << 0)) flags |= kCpuSse3;
  if (ecx & (1u << 9)) flags |= kCpuSsse3;
  if (ecx & (1u << 19)) flags |= kCpuSse41;
  if (ecx & (1u << 20)) flags |= kCpuSse42;
  if (ecx & (1u << 23)) flags |= kCpuPopcnt;
  // Registers wider than XMM count only when the OS saves them.
  const uint64_t xcr0 = (ecx & (1u << 27)) ? read_xcr0() : 0;
  const bool ymm_saved = (xcr0 & kYmmState) == kYmmState;
  const bool zmm_saved = ymm_saved && (xcr0 & kZmmState) == kZmmState;
  if (ymm_saved && (ecx & (1u << 28))) flags |= kCpuAvx;
  if (__get_cpuid_max(0, nullptr) >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    if (ymm_saved && (ebx & (1u << 5))) flags |= kCpuAvx2;
    if (ebx & (1u << 8)) flags |= kCpuBmi2;
    if (zmm_saved) {
      if (ebx & (1u << 16)) flags |= kCpuAvx512f;
      if (ebx & (1u << 17)) flags |= kCpuAvx512dq;
      if (ebx & (1u << 30)) flags |= kCpuAvx512bw;
      if (ebx & (1u << 31)) flags |= kCpuAvx512vl;
    }
  }
#endif
  return flags;
}

}  // namespace

uint32_t cpu_flags_mask_for(const char* simd_setting) {
  if (simd_setting == nullptr) return ~0u;
  if (std::strcmp(simd_setting, "none") == 0) return 0;
  if (std::strcmp(simd_setting, "sse2") == 0) return kLevelSse41;
  for (const cpu_level& level : kCpuLevels)
    if (std::strcmp(simd_setting, level.name) == 0) return level.flags;
  return ~0u;
}

uint32_t cpu_flags_detected() {
  static const uint32_t detected = detect();
  return detected;
}

uint32_t cpu_flags() {
  static const uint32_t flags =
      cpu_flags_detected() & cpu_flags_mask_for(std::getenv("TESSERA_SIMD"));
  return flags;
}

}  // namespace tessera
