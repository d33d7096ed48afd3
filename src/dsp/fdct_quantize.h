// The quantizer's division, in the scalar forms the portable kernels use and
// the harness checks the SIMD forms against. Not for the SIMD files (inline
// functions compiled there could replace these copies for every caller).
#pragma once

#include <cstdint>

#include "dsp/fdct.h"

namespace tessera {

// Rounds t / d to nearest, halves away from zero (d > 0).
inline int32_t quantize_coefficient(int32_t t, int32_t d) {
  if (t < 0) {
    int32_t m = (d >> 1) - t;
    return m >= d ? -(m / d) : 0;
  }
  int32_t m = t + (d >> 1);
  return m >= d ? m / d : 0;
}

// Division by multiplication, exact for the kernels' magnitudes: with
// magic = floor(2^40 / d) + 1, (m * magic) >> 40 equals m / d whenever
// m * d < 2^40. Both kernels keep |t| + d / 2 below 2^20 and every divisor
// below 2^20 (the largest, from quantizer 65535, is 1008660), so the product
// bound holds for every coefficient.
inline constexpr int32_t kMagicShift = 40;
inline uint64_t quantize_magic(int32_t d) {
  return ((uint64_t{1} << kMagicShift) / static_cast<uint64_t>(d)) + 1;
}
inline int32_t quantize_by_magic(int32_t t, int32_t d, uint64_t magic) {
  const uint32_t half = static_cast<uint32_t>(d) >> 1;
  if (t < 0) {
    const uint64_t m = half + static_cast<uint32_t>(-t);
    return -static_cast<int32_t>((m * magic) >> kMagicShift);
  }
  const uint64_t m = half + static_cast<uint32_t>(t);
  return static_cast<int32_t>((m * magic) >> kMagicShift);
}

// The 32-bit form of the same division for SIMD lanes. Every transform
// output t satisfies |t| <= kLaneMagnitudeLimit (the largest any kernel can
// reach is below 13000). A divisor above 2 x kLaneMagnitudeLimit therefore
// always gives 0 (|t| + d/2 < d), and gets multiplier 0. Otherwise, with
// c = ceil(log2 d), shift = 16 + c and multiplier = floor(2^shift / d) + 1:
// m = |t| + d/2 <= 2^15, so m * (multiplier * d - 2^shift) <= m * d <
// 2^shift (the quotient is exact), and m * multiplier < 2^32 (no lane
// overflows). The harness checks this on every divisor and magnitude.
inline int32_t quantize_by_lane(int32_t t, uint32_t half, uint32_t multiplier, uint32_t shift) {
  const uint32_t magnitude = static_cast<uint32_t>(t < 0 ? -t : t);
  const uint32_t q = ((magnitude + half) * multiplier) >> shift;
  return t < 0 ? -static_cast<int32_t>(q) : static_cast<int32_t>(q);
}

}  // namespace tessera
