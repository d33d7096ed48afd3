// One-dimensional passes of the forward DCT kernels, written once for any
// value type with the integer operators: int32_t for the scalar kernels, a
// vector of eight lanes for their SIMD twins. Internal to each including file
// (anonymous namespace), so the SIMD files get copies of their own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessera {
namespace {

// Accurate kernel constants: round(x * 2^13).
constexpr int32_t CONST_FRAC_BITS = 13;
constexpr int32_t MID_PASS_BITS = 2;
constexpr int32_t C0_298 = 2446;
constexpr int32_t C0_390 = 3196;
constexpr int32_t C0_541 = 4433;
constexpr int32_t C0_765 = 6270;
constexpr int32_t C0_899 = 7373;
constexpr int32_t C1_175 = 9633;
constexpr int32_t C1_501 = 12299;
constexpr int32_t C1_847 = 15137;
constexpr int32_t C1_961 = 16069;
constexpr int32_t C2_053 = 16819;
constexpr int32_t C2_562 = 20995;
constexpr int32_t C3_072 = 25172;

// Round-to-nearest arithmetic right shift.
template <class T>
inline T descale(T x, int32_t n) {
  return (x + (1 << (n - 1))) >> n;
}

// One 1-D pass of the accurate kernel over 8 values `stride` apart.
// The first pass keeps kMidBits extra fraction bits (MID_PASS_BITS; 12-bit
// samples keep 1); the second removes them together with the constants' 13
// bits.
template <class T, bool kFirstPass, int32_t kMidBits = MID_PASS_BITS>
inline void llm_pass(T* d, int32_t stride) {
  constexpr int32_t n = kFirstPass ? CONST_FRAC_BITS - kMidBits : CONST_FRAC_BITS + kMidBits;
  const T t0 = d[0] + d[7 * stride], t7 = d[0] - d[7 * stride];
  const T t1 = d[stride] + d[6 * stride], t6 = d[stride] - d[6 * stride];
  const T t2 = d[2 * stride] + d[5 * stride], t5 = d[2 * stride] - d[5 * stride];
  const T t3 = d[3 * stride] + d[4 * stride], t4 = d[3 * stride] - d[4 * stride];

  const T e10 = t0 + t3, e13 = t0 - t3, e11 = t1 + t2, e12 = t1 - t2;
  if constexpr (kFirstPass) {
    d[0] = (e10 + e11) * (1 << kMidBits);
    d[4 * stride] = (e10 - e11) * (1 << kMidBits);
  } else {
    d[0] = descale(e10 + e11, kMidBits);
    d[4 * stride] = descale(e10 - e11, kMidBits);
  }
  const T even = (e12 + e13) * C0_541;
  d[2 * stride] = descale(even + e13 * C0_765, n);
  d[6 * stride] = descale(even - e12 * C1_847, n);

  T z1 = t4 + t7, z2 = t5 + t6, z3 = t4 + t6, z4 = t5 + t7;
  const T z5 = (z3 + z4) * C1_175;
  z1 = -z1 * C0_899;
  z2 = -z2 * C2_562;
  z3 = z5 - z3 * C1_961;
  z4 = z5 - z4 * C0_390;
  d[7 * stride] = descale(t4 * C0_298 + z1 + z3, n);
  d[5 * stride] = descale(t5 * C2_053 + z2 + z4, n);
  d[3 * stride] = descale(t6 * C3_072 + z2 + z3, n);
  d[stride] = descale(t7 * C1_501 + z1 + z4, n);
}

// AAN products of the integer kernel: 8-bit fixed-point constants
// (round(x * 256) of 0.707106781, 0.382683433, 0.541196100, 1.306562965),
// truncating shift.
template <class T>
struct aan_fixed_ops {
  static T mul8(T x, int32_t k) { return (x * k) >> 8; }
  static T r0707(T x) { return mul8(x, 181); }
  static T r0382(T x) { return mul8(x, 98); }
  static T r0541(T x) { return mul8(x, 139); }
  static T r1306(T x) { return mul8(x, 334); }
};

// One 1-D AAN pass; the integer and float kernels share this body.
template <class T, class ops>
inline void aan_pass(T* d, int32_t stride) {
  const T t0 = d[0] + d[7 * stride], t7 = d[0] - d[7 * stride];
  const T t1 = d[stride] + d[6 * stride], t6 = d[stride] - d[6 * stride];
  const T t2 = d[2 * stride] + d[5 * stride], t5 = d[2 * stride] - d[5 * stride];
  const T t3 = d[3 * stride] + d[4 * stride], t4 = d[3 * stride] - d[4 * stride];

  const T e10 = t0 + t3, e13 = t0 - t3, e11 = t1 + t2, e12 = t1 - t2;
  d[0] = e10 + e11;
  d[4 * stride] = e10 - e11;
  const T z1 = ops::r0707(e12 + e13);
  d[2 * stride] = e13 + z1;
  d[6 * stride] = e13 - z1;

  const T o10 = t4 + t5, o11 = t5 + t6, o12 = t6 + t7;
  const T z5 = ops::r0382(o10 - o12);
  const T z2 = ops::r0541(o10) + z5;
  const T z4 = ops::r1306(o12) + z5;
  const T z3 = ops::r0707(o11);
  const T z11 = t7 + z3, z13 = t7 - z3;
  d[5 * stride] = z13 + z2;
  d[3 * stride] = z13 - z2;
  d[stride] = z11 + z4;
  d[7 * stride] = z11 - z4;
}

}  // namespace
}  // namespace tessera
