// AVX2 twins of the 16-bit row kernels: sixteen samples at a time with the
// portable arithmetic (the filter sums stay below 2^16, so they are formed
// in 16-bit lanes; the color terms in 32-bit lanes), the row ends and the
// tails left to the portable code's expressions.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/wide_rows_steps.h"
#include "dsp/x86/wide_rows_x86.h"

namespace tessera {
namespace {

inline __m256i load(const uint16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline void store(uint16_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// even[i], odd[i] to out[2i], out[2i + 1] for sixteen i.
inline void store_pairs(uint16_t* out, __m256i even, __m256i odd) {
  const __m256i lo = _mm256_unpacklo_epi16(even, odd), hi = _mm256_unpackhi_epi16(even, odd);
  store(out, _mm256_permute2x128_si256(lo, hi, 0x20));
  store(out + 16, _mm256_permute2x128_si256(lo, hi, 0x31));
}

void fancy_h2v1(const uint16_t* __restrict in, uint16_t* __restrict out, uint32_t w) {
  if (w == 1) return fancy_h2v1_single(in, out);
  fancy_h2v1_ends(in, out, w);
  size_t k = 1;
  const __m256i one = _mm256_set1_epi16(1), two = _mm256_set1_epi16(2);
  for (; k + 17 <= w; k += 16) {
    const __m256i c = load(in + k), l = load(in + k - 1), r = load(in + k + 1);
    const __m256i near = _mm256_add_epi16(_mm256_add_epi16(c, c), c);
    const __m256i even = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(near, l), one), 2);
    const __m256i odd = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(near, r), two), 2);
    store_pairs(out + 2 * k, even, odd);
  }
  fancy_h2v1_span(in, out, k, w - 1);
}

// 3 near + far: at most 4 x 4095, within a 16-bit lane.
inline __m256i column_sums(const uint16_t* near, const uint16_t* far) {
  const __m256i n = load(near);
  return _mm256_add_epi16(_mm256_add_epi16(_mm256_add_epi16(n, n), n), load(far));
}

void fancy_h2v2(const uint16_t* __restrict near, const uint16_t* __restrict far,
                uint16_t* __restrict out, uint32_t w) {
  if (w == 1) return fancy_h2v2_single(near, far, out);
  fancy_h2v2_ends(near, far, out, w);
  size_t k = 1;
  // 4 x (4 x 4095) + 8 stays below 2^16: the sums wrap nowhere.
  const __m256i eight = _mm256_set1_epi16(8), seven = _mm256_set1_epi16(7);
  for (; k + 17 <= w; k += 16) {
    const __m256i c = column_sums(near + k, far + k);
    const __m256i l = column_sums(near + k - 1, far + k - 1);
    const __m256i r = column_sums(near + k + 1, far + k + 1);
    const __m256i centre = _mm256_add_epi16(_mm256_add_epi16(c, c), c);
    const __m256i even = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(centre, l), eight), 4);
    const __m256i odd = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(centre, r), seven), 4);
    store_pairs(out + 2 * k, even, odd);
  }
  fancy_h2v2_span(near, far, out, k, w - 1);
}

// Byte shuffle, the same in both lanes, that puts word `w_i` of its lane at
// word i (-1: zero).
constexpr __m256i word_shuffle(int w0, int w1, int w2, int w3, int w4, int w5, int w6, int w7) {
  const int w[8] = {w0, w1, w2, w3, w4, w5, w6, w7};
  uint64_t half[2] = {0, 0};
  for (int i = 0; i < 8; ++i) {
    const uint64_t low = w[i] < 0 ? 0x80 : static_cast<uint64_t>(2 * w[i]);
    const uint64_t high = w[i] < 0 ? 0x80 : static_cast<uint64_t>(2 * w[i] + 1);
    half[i / 4] |= (low | high << 8) << (16 * (i % 4));
  }
  const auto lo = static_cast<long long>(half[0]), hi = static_cast<long long>(half[1]);
  return __m256i{lo, hi, lo, hi};
}

