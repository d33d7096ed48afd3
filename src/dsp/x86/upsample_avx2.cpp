// AVX2 twins of the upsampling kernels: 32 input samples per step for the
// triangle filters and replication, 32 pixels per step for the merged rows.
// Identical bytes to dsp/upsample.cpp.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/upsample.h"
#include "dsp/x86/triangle_edges.h"
#include "dsp/x86/upsample_x86.h"
#include "dsp/x86/ycc_pixel.h"
#include "dsp/x86/ycc_to_rgb_avx2.h"

namespace tessera {
namespace {

// ---- Triangle filters ----

// The vector body of both filters, sixteen columns per step, over the
// shared edge code (see dsp/x86/triangle_edges.h).
template <bool kTwoRows>
struct triangle : triangle_edges<kTwoRows> {
  using edges = triangle_edges<kTwoRows>;
  using edges::kEvenBias;
  using edges::kOddBias;
  using edges::kShift;
  using edges::scalar;

  // Column values of the sixteen columns from k on, 16-bit lanes in order.
  static __m256i columns(const uint8_t* near, const uint8_t* far, uint32_t k) {
    const __m256i n =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(near + k)));
    if (!kTwoRows) return n;
    const __m256i f =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(far + k)));
    return _mm256_add_epi16(_mm256_add_epi16(n, _mm256_add_epi16(n, n)), f);
  }

  // Columns 0..15 by the edge rule, then sixteen per step from a sliding
  // window of three vectors; the byte shifts work inside 128-bit halves, so
  // each neighbour vector is shifted against the half-exchanged window.
  static void row(const uint8_t* near, const uint8_t* far, uint8_t* out, uint32_t w) {
    uint32_t k = 0;
    if (w >= 32) {
      for (; k < 16; ++k) scalar(near, far, out, w, k);
      const __m256i even_bias = _mm256_set1_epi16(kEvenBias);
      const __m256i odd_bias = _mm256_set1_epi16(kOddBias);
      __m256i prev = columns(near, far, 0), cur = columns(near, far, 16);
      for (; k + 32 <= w; k += 16) {
        const __m256i next = columns(near, far, k + 16);
        const __m256i left =
            _mm256_alignr_epi8(cur, _mm256_permute2x128_si256(prev, cur, 0x21), 14);
        const __m256i right =
            _mm256_alignr_epi8(_mm256_permute2x128_si256(cur, next, 0x21), cur, 2);
        const __m256i centre = _mm256_add_epi16(cur, _mm256_add_epi16(cur, cur));
        const __m256i even =
            _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(centre, left), even_bias), kShift);
        const __m256i odd =
            _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(centre, right), odd_bias), kShift);
        store32(out + 2 * static_cast<size_t>(k), _mm256_or_si256(even, _mm256_slli_epi16(odd, 8)));
        prev = cur;
        cur = next;
      }
    }
    for (; k < w; ++k) scalar(near, far, out, w, k);
  }
};

void fancy_h2v1(const uint8_t* in, uint8_t* out, uint32_t w) {
  triangle<false>::row(in, in, out, w);
}

void fancy_h2v2(const uint8_t* near, const uint8_t* far, uint8_t* out, uint32_t w) {
  triangle<true>::row(near, far, out, w);
}

void replicate_h2(const uint8_t* in, uint8_t* out, uint32_t out_width) {
  const uint32_t n = (out_width + 1) / 2;
  uint32_t k = 0;
  for (; k + 32 <= n; k += 32) {
    const __m256i v = load32(in + k);
    const __m256i lo = _mm256_unpacklo_epi8(v, v), hi = _mm256_unpackhi_epi8(v, v);
    store32(out + 2 * static_cast<size_t>(k), _mm256_permute2x128_si256(lo, hi, 0x20));
    store32(out + 2 * static_cast<size_t>(k) + 32, _mm256_permute2x128_si256(lo, hi, 0x31));
  }
  for (; k < n; ++k) out[2 * k] = out[2 * k + 1] = in[k];
}

// ---- Merged rows ----

// Each chroma term twice, laid out like luma unpacked with zero: lo holds
// pixels 0..7 and 16..23, hi 8..15 and 24..31.
struct pixel_terms {
  chroma_terms lo, hi;
};

inline pixel_terms terms_at(const uint8_t* cb, const uint8_t* cr) {
  const __m256i cbv = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cb)));
  const __m256i crv = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cr)));
  const chroma_terms t = terms_of(cbv, crv);
  return {{_mm256_unpacklo_epi16(t.red, t.red), _mm256_unpacklo_epi16(t.green, t.green),
           _mm256_unpacklo_epi16(t.blue, t.blue)},
          {_mm256_unpackhi_epi16(t.red, t.red), _mm256_unpackhi_epi16(t.green, t.green),
           _mm256_unpackhi_epi16(t.blue, t.blue)}};
}

inline void luma_plus_terms(const uint8_t* y, const pixel_terms& t, uint8_t* out) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i yv = load32(y);
  const __m256i y_lo = _mm256_unpacklo_epi8(yv, zero), y_hi = _mm256_unpackhi_epi8(yv, zero);
  store_bgrx(
      out,
      _mm256_packus_epi16(_mm256_add_epi16(y_lo, t.lo.blue), _mm256_add_epi16(y_hi, t.hi.blue)),
      _mm256_packus_epi16(_mm256_add_epi16(y_lo, t.lo.green), _mm256_add_epi16(y_hi, t.hi.green)),
      _mm256_packus_epi16(_mm256_add_epi16(y_lo, t.lo.red), _mm256_add_epi16(y_hi, t.hi.red)));
}

void merged_h2v1(const ycc_tables* t, const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                 uint8_t* out, uint32_t width) {
  uint32_t col = 0;
  for (; col + 32 <= width; col += 32)
    luma_plus_terms(y + col, terms_at(cb + col / 2, cr + col / 2),
                    out + 4 * static_cast<size_t>(col));
  merged_tail(t, y, cb, cr, out, col, width);
}

void merged_h2v2(const ycc_tables* t, const uint8_t* y0, const uint8_t* y1, const uint8_t* cb,
                 const uint8_t* cr, uint8_t* out0, uint8_t* out1, uint32_t width) {
  uint32_t col = 0;
  for (; col + 32 <= width; col += 32) {
    const pixel_terms terms = terms_at(cb + col / 2, cr + col / 2);
    luma_plus_terms(y0 + col, terms, out0 + 4 * static_cast<size_t>(col));
    luma_plus_terms(y1 + col, terms, out1 + 4 * static_cast<size_t>(col));
  }
  merged_tail(t, y0, cb, cr, out0, col, width);
  merged_tail(t, y1, cb, cr, out1, col, width);
}

}  // namespace

void init_upsample_kernels_avx2(upsample_kernels* table) {
  table->fancy_h2v1 = fancy_h2v1;
  table->fancy_h2v2 = fancy_h2v2;
  table->replicate_h2 = replicate_h2;
  table->merged_h2v1 = merged_h2v1;
  table->merged_h2v2 = merged_h2v2;
}

}  // namespace tessera
