// The scalar side of the triangle-filter twins, shared by the SSE, AVX2 and
// AVX-512 upsampling files: the filter's constants and one output pair at a
// time, used at the row ends. Internal to each including file (anonymous
// namespace), so the SIMD files get copies of their own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessera {
namespace {

// Both filters in one body. The horizontal pass works on column values s:
// the samples themselves (one row; biases 1 and 2, shift 2) or the column
// sums 3 near + far (two rows; biases 8 and 7, shift 4). Outputs 2k and
// 2k + 1 are (3 s[k] + s[k -+ 1] + bias) >> shift; beyond the row's ends the
// edge column stands in for its missing neighbour, which gives the edge
// formulas.
template <bool kTwoRows>
struct triangle_edges {
  static constexpr int kShift = kTwoRows ? 4 : 2;
  static constexpr int kEvenBias = kTwoRows ? 8 : 1;
  static constexpr int kOddBias = kTwoRows ? 7 : 2;

  static int32_t column(const uint8_t* near, const uint8_t* far, uint32_t k) {
    return kTwoRows ? 3 * near[k] + far[k] : near[k];
  }
  static void scalar(const uint8_t* near, const uint8_t* far, uint8_t* out, uint32_t w,
                     uint32_t k) {
    const int32_t centre = 3 * column(near, far, k);
    const int32_t left = column(near, far, k == 0 ? 0 : k - 1);
    const int32_t right = column(near, far, k + 1 == w ? k : k + 1);
    out[2 * k] = static_cast<uint8_t>((centre + left + kEvenBias) >> kShift);
    out[2 * k + 1] = static_cast<uint8_t>((centre + right + kOddBias) >> kShift);
  }
};

}  // namespace
}  // namespace tessera