// Sixteen R, G, B samples (pixels 0..7 in the low lanes, 8..15 in the high
// ones) to 48 interleaved ones: each lane interleaves its eight pixels, the
// three results' halves are then put in order.
inline void store_rgb16(uint16_t* out, __m256i r, __m256i g, __m256i b) {
  constexpr int n = -1;
  auto pick = [](__m256i v, __m256i shuffle) { return _mm256_shuffle_epi8(v, shuffle); };
  const __m256i o0 = _mm256_or_si256(_mm256_or_si256(pick(r, word_shuffle(0, n, n, 1, n, n, 2, n)),
                                                     pick(g, word_shuffle(n, 0, n, n, 1, n, n, 2))),
                                     pick(b, word_shuffle(n, n, 0, n, n, 1, n, n)));
  const __m256i o1 = _mm256_or_si256(_mm256_or_si256(pick(r, word_shuffle(n, 3, n, n, 4, n, n, 5)),
                                                     pick(g, word_shuffle(n, n, 3, n, n, 4, n, n))),
                                     pick(b, word_shuffle(2, n, n, 3, n, n, 4, n)));
  const __m256i o2 = _mm256_or_si256(_mm256_or_si256(pick(r, word_shuffle(n, n, 6, n, n, 7, n, n)),
                                                     pick(g, word_shuffle(5, n, n, 6, n, n, 7, n))),
                                     pick(b, word_shuffle(n, 5, n, n, 6, n, n, 7)));
  // o0 = samples 0..7 | 24..31, o1 = 8..15 | 32..39, o2 = 16..23 | 40..47.
  store(out, _mm256_permute2x128_si256(o0, o1, 0x20));
  store(out + 16, _mm256_permute2x128_si256(o2, o0, 0x30));
  store(out + 32, _mm256_permute2x128_si256(o1, o2, 0x31));
}

// (p + 32768) >> 16 of the products p = x k (k a 16-bit factor): the high
// half, plus the low half's top bit for the rounding.
inline __m256i rounded_high(__m256i x, int16_t k) {
  const __m256i factor = _mm256_set1_epi16(k);
  return _mm256_add_epi16(_mm256_mulhi_epi16(x, factor),
                          _mm256_srli_epi16(_mm256_mullo_epi16(x, factor), 15));
}

// Samples below 2^12, a maximum of at most 4095 (the 16-bit pipeline
// carries 12-bit samples; a wider maximum takes the portable terms): the
// portable terms in 16-bit lanes, each factor split into a multiple of
// 2^16 (whose product the descaling takes exactly) and a 16-bit rest:
// 91881 x = 2^16 x + 26345 x, 116130 z = 2^17 z - 14942 z, -46802 x =
// -2^16 x + 18734 x (green's two products summed exactly in a
// multiply-add). Every sum stays within 16 bits.
void ycc_to_rgb(const uint16_t* const* planes, uint16_t* out, uint32_t width, int32_t max) {
  if (max > 4095) return ycc_rgb_span(planes, out, 0, width, max);
  const uint16_t *y = planes[0], *cb = planes[1], *cr = planes[2];
  const __m256i centre = _mm256_set1_epi16(static_cast<int16_t>((max + 1) / 2));
  const __m256i top = _mm256_set1_epi16(static_cast<int16_t>(max));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i green_factors =
      _mm256_set1_epi32(static_cast<int32_t>(uint32_t{18734} << 16 | uint16_t{42982}));  // -22554
  const __m256i round = _mm256_set1_epi32(32768);
  auto clamp = [&](__m256i v) { return _mm256_min_epi16(_mm256_max_epi16(v, zero), top); };
  uint32_t i = 0;
  for (; i + 16 <= width; i += 16) {
    const __m256i luma = load(y + i);
    const __m256i x = _mm256_sub_epi16(load(cr + i), centre);
    const __m256i z = _mm256_sub_epi16(load(cb + i), centre);
    const __m256i r = _mm256_add_epi16(_mm256_add_epi16(luma, x), rounded_high(x, 26345));
    const __m256i b =
        _mm256_add_epi16(_mm256_add_epi16(luma, _mm256_add_epi16(z, z)), rounded_high(z, -14942));
    // Pairs (z, x) in each 128-bit lane's halves; packs puts them back.
    auto green_half = [&](__m256i pairs) {
      return _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(pairs, green_factors), round),
                               16);
    };
    const __m256i green = _mm256_packs_epi32(green_half(_mm256_unpacklo_epi16(z, x)),
                                             green_half(_mm256_unpackhi_epi16(z, x)));
    const __m256i g = _mm256_add_epi16(_mm256_sub_epi16(luma, x), green);
    store_rgb16(out + 3 * size_t{i}, clamp(r), clamp(g), clamp(b));
  }
  ycc_rgb_span(planes, out, i, width, max);
}

}  // namespace

void init_wide_row_kernels_avx2(wide_row_kernels* table) {
  table->fancy_h2v1 = fancy_h2v1;
  table->fancy_h2v2 = fancy_h2v2;
  table->ycc_to_rgb = ycc_to_rgb;
}

}  // namespace tessera
