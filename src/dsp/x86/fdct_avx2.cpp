// AVX2 twins of the fused forward DCTs (centre, transform, quantize a run of
// blocks): the same one-dimensional passes run on eight rows (then eight
// columns) at once, and the quotients come from the exact lane division
// (multiplier and shift per coefficient), bit-exact with the portable
// kernels. The single-block transforms and quantizer stay with the SSE4.1
// twins, which codec_bench kernels measures faster than these lanes were
// (their transposes cost more than the wider passes gain).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/fdct.h"
#include "dsp/x86/fdct_x86.h"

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

// Eight float lanes for the float kernel: the same single-precision
// operations in the same order (no fused multiply-add at this level).
struct float_lanes {
  __m256 v;
};
inline float_lanes operator+(float_lanes a, float_lanes b) { return {_mm256_add_ps(a.v, b.v)}; }
inline float_lanes operator-(float_lanes a, float_lanes b) { return {_mm256_sub_ps(a.v, b.v)}; }
struct aan_float_lane_ops {
  static float_lanes mul(float_lanes x, float k) { return {_mm256_mul_ps(x.v, _mm256_set1_ps(k))}; }
  static float_lanes r0707(float_lanes x) { return mul(x, 0.707106781f); }
  static float_lanes r0382(float_lanes x) { return mul(x, 0.382683433f); }
  static float_lanes r0541(float_lanes x) { return mul(x, 0.541196100f); }
  static float_lanes r1306(float_lanes x) { return mul(x, 1.306562965f); }
};

}  // namespace
}  // namespace tessera

#include "dsp/fdct_passes.h"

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

// Eight sample rows, centred on zero, one row per vector.
inline void load_samples(lanes* m, const sample_t* const* rows, uint32_t col) {
  const __m256i center = _mm256_set1_epi32(SAMPLE_CENTER);
  for (int32_t r = 0; r < BLOCK_SIZE; r++) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[r] + col));
    m[r].v = _mm256_sub_epi32(_mm256_cvtepu8_epi32(bytes), center);
  }
}

// Rows become lanes for the row pass (after one transpose), then columns
// become lanes for the column pass (after a second), which leaves the
// result in row-major order.
inline void llm(lanes* m) {
  transpose(m);
  llm_pass<lanes, true>(m, 1);
  transpose(m);
  llm_pass<lanes, false>(m, 1);
}
inline void aan(lanes* m) {
  transpose(m);
  aan_pass<lanes, aan_fixed_ops<lanes>>(m, 1);
  transpose(m);
  aan_pass<lanes, aan_fixed_ops<lanes>>(m, 1);
}

// (|t| + d/2) x multiplier >> shift with the sign of t, then two rows of
// 16-bit coefficients per store.
inline void quantize_rows(const lanes* m, coef_t* out, const fdct_int_divisors* q) {
  __m256i result[BLOCK_SIZE];
  for (int32_t r = 0; r < BLOCK_SIZE; r++) {
    const auto at = [&](const uint32_t* table) {
      return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(table + r * BLOCK_SIZE));
    };
    const __m256i magnitude = _mm256_add_epi32(_mm256_abs_epi32(m[r].v), at(q->halves));
    const __m256i quotient =
        _mm256_srlv_epi32(_mm256_mullo_epi32(magnitude, at(q->multipliers)), at(q->shifts));
    result[r] = _mm256_sign_epi32(quotient, m[r].v);
  }
  for (int32_t r = 0; r < BLOCK_SIZE; r += 2) {
    const __m256i packed =
        _mm256_permute4x64_epi64(_mm256_packs_epi32(result[r], result[r + 1]), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + r * BLOCK_SIZE), packed);
  }
}

// Centre, transform and quantize a run of blocks, one body per transform.
template <void (*kTransform)(lanes*)>
void int_blocks_avx2(const sample_t* const* rows, uint32_t start_col, coef_block* output,
                     uint32_t block_count, const fdct_int_divisors* q) {
  for (uint32_t k = 0; k < block_count; k++) {
    lanes m[BLOCK_SIZE];
    load_samples(m, rows, start_col + k * BLOCK_SIZE);
    kTransform(m);
    quantize_rows(m, output[k], q);
  }
}

inline void transpose(float_lanes* m) {
  lanes as_int[BLOCK_SIZE];
  for (int32_t r = 0; r < BLOCK_SIZE; r++) as_int[r].v = _mm256_castps_si256(m[r].v);
  transpose(as_int);
  for (int32_t r = 0; r < BLOCK_SIZE; r++) m[r].v = _mm256_castsi256_ps(as_int[r].v);
}

// As the portable path: v = t x reciprocal, truncate v + 16384.5, less 16384.
void aan_float_blocks_avx2(const sample_t* const* rows, uint32_t start_col, coef_block* output,
                           uint32_t block_count, const float* reciprocals) {
  const __m256 offset = _mm256_set1_ps(16384.5f);
  const __m256i bias = _mm256_set1_epi32(16384);
  for (uint32_t k = 0; k < block_count; k++) {
    lanes samples[BLOCK_SIZE];
    load_samples(samples, rows, start_col + k * BLOCK_SIZE);
    float_lanes m[BLOCK_SIZE];
    for (int32_t r = 0; r < BLOCK_SIZE; r++) m[r].v = _mm256_cvtepi32_ps(samples[r].v);
    transpose(m);
    aan_pass<float_lanes, aan_float_lane_ops>(m, 1);
    transpose(m);
    aan_pass<float_lanes, aan_float_lane_ops>(m, 1);
    __m256i result[BLOCK_SIZE];
    for (int32_t r = 0; r < BLOCK_SIZE; r++) {
      const __m256 v = _mm256_mul_ps(m[r].v, _mm256_loadu_ps(reciprocals + r * BLOCK_SIZE));
      result[r] = _mm256_sub_epi32(_mm256_cvttps_epi32(_mm256_add_ps(v, offset)), bias);
    }
    coef_t* out = output[k];
    for (int32_t r = 0; r < BLOCK_SIZE; r += 2) {
      const __m256i packed =
          _mm256_permute4x64_epi64(_mm256_packs_epi32(result[r], result[r + 1]), 0xD8);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + r * BLOCK_SIZE), packed);
    }
  }
}

}  // namespace

void init_fdct_kernels_avx2(fdct_kernels* table) {
  table->llm_int_blocks = int_blocks_avx2<llm>;
  table->aan_int_blocks = int_blocks_avx2<aan>;
  table->aan_float_blocks = aan_float_blocks_avx2;
}

}  // namespace tessera
