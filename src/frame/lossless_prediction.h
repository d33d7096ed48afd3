// The neighbour predictions of lossless JPEG, shared by the lossless encoder
// and decoder so that both sides predict alike by construction.
#pragma once

#include <cstdint>

namespace tessera {

// Prediction of a sample from its left (a), upper (b) and upper-left (c)
// neighbours, for predictors 1..7. Predictors 5 and 6 halve a signed
// difference, rounding toward minus infinity (an arithmetic shift).
template <int32_t predictor>
inline int32_t lossless_prediction(int32_t a, int32_t b, int32_t c) {
  static_assert(predictor >= 1 && predictor <= 7);
  if constexpr (predictor == 1) return a;
  if constexpr (predictor == 2) return b;
  if constexpr (predictor == 3) return c;
  if constexpr (predictor == 4) return a + b - c;
  if constexpr (predictor == 5) return a + ((b - c) >> 1);
  if constexpr (predictor == 6) return b + ((a - c) >> 1);
  if constexpr (predictor == 7) return (a + b) >> 1;
}

// The first sample of a scan or restart interval is predicted from the
// middle of the coded range.
inline int32_t lossless_initial_prediction(int32_t precision, int32_t point_transform) {
  return 1 << (precision - point_transform - 1);
}

}  // namespace tessera
