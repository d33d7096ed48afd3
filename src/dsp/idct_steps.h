// The 1-D steps of the inverse DCTs, written once for any value type: the
// portable kernels' scalars and the SIMD twins' vectors. `ops` supplies the
// operations, so every variant keeps its own arithmetic in the same order.
// Internal to each including file (anonymous namespace), so the SIMD files
// get copies of their own.
#pragma once

#include <cstdint>

namespace tessera {
namespace {

// The last stage of the accurate steps: outputs k and 7 - k are the even
// part e_k plus and minus the odd part o_(3 - k).
template <class V, class ops>
inline void accurate_outputs(V e0, V e1, V e2, V e3, V o0, V o1, V o2, V o3, V y[8]) {
  y[0] = ops::add(e0, o3);
  y[7] = ops::sub(e0, o3);
  y[1] = ops::add(e1, o2);
  y[6] = ops::sub(e1, o2);
  y[2] = ops::add(e2, o1);
  y[5] = ops::sub(e2, o1);
  y[3] = ops::add(e3, o0);
  y[4] = ops::sub(e3, o0);
}

// The accurate step (12 multiplications, constants scaled 2^13) on the eight
// inputs x, all modulo 2^32. ops::add, ops::sub, ops::mul (by a constant)
// and ops::shl13 (a left shift by 13).
template <class V, class ops>
inline void accurate_idct_step(const V x[8], V y[8]) {
  V z1 = ops::mul(ops::add(x[2], x[6]), 4433);
  V t2 = ops::sub(z1, ops::mul(x[6], 15137));
  V t3 = ops::add(z1, ops::mul(x[2], 6270));
  V t0 = ops::shl13(ops::add(x[0], x[4]));
  V t1 = ops::shl13(ops::sub(x[0], x[4]));
  V e0 = ops::add(t0, t3), e3 = ops::sub(t0, t3), e1 = ops::add(t1, t2), e2 = ops::sub(t1, t2);

  V a = x[7], b = x[5], c = x[3], d = x[1];
  z1 = ops::add(a, d);
  V z2 = ops::add(b, c), z3 = ops::add(a, c), z4 = ops::add(b, d);
  V z5 = ops::mul(ops::add(z3, z4), 9633);
  a = ops::mul(a, 2446);
  b = ops::mul(b, 16819);
  c = ops::mul(c, 25172);
  d = ops::mul(d, 12299);
  z1 = ops::mul(z1, -7373);
  z2 = ops::mul(z2, -20995);
  z3 = ops::add(ops::mul(z3, -16069), z5);
  z4 = ops::add(ops::mul(z4, -3196), z5);
  V o0 = ops::add(ops::add(a, z1), z3), o1 = ops::add(ops::add(b, z2), z4);
  V o2 = ops::add(ops::add(c, z2), z3), o3 = ops::add(ops::add(d, z1), z4);

  accurate_outputs<V, ops>(e0, e1, e2, e3, o0, o1, o2, o3, y);
}

// The SIMD twins only: accurate_idct_step regrouped for inputs that fit in
// 16 bits, whose products ops::madd(ops::pair(a, b), ka, kb) = a ka + b kb
// forms exactly in one multiply-add (|x| <= 2^15 and constants below 2^14
// keep each pair below 2^30). All the step's operations are sums and
// products modulo 2^32, so the regrouped step gives the same bits.
template <class V, class ops>
inline void accurate_idct_step16(const V x[8], V y[8]) {
  // Even part: t2 = (x2 + x6) 4433 - x6 15137, t3 = (x2 + x6) 4433 + x2 6270.
  const V p26 = ops::pair(x[2], x[6]);
  V t2 = ops::madd(p26, 4433, 4433 - 15137);
  V t3 = ops::madd(p26, 4433 + 6270, 4433);
  V t0 = ops::shl13(ops::add(x[0], x[4]));
  V t1 = ops::shl13(ops::sub(x[0], x[4]));
  V e0 = ops::add(t0, t3), e3 = ops::sub(t0, t3), e1 = ops::add(t1, t2), e2 = ops::sub(t1, t2);

  // Odd part, with a = x7, b = x5, c = x3, d = x1 and z5 = (a + b + c + d)
  // 9633: each output's coefficient of a, b, c, d collected from the
  // products it sums.
  const V p75 = ops::pair(x[7], x[5]), p31 = ops::pair(x[3], x[1]);
  V o0 = ops::add(ops::madd(p75, 2446 - 7373 - 16069 + 9633, 9633),
                  ops::madd(p31, -16069 + 9633, -7373 + 9633));
  V o1 = ops::add(ops::madd(p75, 9633, 16819 - 20995 - 3196 + 9633),
                  ops::madd(p31, -20995 + 9633, -3196 + 9633));
  V o2 = ops::add(ops::madd(p75, -16069 + 9633, -20995 + 9633),
                  ops::madd(p31, 25172 - 20995 - 16069 + 9633, 9633));
  V o3 = ops::add(ops::madd(p75, -7373 + 9633, -3196 + 9633),
                  ops::madd(p31, 9633, 12299 - 7373 - 3196 + 9633));

  accurate_outputs<V, ops>(e0, e1, e2, e3, o0, o1, o2, o3, y);
}

// accurate_idct_step16 with x4..x7 exactly zero: their products vanish, so
// the step keeps the same bits with four inputs (t0 = t1 = x0 << 13 folded
// into the even pairs).
template <class V, class ops>
inline void accurate_idct_step16_low(const V x[4], V y[8]) {
  const V p02 = ops::pair(x[0], x[2]), p31 = ops::pair(x[3], x[1]);
  const V e0 = ops::madd(p02, 8192, 4433 + 6270), e3 = ops::madd(p02, 8192, -(4433 + 6270));
  const V e1 = ops::madd(p02, 8192, 4433), e2 = ops::madd(p02, 8192, -4433);
  const V o0 = ops::madd(p31, -16069 + 9633, -7373 + 9633);
  const V o1 = ops::madd(p31, -20995 + 9633, -3196 + 9633);
  const V o2 = ops::madd(p31, 25172 - 20995 - 16069 + 9633, 9633);
  const V o3 = ops::madd(p31, 9633, 12299 - 7373 - 3196 + 9633);
  accurate_outputs<V, ops>(e0, e1, e2, e3, o0, o1, o2, o3, y);
}

// The fast and float step (one flow graph):
// ops::add, ops::sub; ops::r1414, r1847, r1082 (x times 1.414213562,
// 1.847759065, 1.082392200) and ops::less_r2613(z5, x), z5 less x times
// 2.613125930 (the integer kernel adds its product by -669 instead).
template <class V, class ops>
inline void aan_idct_step(const V x[8], V y[8]) {
  const V s10 = ops::add(x[0], x[4]), s11 = ops::sub(x[0], x[4]);
  const V s13 = ops::add(x[2], x[6]);
  const V s12 = ops::sub(ops::r1414(ops::sub(x[2], x[6])), s13);
  const V e0 = ops::add(s10, s13), e3 = ops::sub(s10, s13);
  const V e1 = ops::add(s11, s12), e2 = ops::sub(s11, s12);

  const V z13 = ops::add(x[5], x[3]), z10 = ops::sub(x[5], x[3]);
  const V z11 = ops::add(x[1], x[7]), z12 = ops::sub(x[1], x[7]);
  const V o7 = ops::add(z11, z13);
  const V r11 = ops::r1414(ops::sub(z11, z13));
  const V z5 = ops::r1847(ops::add(z10, z12));
  const V r10 = ops::sub(ops::r1082(z12), z5);
  const V r12 = ops::less_r2613(z5, z10);
  const V o6 = ops::sub(r12, o7);
  const V o5 = ops::sub(r11, o6);
  const V o4 = ops::add(r10, o5);

  y[0] = ops::add(e0, o7);
  y[7] = ops::sub(e0, o7);
  y[1] = ops::add(e1, o6);
  y[6] = ops::sub(e1, o6);
  y[2] = ops::add(e2, o5);
  y[5] = ops::sub(e2, o5);
  y[4] = ops::add(e3, o4);
  y[3] = ops::sub(e3, o4);
}

// The 4-point step of the reduced outputs on x0..x7 (x4 never used), y0..y3,
// and the 2-point step on x0, x1, x3, x5, x7, y0, y1: modulo 2^32, the
// scalar kernels' form (8-bit and 12-bit alike).
inline void reduced_idct_step4(const uint32_t x[8], uint32_t y[4]) {
  const uint32_t t0 = x[0] << 14;
  const uint32_t t2 = x[2] * 15137u - x[6] * 6270u;
  const uint32_t e0 = t0 + t2, e2 = t0 - t2;
  const uint32_t o0 =
      x[7] * static_cast<uint32_t>(-1730) + x[5] * 11893u - x[3] * 17799u + x[1] * 8697u;
  const uint32_t o2 =
      x[7] * static_cast<uint32_t>(-4176) - x[5] * 4926u + x[3] * 7373u + x[1] * 20995u;
  y[0] = e0 + o2;
  y[3] = e0 - o2;
  y[1] = e2 + o0;
  y[2] = e2 - o0;
}

inline void reduced_idct_step2(const uint32_t x[8], uint32_t y[2]) {
  const uint32_t e = x[0] << 15;
  const uint32_t o =
      x[7] * static_cast<uint32_t>(-5906) + x[5] * 6967u - x[3] * 10426u + x[1] * 29692u;
  y[0] = e + o;
  y[1] = e - o;
}

}  // namespace
}  // namespace tessera
