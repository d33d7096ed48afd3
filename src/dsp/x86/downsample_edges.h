// The row-end samples of the downsampler twins, one output at a time by the
// portable arithmetic, shared by the SSE, AVX2 and AVX-512 files. Internal
// to each including file (anonymous namespace), so the SIMD files get
// copies of their own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/downsample.h"

namespace tessera {
namespace {

// Output j of the 2:1 average (bias 0, 1, 0, 1, ... along the row).
inline sample_t h2v1_at(const sample_t* in, uint32_t j) {
  return static_cast<sample_t>((in[2 * j] + in[2 * j + 1] + static_cast<int32_t>(j & 1)) >> 1);
}

// Output j of the 2x2 average (bias 1, 2, 1, 2, ...).
inline sample_t h2v2_at(const sample_t* a, const sample_t* b, uint32_t j) {
  const uint32_t c = 2 * j;
  return static_cast<sample_t>(
      (a[c] + a[c + 1] + b[c] + b[c + 1] + 1 + static_cast<int32_t>(j & 1)) >> 2);
}

// Output j of the 2x2 smoothing filter.
inline sample_t smooth_h2v2_at(const sample_t* above, const sample_t* in0, const sample_t* in1,
                               const sample_t* below, uint32_t j, uint32_t cols,
                               int32_t center_weight, int32_t side_weight) {
  const uint32_t c = 2 * j;
  const uint32_t left = j == 0 ? c : c - 1;
  const uint32_t right = j + 1 == cols ? c + 1 : c + 2;
  const int32_t members = in0[c] + in0[c + 1] + in1[c] + in1[c + 1];
  const int32_t edges = above[c] + above[c + 1] + below[c] + below[c + 1] + in0[left] + in0[right] +
                        in1[left] + in1[right];
  const int32_t corners = above[left] + above[right] + below[left] + below[right];
  return static_cast<sample_t>(
      (members * center_weight + (2 * edges + corners) * side_weight + 32768) >> 16);
}

// Output j of the full-size smoothing filter; the edge columns stand in for
// their missing neighbours.
inline sample_t smooth_fullsize_at(const sample_t* above, const sample_t* row,
                                   const sample_t* below, uint32_t j, uint32_t cols,
                                   int32_t center_weight, int32_t side_weight) {
  const auto colsum = [&](uint32_t x) { return above[x] + row[x] + below[x]; };
  const int32_t here = colsum(j);
  const int32_t previous = j == 0 ? here : colsum(j - 1);
  const int32_t next = j + 1 < cols ? colsum(j + 1) : here;
  const int32_t member = row[j];
  const int32_t neighbors = previous + here - member + next;
  return static_cast<sample_t>((member * center_weight + neighbors * side_weight + 32768) >> 16);
}

}  // namespace
}  // namespace tessera
