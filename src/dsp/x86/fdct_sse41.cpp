// SSE4.1 twins of the forward DCTs and their fused quantization: each pass
// runs on four rows (or columns) at a time in two halves, bit-exact with the
// portable kernels.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/fdct.h"
#include "dsp/x86/fdct_x86.h"

namespace tessera {
namespace {

// Four int32 lanes with the operators the pass templates use.
struct lanes {
  __m128i v;
};
inline lanes operator+(lanes a, lanes b) { return {_mm_add_epi32(a.v, b.v)}; }
inline lanes operator-(lanes a, lanes b) { return {_mm_sub_epi32(a.v, b.v)}; }
inline lanes operator-(lanes a) { return {_mm_sub_epi32(_mm_setzero_si128(), a.v)}; }
inline lanes operator+(lanes a, int32_t k) { return {_mm_add_epi32(a.v, _mm_set1_epi32(k))}; }
inline lanes operator*(lanes a, int32_t k) { return {_mm_mullo_epi32(a.v, _mm_set1_epi32(k))}; }
inline lanes operator>>(lanes a, int32_t n) { return {_mm_sra_epi32(a.v, _mm_cvtsi32_si128(n))}; }

struct float_lanes {
  __m128 v;
};
inline float_lanes operator+(float_lanes a, float_lanes b) { return {_mm_add_ps(a.v, b.v)}; }
inline float_lanes operator-(float_lanes a, float_lanes b) { return {_mm_sub_ps(a.v, b.v)}; }
struct aan_float_lane_ops {
  static float_lanes mul(float_lanes x, float k) { return {_mm_mul_ps(x.v, _mm_set1_ps(k))}; }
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

// A block as 8 rows x 2 halves: b[h][r] holds columns 4h..4h+3 of row r.
template <class V>
struct block {
  V b[2][BLOCK_SIZE];
};

inline void transpose4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  const __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpackhi_epi32(a, b);
  const __m128i t2 = _mm_unpacklo_epi32(c, d), t3 = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(t0, t2);
  b = _mm_unpackhi_epi64(t0, t2);
  c = _mm_unpacklo_epi64(t1, t3);
  d = _mm_unpackhi_epi64(t1, t3);
}

// Full 8x8 transpose: four 4x4 transposes, the off-diagonal ones swapped.
inline void transpose(block<lanes>& m) {
  for (int32_t h = 0; h < 2; h++)
    for (int32_t g = 0; g < 2; g++) {
      lanes* q = &m.b[h][4 * g];
      transpose4(q[0].v, q[1].v, q[2].v, q[3].v);
    }
  for (int32_t i = 0; i < 4; i++) {
    const lanes t = m.b[1][i];
    m.b[1][i] = m.b[0][4 + i];
    m.b[0][4 + i] = t;
  }
}

inline void transpose(block<float_lanes>& m) {
  block<lanes> as_int;
  for (int32_t h = 0; h < 2; h++)
    for (int32_t r = 0; r < BLOCK_SIZE; r++) as_int.b[h][r].v = _mm_castps_si128(m.b[h][r].v);
  transpose(as_int);
  for (int32_t h = 0; h < 2; h++)
    for (int32_t r = 0; r < BLOCK_SIZE; r++) m.b[h][r].v = _mm_castsi128_ps(as_int.b[h][r].v);
}

inline void load(block<lanes>& m, const int32_t* ws) {
  for (int32_t r = 0; r < BLOCK_SIZE; r++)
    for (int32_t h = 0; h < 2; h++)
      m.b[h][r].v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ws + r * BLOCK_SIZE + 4 * h));
}
inline void store(int32_t* ws, const block<lanes>& m) {
  for (int32_t r = 0; r < BLOCK_SIZE; r++)
    for (int32_t h = 0; h < 2; h++)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(ws + r * BLOCK_SIZE + 4 * h), m.b[h][r].v);
}

inline void load_samples(block<lanes>& m, const sample_t* const* rows, uint32_t col) {
  const __m128i center = _mm_set1_epi32(SAMPLE_CENTER);
  for (int32_t r = 0; r < BLOCK_SIZE; r++) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[r] + col));
    m.b[0][r].v = _mm_sub_epi32(_mm_cvtepu8_epi32(bytes), center);
    m.b[1][r].v = _mm_sub_epi32(_mm_cvtepu8_epi32(_mm_srli_si128(bytes, 4)), center);
  }
}

// After a transpose b[h] holds, in its 8 vectors, columns 0..7 of rows
// 4h..4h+3: a pass over each half is the row pass; after the second
// transpose the same call is the column pass.
template <class V, class Pass>
inline void two_passes(block<V>& m, Pass pass) {
  transpose(m);
  pass(m.b[0]);
  pass(m.b[1]);
  transpose(m);
  pass(m.b[0]);
  pass(m.b[1]);
}

