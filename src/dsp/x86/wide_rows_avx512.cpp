// AVX-512 twins of the 16-bit row kernels: the AVX2 arithmetic in 512-bit
// lanes, thirty-two samples at a time, with word permutes for the pixel
// interleave; the row ends and the tails left to the portable code's
// expressions.
#include <cstddef>
#include <cstdint>

#include "dsp/wide_rows_steps.h"
#include "dsp/x86/avx512_intrinsics.h"
#include "dsp/x86/wide_rows_x86.h"

namespace tessera {
namespace {

inline __m512i load(const uint16_t* p) { return _mm512_loadu_si512(p); }
inline void store(uint16_t* p, __m512i v) { _mm512_storeu_si512(p, v); }

// Word indices of a two-source word permute, built at compile time.
struct word_indices {
  int16_t v[32];
};
inline __m512i indices(const word_indices& w) { return _mm512_loadu_si512(w.v); }

// even[i], odd[i] to out[2i], out[2i + 1] for thirty-two i.
constexpr word_indices kPairsLow = [] {
  word_indices w{};
  for (int i = 0; i < 32; ++i) w.v[i] = static_cast<int16_t>(i / 2 + (i % 2) * 32);
  return w;
}();
constexpr word_indices kPairsHigh = [] {
  word_indices w{};
  for (int i = 0; i < 32; ++i) w.v[i] = static_cast<int16_t>(16 + i / 2 + (i % 2) * 32);
  return w;
}();
inline void store_pairs(uint16_t* out, __m512i even, __m512i odd) {
  store(out, _mm512_permutex2var_epi16(even, indices(kPairsLow), odd));
  store(out + 32, _mm512_permutex2var_epi16(even, indices(kPairsHigh), odd));
}

void fancy_h2v1(const uint16_t* __restrict in, uint16_t* __restrict out, uint32_t w) {
  if (w == 1) return fancy_h2v1_single(in, out);
  fancy_h2v1_ends(in, out, w);
  size_t k = 1;
  const __m512i one = _mm512_set1_epi16(1), two = _mm512_set1_epi16(2);
  for (; k + 33 <= w; k += 32) {
    const __m512i c = load(in + k), l = load(in + k - 1), r = load(in + k + 1);
    const __m512i near = _mm512_add_epi16(_mm512_add_epi16(c, c), c);
    const __m512i even = _mm512_srli_epi16(_mm512_add_epi16(_mm512_add_epi16(near, l), one), 2);
    const __m512i odd = _mm512_srli_epi16(_mm512_add_epi16(_mm512_add_epi16(near, r), two), 2);
    store_pairs(out + 2 * k, even, odd);
  }
  fancy_h2v1_span(in, out, k, w - 1);
}

// 3 near + far: at most 4 x 4095, within a 16-bit lane.
inline __m512i column_sums(const uint16_t* near, const uint16_t* far) {
  const __m512i n = load(near);
  return _mm512_add_epi16(_mm512_add_epi16(_mm512_add_epi16(n, n), n), load(far));
}

void fancy_h2v2(const uint16_t* __restrict near, const uint16_t* __restrict far,
                uint16_t* __restrict out, uint32_t w) {
  if (w == 1) return fancy_h2v2_single(near, far, out);
  fancy_h2v2_ends(near, far, out, w);
  size_t k = 1;
  // 4 x (4 x 4095) + 8 stays below 2^16: the sums wrap nowhere.
  const __m512i eight = _mm512_set1_epi16(8), seven = _mm512_set1_epi16(7);
  for (; k + 33 <= w; k += 32) {
    const __m512i c = column_sums(near + k, far + k);
    const __m512i l = column_sums(near + k - 1, far + k - 1);
    const __m512i r = column_sums(near + k + 1, far + k + 1);
    const __m512i centre = _mm512_add_epi16(_mm512_add_epi16(c, c), c);
    const __m512i even = _mm512_srli_epi16(_mm512_add_epi16(_mm512_add_epi16(centre, l), eight), 4);
    const __m512i odd = _mm512_srli_epi16(_mm512_add_epi16(_mm512_add_epi16(centre, r), seven), 4);
    store_pairs(out + 2 * k, even, odd);
  }
  fancy_h2v2_span(near, far, out, k, w - 1);
}

// The three permutes of each of the three output vectors of 32 pixels:
// word i of vector n is sample 32 n + i of the interleaved row, channel
// (32 n + i) % 3 of pixel (32 n + i) / 3. The first permute takes R and G
// (G's words numbered from 32), the masked second one puts B in.
constexpr word_indices rgb_indices(int n, bool blue) {
  word_indices w{};
  for (int i = 0; i < 32; ++i) {
    const int sample = 32 * n + i, pixel = sample / 3, channel = sample % 3;
    if (blue)
      w.v[i] = static_cast<int16_t>(channel == 2 ? pixel : 0);
    else
      w.v[i] = static_cast<int16_t>(channel == 1 ? 32 + pixel : pixel);
  }
  return w;
}
constexpr __mmask32 blue_mask(int n) {
  __mmask32 m = 0;
  for (int i = 0; i < 32; ++i)
    if ((32 * n + i) % 3 == 2) m |= __mmask32{1} << i;
  return m;
}
constexpr word_indices kRg[3] = {rgb_indices(0, false), rgb_indices(1, false),
                                 rgb_indices(2, false)};
constexpr word_indices kB[3] = {rgb_indices(0, true), rgb_indices(1, true), rgb_indices(2, true)};

// Thirty-two R, G, B samples to 96 interleaved ones.
inline void store_rgb16(uint16_t* out, __m512i r, __m512i g, __m512i b) {
  for (int n = 0; n < 3; ++n) {
    const __m512i rg = _mm512_permutex2var_epi16(r, indices(kRg[n]), g);
    store(out + 32 * n, _mm512_mask_permutexvar_epi16(rg, blue_mask(n), indices(kB[n]), b));
  }
}

// (p + 32768) >> 16 of the products p = x k (k a 16-bit factor): the high
// half, plus the low half's top bit for the rounding.
inline __m512i rounded_high(__m512i x, int16_t k) {
  const __m512i factor = _mm512_set1_epi16(k);
  return _mm512_add_epi16(_mm512_mulhi_epi16(x, factor),
                          _mm512_srli_epi16(_mm512_mullo_epi16(x, factor), 15));
}

// Samples below 2^12, a maximum of at most 4095: the portable terms in
// 16-bit lanes, each factor split into a multiple of 2^16 (whose product
// the descaling takes exactly) and a 16-bit rest: 91881 x = 2^16 x +
// 26345 x, 116130 z = 2^17 z - 14942 z, -46802 x = -2^16 x + 18734 x
// (green's two products summed exactly in a multiply-add). Every sum stays
// within 16 bits.
void ycc_to_rgb_12(const uint16_t* const* planes, uint16_t* out, uint32_t width, int32_t max) {
  const uint16_t *y = planes[0], *cb = planes[1], *cr = planes[2];
  const __m512i centre = _mm512_set1_epi16(static_cast<int16_t>((max + 1) / 2));
  const __m512i top = _mm512_set1_epi16(static_cast<int16_t>(max));
  const __m512i zero = _mm512_setzero_si512();
  const __m512i green_factors =
      _mm512_set1_epi32(static_cast<int32_t>(uint32_t{18734} << 16 | uint16_t{42982}));  // -22554
  const __m512i round = _mm512_set1_epi32(32768);
  auto clamp = [&](__m512i v) { return _mm512_min_epi16(_mm512_max_epi16(v, zero), top); };
  uint32_t i = 0;
  for (; i + 32 <= width; i += 32) {
    const __m512i luma = load(y + i);
    const __m512i x = _mm512_sub_epi16(load(cr + i), centre);
    const __m512i z = _mm512_sub_epi16(load(cb + i), centre);
    const __m512i r = _mm512_add_epi16(_mm512_add_epi16(luma, x), rounded_high(x, 26345));
    const __m512i b =
        _mm512_add_epi16(_mm512_add_epi16(luma, _mm512_add_epi16(z, z)), rounded_high(z, -14942));
    // Pairs (z, x) in each 128-bit lane's halves; packs puts them back.
    auto green_half = [&](__m512i pairs) {
      return _mm512_srai_epi32(_mm512_add_epi32(_mm512_madd_epi16(pairs, green_factors), round),
                               16);
    };
    const __m512i green = _mm512_packs_epi32(green_half(_mm512_unpacklo_epi16(z, x)),
                                             green_half(_mm512_unpackhi_epi16(z, x)));
    const __m512i g = _mm512_add_epi16(_mm512_sub_epi16(luma, x), green);
    store_rgb16(out + 3 * size_t{i}, clamp(r), clamp(g), clamp(b));
  }
  ycc_rgb_span(planes, out, i, width, max);
}

// The 16-bit pipeline carries 12-bit samples; a wider maximum (no image
// has one) takes the portable terms.
void ycc_to_rgb(const uint16_t* const* planes, uint16_t* out, uint32_t width, int32_t max) {
  if (max <= 4095) return ycc_to_rgb_12(planes, out, width, max);
  ycc_rgb_span(planes, out, 0, width, max);
}

}  // namespace

void init_wide_row_kernels_avx512(wide_row_kernels* table) {
  table->fancy_h2v1 = fancy_h2v1;
  table->fancy_h2v2 = fancy_h2v2;
  table->ycc_to_rgb = ycc_to_rgb;
}

}  // namespace tessera
