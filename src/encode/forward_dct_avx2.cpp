// AVX2 twins of the integer forward DCT kernels: the same one-dimensional
// passes run on eight rows (then eight columns) at once, bit-exact with the
// scalar kernels. Chosen by create_forward_dct when the CPU has AVX2.
#include "encode/forward_dct.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

// Everything below is compiled for AVX2, including the pass templates, which
// are internal to this file; the library headers were included above.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace tessera {
namespace {

// Eight int32 lanes with the operators the pass templates use; every lane
// sees exactly the scalar arithmetic (no value here comes near overflow).
struct lanes {
  __m256i v;
};
inline lanes operator+(lanes a, lanes b) { return {_mm256_add_epi32(a.v, b.v)}; }
inline lanes operator-(lanes a, lanes b) { return {_mm256_sub_epi32(a.v, b.v)}; }
inline lanes operator-(lanes a) { return {_mm256_sub_epi32(_mm256_setzero_si256(), a.v)}; }
inline lanes operator+(lanes a, int32_t k) { return {_mm256_add_epi32(a.v, _mm256_set1_epi32(k))}; }
inline lanes operator*(lanes a, int32_t k) {
  return {_mm256_mullo_epi32(a.v, _mm256_set1_epi32(k))};
}
inline lanes operator>>(lanes a, int32_t n) {
  return {_mm256_sra_epi32(a.v, _mm_cvtsi32_si128(n))};
}

}  // namespace
}  // namespace tessera

#include "encode/fdct_passes.h"

namespace tessera {
namespace {

// In-register transpose of an 8x8 block of int32.
inline void transpose(lanes* m) {
  const __m256i t0 = _mm256_unpacklo_epi32(m[0].v, m[1].v);
  const __m256i t1 = _mm256_unpackhi_epi32(m[0].v, m[1].v);
  const __m256i t2 = _mm256_unpacklo_epi32(m[2].v, m[3].v);
  const __m256i t3 = _mm256_unpackhi_epi32(m[2].v, m[3].v);
  const __m256i t4 = _mm256_unpacklo_epi32(m[4].v, m[5].v);
  const __m256i t5 = _mm256_unpackhi_epi32(m[4].v, m[5].v);
  const __m256i t6 = _mm256_unpacklo_epi32(m[6].v, m[7].v);
  const __m256i t7 = _mm256_unpackhi_epi32(m[6].v, m[7].v);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
  const __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
  const __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
  const __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
  const __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
  m[0].v = _mm256_permute2x128_si256(u0, u4, 0x20);
  m[1].v = _mm256_permute2x128_si256(u1, u5, 0x20);
  m[2].v = _mm256_permute2x128_si256(u2, u6, 0x20);
  m[3].v = _mm256_permute2x128_si256(u3, u7, 0x20);
  m[4].v = _mm256_permute2x128_si256(u0, u4, 0x31);
  m[5].v = _mm256_permute2x128_si256(u1, u5, 0x31);
  m[6].v = _mm256_permute2x128_si256(u2, u6, 0x31);
  m[7].v = _mm256_permute2x128_si256(u3, u7, 0x31);
}

inline void load(lanes* m, const int32_t* ws) {
  for (int32_t r = 0; r < BLOCK_SIZE; r++)
    m[r].v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ws + r * BLOCK_SIZE));
}
inline void store(int32_t* ws, const lanes* m) {
  for (int32_t r = 0; r < BLOCK_SIZE; r++)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(ws + r * BLOCK_SIZE), m[r].v);
}

}  // namespace

// Rows become lanes for the row pass (after one transpose), then columns
// become lanes for the column pass (after a second), which leaves the
// result in row-major order.
void fdct_llm_int_avx2(int32_t* ws) {
  lanes m[BLOCK_SIZE];
  load(m, ws);
  transpose(m);
  llm_pass<lanes, true>(m, 1);
  transpose(m);
  llm_pass<lanes, false>(m, 1);
  store(ws, m);
}

void fdct_aan_int_avx2(int32_t* ws) {
  lanes m[BLOCK_SIZE];
  load(m, ws);
  transpose(m);
  aan_pass<lanes, aan_fixed_ops<lanes>>(m, 1);
  transpose(m);
  aan_pass<lanes, aan_fixed_ops<lanes>>(m, 1);
  store(ws, m);
}

}  // namespace tessera

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace tessera {
bool cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }
}  // namespace tessera

#else  // no x86-64: the scalar kernels serve

namespace tessera {
void fdct_llm_int_avx2(int32_t* ws) { fdct_llm_int(ws); }
void fdct_aan_int_avx2(int32_t* ws) { fdct_aan_int(ws); }
bool cpu_has_avx2() { return false; }
}  // namespace tessera

#endif