inline void llm(block<lanes>& m) {
  transpose(m);
  llm_pass<lanes, true>(m.b[0], 1);
  llm_pass<lanes, true>(m.b[1], 1);
  transpose(m);
  llm_pass<lanes, false>(m.b[0], 1);
  llm_pass<lanes, false>(m.b[1], 1);
}
inline void aan(block<lanes>& m) {
  two_passes(m, [](lanes* d) { aan_pass<lanes, aan_fixed_ops<lanes>>(d, 1); });
}
inline void aan(block<float_lanes>& m) {
  two_passes(m, [](float_lanes* d) { aan_pass<float_lanes, aan_float_lane_ops>(d, 1); });
}

// (|t| + d/2) x multiplier >> shift with the sign of t; the per-lane shift
// is a multiply by 2^(32 - shift) of the product's upper half.
inline void quantize_rows(const block<lanes>& m, coef_t* out, const fdct_int_divisors* q) {
  for (int32_t r = 0; r < BLOCK_SIZE; r++) {
    __m128i result[2];
    for (int32_t h = 0; h < 2; h++) {
      const int32_t i = r * BLOCK_SIZE + 4 * h;
      const auto at = [&](const uint32_t* table) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + i));
      };
      const __m128i t = m.b[h][r].v;
      const __m128i magnitude = _mm_add_epi32(_mm_abs_epi32(t), at(q->halves));
      const __m128i product = _mm_srli_epi32(_mm_mullo_epi32(magnitude, at(q->multipliers)), 16);
      const __m128i quotient = _mm_srli_epi32(_mm_mullo_epi32(product, at(q->shift_scales)), 16);
      result[h] = _mm_sign_epi32(quotient, t);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + r * BLOCK_SIZE),
                     _mm_packs_epi32(result[0], result[1]));
  }
}

// The integer transforms, one body per transform (llm or aan).
template <void (*kTransform)(block<lanes>&)>
void int_sse41(int32_t* ws) {
  block<lanes> m;
  load(m, ws);
  kTransform(m);
  store(ws, m);
}

void aan_float_sse41(float* ws) {
  block<float_lanes> m;
  for (int32_t r = 0; r < BLOCK_SIZE; r++)
    for (int32_t h = 0; h < 2; h++) m.b[h][r].v = _mm_loadu_ps(ws + r * BLOCK_SIZE + 4 * h);
  aan(m);
  for (int32_t r = 0; r < BLOCK_SIZE; r++)
    for (int32_t h = 0; h < 2; h++) _mm_storeu_ps(ws + r * BLOCK_SIZE + 4 * h, m.b[h][r].v);
}

void quantize_int_sse41(const int32_t* ws, coef_t* out, const fdct_int_divisors* q) {
  block<lanes> m;
  load(m, ws);
  quantize_rows(m, out, q);
}

// Centre, transform and quantize a run of blocks, one body per transform.
template <void (*kTransform)(block<lanes>&)>
void int_blocks_sse41(const sample_t* const* rows, uint32_t start_col, coef_block* output,
                      uint32_t block_count, const fdct_int_divisors* q) {
  for (uint32_t k = 0; k < block_count; k++) {
    block<lanes> m;
    load_samples(m, rows, start_col + k * BLOCK_SIZE);
    kTransform(m);
    quantize_rows(m, output[k], q);
  }
}

// As the portable path: v = t x reciprocal, truncate v + 16384.5, less 16384.
void aan_float_blocks_sse41(const sample_t* const* rows, uint32_t start_col, coef_block* output,
                            uint32_t block_count, const float* reciprocals) {
  const __m128 offset = _mm_set1_ps(16384.5f);
  const __m128i bias = _mm_set1_epi32(16384);
  for (uint32_t k = 0; k < block_count; k++) {
    block<lanes> samples;
    load_samples(samples, rows, start_col + k * BLOCK_SIZE);
    block<float_lanes> m;
    for (int32_t h = 0; h < 2; h++)
      for (int32_t r = 0; r < BLOCK_SIZE; r++) m.b[h][r].v = _mm_cvtepi32_ps(samples.b[h][r].v);
    aan(m);
    coef_t* out = output[k];
    for (int32_t r = 0; r < BLOCK_SIZE; r++) {
      __m128i result[2];
      for (int32_t h = 0; h < 2; h++) {
        const __m128 v =
            _mm_mul_ps(m.b[h][r].v, _mm_loadu_ps(reciprocals + r * BLOCK_SIZE + 4 * h));
        result[h] = _mm_sub_epi32(_mm_cvttps_epi32(_mm_add_ps(v, offset)), bias);
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + r * BLOCK_SIZE),
                       _mm_packs_epi32(result[0], result[1]));
    }
  }
}

}  // namespace

void init_fdct_kernels_sse41(fdct_kernels* table) {
  table->llm_int = int_sse41<llm>;
  table->aan_int = int_sse41<aan>;
  table->aan_float = aan_float_sse41;
  table->quantize_int = quantize_int_sse41;
  table->llm_int_blocks = int_blocks_sse41<llm>;
  table->aan_int_blocks = int_blocks_sse41<aan>;
  table->aan_float_blocks = aan_float_blocks_sse41;
}

}  // namespace tessera
