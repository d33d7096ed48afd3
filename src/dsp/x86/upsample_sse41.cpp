// SSE2/SSSE3/SSE4.1 twins of the upsampling kernels: triangle filters in
// 16-bit lanes, 16 input samples per step, replication by unpacking, and the
// merged rows with the chroma terms computed arithmetically. Identical bytes
// to dsp/upsample.cpp. (The one-row triangle filter stays portable at this
// level: the compiler's own SSE2 loop for it beats this file's, per
// codec_bench kernels.)
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/upsample.h"
#include "dsp/x86/triangle_edges.h"
#include "dsp/x86/upsample_x86.h"
#include "dsp/x86/ycc_pixel.h"
#include "dsp/x86/ycc_to_rgb_sse41.h"

namespace tessera {
namespace {

// Even outputs in the low bytes, odd outputs in the high bytes of each
// 16-bit lane: the lanes in memory order are the interleaved output row.
inline __m128i interleave_even_odd(__m128i even, __m128i odd) {
  return _mm_or_si128(even, _mm_slli_epi16(odd, 8));
}

// ---- Triangle filters ----

// The vector body of both filters, eight columns per step, over the
// shared edge code (see dsp/x86/triangle_edges.h).
template <bool kTwoRows>
struct triangle : triangle_edges<kTwoRows> {
  using edges = triangle_edges<kTwoRows>;
  using edges::kEvenBias;
  using edges::kOddBias;
  using edges::kShift;
  using edges::scalar;

  // Column values of the eight columns from k on, in 16-bit lanes (at most 1020).
  static __m128i columns(const uint8_t* near, const uint8_t* far, uint32_t k) {
    const __m128i n =
        _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(near + k)));
    if (!kTwoRows) return n;
    const __m128i f = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(far + k)));
    return _mm_add_epi16(_mm_add_epi16(n, _mm_add_epi16(n, n)), f);
  }

  // Columns 0..7 by the edge rule, then eight columns per step from a
  // sliding window of three vectors (previous, current, next), whose
  // neighbours come from byte shifts across the window; the columns that
  // lack a next vector are finished one by one.
  static void row(const uint8_t* near, const uint8_t* far, uint8_t* out, uint32_t w) {
    uint32_t k = 0;
    if (w >= 16) {
      for (; k < 8; ++k) scalar(near, far, out, w, k);
      const __m128i even_bias = _mm_set1_epi16(kEvenBias), odd_bias = _mm_set1_epi16(kOddBias);
      __m128i prev = columns(near, far, 0), cur = columns(near, far, 8);
      for (; k + 16 <= w; k += 8) {
        const __m128i next = columns(near, far, k + 8);
        const __m128i left = _mm_alignr_epi8(cur, prev, 14);
        const __m128i right = _mm_alignr_epi8(next, cur, 2);
        const __m128i centre = _mm_add_epi16(cur, _mm_add_epi16(cur, cur));
        const __m128i even =
            _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(centre, left), even_bias), kShift);
        const __m128i odd =
            _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(centre, right), odd_bias), kShift);
        store16(out + 2 * static_cast<size_t>(k), interleave_even_odd(even, odd));
        prev = cur;
        cur = next;
      }
    }
    for (; k < w; ++k) scalar(near, far, out, w, k);
  }
};

void fancy_h2v2(const uint8_t* near, const uint8_t* far, uint8_t* out, uint32_t w) {
  triangle<true>::row(near, far, out, w);
}

void replicate_h2(const uint8_t* in, uint8_t* out, uint32_t out_width) {
  const uint32_t n = (out_width + 1) / 2;
  uint32_t k = 0;
  for (; k + 16 <= n; k += 16) {
    const __m128i v = load16(in + k);
    store16(out + 2 * static_cast<size_t>(k), _mm_unpacklo_epi8(v, v));
    store16(out + 2 * static_cast<size_t>(k) + 16, _mm_unpackhi_epi8(v, v));
  }
  for (; k < n; ++k) out[2 * k] = out[2 * k + 1] = in[k];
}

// ---- Merged rows ----

// Each chroma term twice (pixels 0..7 and 8..15 of the step).
struct pixel_terms {
  chroma_terms lo, hi;
};
inline pixel_terms doubled(const chroma_terms& t) {
  return {{_mm_unpacklo_epi16(t.red, t.red), _mm_unpacklo_epi16(t.green, t.green),
           _mm_unpacklo_epi16(t.blue, t.blue)},
          {_mm_unpackhi_epi16(t.red, t.red), _mm_unpackhi_epi16(t.green, t.green),
           _mm_unpackhi_epi16(t.blue, t.blue)}};
}

inline void luma_plus_terms(const uint8_t* y, const pixel_terms& t, uint8_t* out) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i yv = load16(y);
  const __m128i y_lo = _mm_unpacklo_epi8(yv, zero), y_hi = _mm_unpackhi_epi8(yv, zero);
  store_bgrx(out, _mm_packus_epi16(_mm_add_epi16(y_lo, t.lo.blue), _mm_add_epi16(y_hi, t.hi.blue)),
             _mm_packus_epi16(_mm_add_epi16(y_lo, t.lo.green), _mm_add_epi16(y_hi, t.hi.green)),
             _mm_packus_epi16(_mm_add_epi16(y_lo, t.lo.red), _mm_add_epi16(y_hi, t.hi.red)));
}

inline pixel_terms terms_at(const uint8_t* cb, const uint8_t* cr) {
  const __m128i cbv = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb)));
  const __m128i crv = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr)));
  return doubled(terms_of(cbv, crv));
}

void merged_h2v1(const ycc_tables* t, const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                 uint8_t* out, uint32_t width) {
  uint32_t col = 0;
  for (; col + 16 <= width; col += 16)
    luma_plus_terms(y + col, terms_at(cb + col / 2, cr + col / 2),
                    out + 4 * static_cast<size_t>(col));
  merged_tail(t, y, cb, cr, out, col, width);
}

void merged_h2v2(const ycc_tables* t, const uint8_t* y0, const uint8_t* y1, const uint8_t* cb,
                 const uint8_t* cr, uint8_t* out0, uint8_t* out1, uint32_t width) {
  uint32_t col = 0;
  for (; col + 16 <= width; col += 16) {
    const pixel_terms terms = terms_at(cb + col / 2, cr + col / 2);
    luma_plus_terms(y0 + col, terms, out0 + 4 * static_cast<size_t>(col));
    luma_plus_terms(y1 + col, terms, out1 + 4 * static_cast<size_t>(col));
  }
  merged_tail(t, y0, cb, cr, out0, col, width);
  merged_tail(t, y1, cb, cr, out1, col, width);
}

}  // namespace

void init_upsample_kernels_sse41(upsample_kernels* table) {
  table->fancy_h2v2 = fancy_h2v2;
  table->replicate_h2 = replicate_h2;
  table->merged_h2v1 = merged_h2v1;
  table->merged_h2v2 = merged_h2v2;
}

}  // namespace tessera
