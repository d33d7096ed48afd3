// The row loop of the color encoder twins, shared by the SSE, AVX2 and
// AVX-512 files: whole steps straight from the row, the last pixels through
// a local block.
// Internal to each including file (anonymous namespace), so the SIMD files
// get copies of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dsp/color_encode.h"

namespace tessera {
namespace {

// `lay.convert` turns kStep four-byte pixels into kStep samples of each of
// kPlanes planes.
template <uint32_t kStep, int32_t kPlanes, class Layout>
inline void convert_steps(const Layout& lay, const sample_t* in, sample_t* const* out,
                          uint32_t width) {
  uint32_t x = 0;
  sample_t* rows[4];
  for (; x + kStep <= width; x += kStep) {
    for (int32_t c = 0; c < kPlanes; c++) rows[c] = out[c] + x;
    lay.convert(in + 4 * x, rows);
  }
  if (x == width) return;
  // The last pixels go through a local block, so nothing past the row is
  // read or written.
  const uint32_t rest = width - x;
  alignas(kStep) sample_t pixels[4 * kStep] = {};
  alignas(kStep) sample_t planes[4][kStep];
  std::memcpy(pixels, in + 4 * x, 4 * rest);
  for (int32_t c = 0; c < kPlanes; c++) rows[c] = planes[c];
  lay.convert(pixels, rows);
  for (int32_t c = 0; c < kPlanes; c++) std::memcpy(out[c] + x, planes[c], rest);
}

// The pixels of a deinterleave from `x` on, one byte at a time.
inline void deinterleave4_tail(const sample_t* in, sample_t* const* out, uint32_t x,
                               uint32_t width) {
  for (; x < width; x++)
    for (int32_t c = 0; c < 4; c++) out[c][x] = in[4 * x + static_cast<uint32_t>(c)];
}

}  // namespace
}  // namespace tessera
