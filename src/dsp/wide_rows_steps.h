// The per-sample arithmetic of the 16-bit row kernels, written once for the
// portable kernels and the scalar parts (row ends, tails) of their SIMD
// twins. Internal to each including file (anonymous namespace).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessera {
namespace {

// The 2h1v triangle filter: the row's ends, then outputs 2k and 2k + 1 for
// k in [from, to) (1 <= from, to <= w - 1). w >= 2.
// A row of one sample: both outputs are it (2h1v), or its column sum
// rounded both ways (2h2v).
inline void fancy_h2v1_single(const uint16_t* in, uint16_t* out) { out[0] = out[1] = in[0]; }
inline void fancy_h2v2_single(const uint16_t* near, const uint16_t* far, uint16_t* out) {
  const int32_t sum = 3 * near[0] + far[0];
  out[0] = static_cast<uint16_t>((4 * sum + 8) >> 4);
  out[1] = static_cast<uint16_t>((4 * sum + 7) >> 4);
}

inline void fancy_h2v1_ends(const uint16_t* in, uint16_t* out, size_t w) {
  out[0] = in[0];
  out[1] = static_cast<uint16_t>((3 * in[0] + in[1] + 2) >> 2);
  out[2 * w - 2] = static_cast<uint16_t>((3 * in[w - 1] + in[w - 2] + 1) >> 2);
  out[2 * w - 1] = in[w - 1];
}
inline void fancy_h2v1_span(const uint16_t* in, uint16_t* out, size_t from, size_t to) {
  for (size_t k = from; k < to; ++k) {
    const int32_t near = 3 * in[k];
    out[2 * k] = static_cast<uint16_t>((near + in[k - 1] + 1) >> 2);
    out[2 * k + 1] = static_cast<uint16_t>((near + in[k + 1] + 2) >> 2);
  }
}

// The 2h2v filter from column sums 3 near + far, the same way.
inline int32_t column_sum(const uint16_t* near, const uint16_t* far, size_t k) {
  return 3 * near[k] + far[k];
}
inline void fancy_h2v2_ends(const uint16_t* near, const uint16_t* far, uint16_t* out, size_t w) {
  out[0] = static_cast<uint16_t>((4 * column_sum(near, far, 0) + 8) >> 4);
  out[1] =
      static_cast<uint16_t>((3 * column_sum(near, far, 0) + column_sum(near, far, 1) + 7) >> 4);
  out[2 * w - 2] = static_cast<uint16_t>(
      (3 * column_sum(near, far, w - 1) + column_sum(near, far, w - 2) + 8) >> 4);
  out[2 * w - 1] = static_cast<uint16_t>((4 * column_sum(near, far, w - 1) + 7) >> 4);
}
inline void fancy_h2v2_span(const uint16_t* near, const uint16_t* far, uint16_t* out, size_t from,
                            size_t to) {
  for (size_t k = from; k < to; ++k) {
    const int32_t left = column_sum(near, far, k - 1), centre = 3 * column_sum(near, far, k),
                  right = column_sum(near, far, k + 1);
    out[2 * k] = static_cast<uint16_t>((centre + left + 8) >> 4);
    out[2 * k + 1] = static_cast<uint16_t>((centre + right + 7) >> 4);
  }
}

// The YCbCr constants of the 8-bit tables (16 fraction bits), computed per
// sample: R = Y + 1.402 Cr', G = Y - 0.34414 Cb' - 0.71414 Cr',
// B = Y + 1.772 Cb', with Cb' and Cr' taken from the centre (max + 1) / 2;
// each clamped to 0..max.
struct rgb_value {
  int32_t r, g, b;
};
inline uint16_t clamp_sample(int32_t v, int32_t max) {
  return static_cast<uint16_t>(v < 0 ? 0 : v > max ? max : v);
}
inline rgb_value ycc_rgb(int32_t y, int32_t cb, int32_t cr, int32_t centre, int32_t max) {
  const int32_t x = cr - centre, z = cb - centre;
  return {clamp_sample(y + ((91881 * x + 32768) >> 16), max),
          clamp_sample(y + ((-22554 * z + 32768 - 46802 * x) >> 16), max),
          clamp_sample(y + ((116130 * z + 32768) >> 16), max)};
}
// Pixels from..to-1 of a row as R,G,B triples.
inline void ycc_rgb_span(const uint16_t* const* planes, uint16_t* out, uint32_t from, uint32_t to,
                         int32_t max) {
  const int32_t centre = (max + 1) / 2;
  for (uint32_t x = from; x < to; ++x) {
    const rgb_value v = ycc_rgb(planes[0][x], planes[1][x], planes[2][x], centre, max);
    out[3 * size_t{x}] = static_cast<uint16_t>(v.r);
    out[3 * size_t{x} + 1] = static_cast<uint16_t>(v.g);
    out[3 * size_t{x} + 2] = static_cast<uint16_t>(v.b);
  }
}

}  // namespace
}  // namespace tessera
