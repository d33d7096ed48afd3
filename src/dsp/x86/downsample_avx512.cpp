// AVX-512 twins of the plain 2:1 and 2x2 averages: 64 outputs per step, pair
// sums by unsigned-by-signed byte multiply-adds as in the AVX2 file; the row
// ends run the portable arithmetic. (The smoothing filters gain nothing over
// their AVX2 twins here, so that level keeps them.)
#include <cstddef>
#include <cstdint>

#include "dsp/downsample.h"
#include "dsp/x86/avx512_intrinsics.h"
#include "dsp/x86/downsample_edges.h"
#include "dsp/x86/downsample_x86.h"

namespace tessera {
namespace {

// Sums of adjacent byte pairs of 64 bytes: 32 words.
inline __m512i pair_sums(const sample_t* p) {
  return _mm512_maddubs_epi16(_mm512_loadu_si512(p), _mm512_set1_epi8(1));
}

// 64 words (two vectors, in order) into 64 bytes in order: the pack works
// inside 128-bit lanes, so its quadwords are put back in order.
inline void store_bytes(sample_t* out, __m512i low, __m512i high) {
  const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
  _mm512_storeu_si512(out, _mm512_permutexvar_epi64(order, _mm512_packus_epi16(low, high)));
}

void h2v1(const sample_t* const* rows, sample_t* out, uint32_t cols, int32_t) {
  const sample_t* in = rows[0];
  const __m512i bias = _mm512_set1_epi32(1 << 16);  // 0, 1, 0, 1, ... as words
  uint32_t j = 0;
  for (; j + 64 <= cols; j += 64) {
    const __m512i low = _mm512_srli_epi16(_mm512_add_epi16(pair_sums(in + 2 * j), bias), 1);
    const __m512i high = _mm512_srli_epi16(_mm512_add_epi16(pair_sums(in + 2 * j + 64), bias), 1);
    store_bytes(out + j, low, high);
  }
  for (; j < cols; j++) out[j] = h2v1_at(in, j);
}

void h2v2(const sample_t* const* rows, sample_t* out, uint32_t cols, int32_t) {
  const sample_t* a = rows[0];
  const sample_t* b = rows[1];
  const __m512i bias = _mm512_set1_epi32((2 << 16) | 1);  // 1, 2, 1, 2, ... as words
  uint32_t j = 0;
  for (; j + 64 <= cols; j += 64) {
    __m512i half[2];
    for (uint32_t h = 0; h < 2; h++) {
      const uint32_t at = 2 * j + 64 * h;
      half[h] = _mm512_srli_epi16(
          _mm512_add_epi16(_mm512_add_epi16(pair_sums(a + at), pair_sums(b + at)), bias), 2);
    }
    store_bytes(out + j, half[0], half[1]);
  }
  for (; j < cols; j++) out[j] = h2v2_at(a, b, j);
}

}  // namespace

void init_downsample_kernels_avx512(downsample_kernels* table) {
  table->h2v1 = h2v1;
  table->h2v2 = h2v2;
}

}  // namespace tessera
