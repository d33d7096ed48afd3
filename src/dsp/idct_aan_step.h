// The 1-D step of the fast integer and float inverse DCTs (one flow graph),
// written once for any value type: the portable kernels' scalars and the
// SIMD twins' vectors. `ops` supplies the additions, subtractions and the
// four products, so every variant keeps its own arithmetic in the same
// order. Internal to each including file (anonymous namespace), so the SIMD
// files get copies of their own.
#pragma once

#include <cstdint>

namespace tessera {
namespace {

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

}  // namespace
}  // namespace tessera
