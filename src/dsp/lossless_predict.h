// Lossless prediction kernels: a row of samples to its differences from the
// neighbour predictions of lossless JPEG (encoder) and back (decoder).
// Portable only: each rebuilt sample is the next one's left neighbour, a
// serial chain that leaves SIMD little to gain. The prediction itself is
// here too, so that both sides predict alike by construction.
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

// Rows after the first of a scan or restart interval: the first sample is
// predicted from the one above (prev), the others by the predictor.
// undifference: out = prediction + diffs, modulo 2^16.
using undifference_row_fn = void (*)(uint16_t* out, const uint16_t* prev, const int32_t* diffs,
                                     uint32_t width);
// difference: diffs = row - prediction (the coder takes them modulo 2^16).
using difference_row_fn = void (*)(const uint16_t* row, const uint16_t* prev, int32_t* diffs,
                                   uint32_t width);

struct lossless_kernels {
  undifference_row_fn undifference[8];  // by predictor 1..7; [0] is null
  difference_row_fn difference[8];
  // The first row of a scan or restart interval: the first sample from
  // `initial`, the others from their left neighbour.
  void (*undifference_first)(uint16_t* out, const int32_t* diffs, uint32_t width, int32_t initial);
  void (*difference_first)(const uint16_t* row, int32_t* diffs, uint32_t width, int32_t initial);
};

// The portable kernels in every slot (cpu_flags as from cpu_flags(); there
// are no twins yet).
void init_lossless_kernels(lossless_kernels* table, uint32_t cpu_flags);

}  // namespace tessera
