// AVX2 twins of the downsampler kernels: pair sums by unsigned-by-signed
// byte multiply-adds, the smoothing filters' weighted sums by 16-bit
// multiply-adds into exact 32-bit lanes; the row ends run the portable
// arithmetic, so nothing outside the widened rows is read.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/downsample.h"
#include "dsp/x86/downsample_edges.h"
#include "dsp/x86/downsample_x86.h"

namespace tessera {
namespace {

inline __m256i load(const sample_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Sums of adjacent byte pairs of 32 bytes: 16 words.
inline __m256i pair_sums(const sample_t* p) {
  return _mm256_maddubs_epi16(load(p), _mm256_set1_epi8(1));
}

// 32 words (two vectors, in order) into 32 bytes in order.
inline void store_bytes(sample_t* out, __m256i low, __m256i high) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                      _mm256_permute4x64_epi64(_mm256_packus_epi16(low, high), 0xD8));
}

void h2v1_avx2(const sample_t* const* rows, sample_t* out, uint32_t cols, int32_t) {
  const sample_t* in = rows[0];
  const __m256i bias = _mm256_set1_epi32(1 << 16);  // 0, 1, 0, 1, ... as words
  uint32_t j = 0;
  for (; j + 32 <= cols; j += 32) {
    const __m256i low = _mm256_srli_epi16(_mm256_add_epi16(pair_sums(in + 2 * j), bias), 1);
    const __m256i high = _mm256_srli_epi16(_mm256_add_epi16(pair_sums(in + 2 * j + 32), bias), 1);
    store_bytes(out + j, low, high);
  }
  for (; j < cols; j++) out[j] = h2v1_at(in, j);
}

void h2v2_avx2(const sample_t* const* rows, sample_t* out, uint32_t cols, int32_t) {
  const sample_t* a = rows[0];
  const sample_t* b = rows[1];
  const __m256i bias = _mm256_set1_epi32((2 << 16) | 1);  // 1, 2, 1, 2, ... as words
  uint32_t j = 0;
  for (; j + 32 <= cols; j += 32) {
    __m256i half[2];
    for (uint32_t h = 0; h < 2; h++) {
      const uint32_t at = 2 * j + 32 * h;
      half[h] = _mm256_srli_epi16(
          _mm256_add_epi16(_mm256_add_epi16(pair_sums(a + at), pair_sums(b + at)), bias), 2);
    }
    store_bytes(out + j, half[0], half[1]);
  }
  for (; j < cols; j++) out[j] = h2v2_at(a, b, j);
}

// (first x w1 + second x w2 + 32768) >> 16 for 16 word pairs, into 16
// bytes in order.
inline __m128i weigh(__m256i first, __m256i second, __m256i weights, __m256i more) {
  const __m256i round = _mm256_set1_epi32(32768);
  const __m256i lo = _mm256_unpacklo_epi16(first, second);
  const __m256i hi = _mm256_unpackhi_epi16(first, second);
  __m256i sum_lo = _mm256_add_epi32(_mm256_madd_epi16(lo, weights), round);
  __m256i sum_hi = _mm256_add_epi32(_mm256_madd_epi16(hi, weights), round);
  sum_lo = _mm256_add_epi32(sum_lo, _mm256_madd_epi16(lo, more));
  sum_hi = _mm256_add_epi32(sum_hi, _mm256_madd_epi16(hi, more));
  const __m256i words =
      _mm256_packus_epi32(_mm256_srli_epi32(sum_lo, 16), _mm256_srli_epi32(sum_hi, 16));
  const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
  return _mm256_castsi256_si128(bytes);
}

inline __m256i pair(int32_t low, int32_t high) {
  return _mm256_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(high) << 16) |
                                                (static_cast<uint32_t>(low) & 0xFFFF)));
}

// Outer pairs x[2j-1] + x[2j+2] of 16 outputs: the four-sample sums less
// the inner pairs.
inline __m256i outer_pairs(const sample_t* x, __m256i inner) {
  return _mm256_sub_epi16(_mm256_add_epi16(pair_sums(x - 1), pair_sums(x + 1)), inner);
}

void smooth_h2v2_avx2(const sample_t* const* rows, sample_t* out, uint32_t cols,
                      int32_t smoothing) {
  const int32_t center_weight = 16384 - smoothing * 80;
  const int32_t side_weight = smoothing * 16;
  const sample_t* above = rows[-1];
  const sample_t* in0 = rows[0];
  const sample_t* in1 = rows[1];
  const sample_t* below = rows[2];
  const __m256i weights = pair(center_weight, side_weight);
  const __m256i none = _mm256_setzero_si256();
  out[0] = smooth_h2v2_at(above, in0, in1, below, 0, cols, center_weight, side_weight);
  // Interior columns: both outer neighbours exist (reads reach 2j + 32 at
  // most, inside the widened rows).
  uint32_t j = 1;
  for (; j + 17 <= cols; j += 16) {
    const uint32_t c = 2 * j;
    const __m256i p_above = pair_sums(above + c), p_below = pair_sums(below + c);
    const __m256i p0 = pair_sums(in0 + c), p1 = pair_sums(in1 + c);
    const __m256i members = _mm256_add_epi16(p0, p1);
    const __m256i edges =
        _mm256_add_epi16(_mm256_add_epi16(p_above, p_below),
                         _mm256_add_epi16(outer_pairs(in0 + c, p0), outer_pairs(in1 + c, p1)));
    const __m256i corners =
        _mm256_add_epi16(outer_pairs(above + c, p_above), outer_pairs(below + c, p_below));
    const __m256i neighbors = _mm256_add_epi16(_mm256_add_epi16(edges, edges), corners);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), weigh(members, neighbors, weights, none));
  }
  for (; j < cols; j++)
    out[j] = smooth_h2v2_at(above, in0, in1, below, j, cols, center_weight, side_weight);
}

void smooth_fullsize_avx2(const sample_t* const* rows, sample_t* out, uint32_t cols,
                          int32_t smoothing) {
  const int32_t center_weight = (128 - smoothing) * 512;
  const int32_t side_weight = smoothing * 64;
  const sample_t* above = rows[-1];
  const sample_t* row = rows[0];
  const sample_t* below = rows[1];
  // The centre weight (up to 65024) does not fit a 16-bit factor: it is
  // applied as two halves.
  const __m256i weights = pair(center_weight / 2, side_weight);
  const __m256i half_center = pair(center_weight / 2, 0);
  const auto words = [](const sample_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  };
  const auto sums = [&](uint32_t x) {
    return _mm256_add_epi16(_mm256_add_epi16(words(above + x), words(row + x)), words(below + x));
  };
  out[0] = smooth_fullsize_at(above, row, below, 0, cols, center_weight, side_weight);
  uint32_t j = 1;
  for (; j + 17 <= cols; j += 16) {
    const __m256i member = words(row + j);
    const __m256i neighbors = _mm256_sub_epi16(
        _mm256_add_epi16(_mm256_add_epi16(sums(j - 1), sums(j)), sums(j + 1)), member);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j),
                     weigh(member, neighbors, weights, half_center));
  }
  for (; j < cols; j++)
    out[j] = smooth_fullsize_at(above, row, below, j, cols, center_weight, side_weight);
}

}  // namespace

void init_downsample_kernels_avx2(downsample_kernels* table) {
  table->h2v1 = h2v1_avx2;
  table->h2v2 = h2v2_avx2;
  table->smooth_h2v2 = smooth_h2v2_avx2;
  table->smooth_fullsize = smooth_fullsize_avx2;
}

}  // namespace tessera
