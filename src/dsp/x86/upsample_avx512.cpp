// AVX-512 twins of the upsampling kernels: 32 input columns per step for the
// triangle filters (the neighbour columns by one cross-lane permute each),
// 64 samples per step for replication, 64 pixels per step for the merged
// rows (the last step masked). Identical bytes to dsp/upsample.cpp.
#include <cstddef>
#include <cstdint>

#include "dsp/upsample.h"
#include "dsp/x86/avx512_intrinsics.h"
#include "dsp/x86/triangle_edges.h"
#include "dsp/x86/upsample_x86.h"
#include "dsp/x86/ycc_to_rgb_avx512.h"

namespace tessera {
namespace {

// ---- Triangle filters ----

template <bool kTwoRows>
struct triangle : triangle_edges<kTwoRows> {
  using edges = triangle_edges<kTwoRows>;
  using edges::kEvenBias;
  using edges::kOddBias;
  using edges::kShift;
  using edges::scalar;

  // Column values of the 32 columns from k on, 16-bit lanes in order.
  static __m512i columns(const uint8_t* near, const uint8_t* far, uint32_t k) {
    const __m512i n =
        _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(near + k)));
    if (!kTwoRows) return n;
    const __m512i f =
        _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(far + k)));
    return _mm512_add_epi16(_mm512_add_epi16(n, _mm512_add_epi16(n, n)), f);
  }

  // Columns 0..31 by the edge rule, then 32 per step from a sliding window
  // of three vectors: left neighbours are lane i - 1 of (prev, cur), right
  // neighbours lane i + 1 of (cur, next).
  static void row(const uint8_t* near, const uint8_t* far, uint8_t* out, uint32_t w) {
    uint32_t k = 0;
    if (w >= 64) {
      for (; k < 32; ++k) scalar(near, far, out, w, k);
      alignas(64) int16_t left_index[32], right_index[32];
      for (int16_t i = 0; i < 32; ++i) {
        left_index[i] = static_cast<int16_t>(31 + i);
        right_index[i] = static_cast<int16_t>(i + 1);
      }
      const __m512i to_left = _mm512_load_si512(left_index);
      const __m512i to_right = _mm512_load_si512(right_index);
      const __m512i even_bias = _mm512_set1_epi16(kEvenBias);
      const __m512i odd_bias = _mm512_set1_epi16(kOddBias);
      __m512i prev = columns(near, far, 0), cur = columns(near, far, 32);
      for (; k + 64 <= w; k += 32) {
        const __m512i next = columns(near, far, k + 32);
        const __m512i left = _mm512_permutex2var_epi16(prev, to_left, cur);
        const __m512i right = _mm512_permutex2var_epi16(cur, to_right, next);
        const __m512i centre = _mm512_add_epi16(cur, _mm512_add_epi16(cur, cur));
        const __m512i even =
            _mm512_srli_epi16(_mm512_add_epi16(_mm512_add_epi16(centre, left), even_bias), kShift);
        const __m512i odd =
            _mm512_srli_epi16(_mm512_add_epi16(_mm512_add_epi16(centre, right), odd_bias), kShift);
        _mm512_storeu_si512(out + 2 * static_cast<size_t>(k),
                            _mm512_or_si512(even, _mm512_slli_epi16(odd, 8)));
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

// ---- Fused fancy upsampling and color conversion ----

// Sixteen-bit sums clamped to 0..255 as bytes: even pixels in the low, odd
// pixels in the high byte of each lane, so the bytes come in pixel order.
inline __m512i pixel_bytes(__m512i even, __m512i odd) {
  const __m512i zero = _mm512_setzero_si512(), max = _mm512_set1_epi16(255);
  const __m512i e = _mm512_min_epi16(_mm512_max_epi16(even, zero), max);
  const __m512i o = _mm512_min_epi16(_mm512_max_epi16(odd, zero), max);
  return _mm512_or_si512(e, _mm512_slli_epi16(o, 8));
}

// The filter's column values of the n <= 32 chroma columns from k on, in
// 16-bit lanes (zero beyond n).
template <bool kTwoRows>
inline __m512i chroma_columns(const uint8_t* const* rows, uint32_t k, uint32_t n) {
  const __m512i near = load32_words(rows[0] + k, n);
  if (!kTwoRows) return near;
  return _mm512_add_epi16(_mm512_add_epi16(near, _mm512_add_epi16(near, near)),
                          load32_words(rows[1] + k, n));
}

// 32 chroma columns (64 pixels) per step: each chroma plane's filter gives
// the upsampled even and odd pixels in 16-bit lanes, whose color terms go
// straight to the luma of the same pixels, so the upsampled chroma is never
// packed, stored or read back. The edge rule is in the vectors: the first
// step's left neighbours come from column 0 repeated, and the last column's
// right neighbour is the column itself; the last step is masked.
template <bool kTwoRows>
void fancy_bgrx(const ycc_tables*, const uint8_t* y, const uint8_t* const* chroma, uint8_t* out,
                uint32_t width, uint32_t chroma_width) {
  using filter = triangle<kTwoRows>;
  alignas(64) int16_t left_index[32], right_index[32];
  for (int16_t i = 0; i < 32; ++i) {
    left_index[i] = static_cast<int16_t>(31 + i);
    right_index[i] = static_cast<int16_t>(i + 1);
  }
  const __m512i to_left = _mm512_load_si512(left_index);
  const __m512i to_right = _mm512_load_si512(right_index);
  const __m512i even_bias = _mm512_set1_epi16(filter::kEvenBias);
  const __m512i odd_bias = _mm512_set1_epi16(filter::kOddBias);
  const __m512i low_bytes = _mm512_set1_epi16(0xFF);
  const auto columns_at = [&](int plane, uint32_t k) {
    const uint32_t left = k < chroma_width ? chroma_width - k : 0;
    return chroma_columns<kTwoRows>(chroma + 2 * plane, k, left < 32 ? left : 32);
  };
  __m512i prev[2], cur[2];
  for (int p = 0; p < 2; ++p) {
    cur[p] = columns_at(p, 0);
    prev[p] = _mm512_permutexvar_epi16(_mm512_setzero_si512(), cur[p]);  // column 0 repeated
  }
  for (uint32_t k = 0; 2 * k < width; k += 32) {
    // The last column's lane, when it falls in this step.
    const __mmask32 last = chroma_width - k <= 32 ? __mmask32{1} << (chroma_width - k - 1) : 0;
    __m512i even[2], odd[2];
    for (int p = 0; p < 2; ++p) {
      const __m512i next = columns_at(p, k + 32);
      const __m512i left = _mm512_permutex2var_epi16(prev[p], to_left, cur[p]);
      const __m512i right =
          _mm512_mask_mov_epi16(_mm512_permutex2var_epi16(cur[p], to_right, next), last, cur[p]);
      const __m512i centre = _mm512_add_epi16(cur[p], _mm512_add_epi16(cur[p], cur[p]));
      even[p] = _mm512_srli_epi16(_mm512_add_epi16(_mm512_add_epi16(centre, left), even_bias),
                                  filter::kShift);
      odd[p] = _mm512_srli_epi16(_mm512_add_epi16(_mm512_add_epi16(centre, right), odd_bias),
                                 filter::kShift);
      prev[p] = cur[p];
      cur[p] = next;
    }
    const uint32_t n = width - 2 * k < 64 ? width - 2 * k : 64;
    const chroma_terms te = terms_of(even[0], even[1]), to = terms_of(odd[0], odd[1]);
    const __m512i luma = load64(y + 2 * static_cast<size_t>(k), n);
    const __m512i ye = _mm512_and_si512(luma, low_bytes), yo = _mm512_srli_epi16(luma, 8);
    store_bgrx(out + 8 * static_cast<size_t>(k),
               pixel_bytes(_mm512_add_epi16(ye, te.blue), _mm512_add_epi16(yo, to.blue)),
               pixel_bytes(_mm512_add_epi16(ye, te.green), _mm512_add_epi16(yo, to.green)),
               pixel_bytes(_mm512_add_epi16(ye, te.red), _mm512_add_epi16(yo, to.red)), n);
  }
}

// ---- Merged rows ----

// Each chroma term twice, laid out like luma unpacked with zero: lane k of
// lo holds pixels 16k..16k+7, of hi 16k+8..16k+15.
struct pixel_terms {
  chroma_terms lo, hi;
};

inline pixel_terms terms_at(const uint8_t* cb, const uint8_t* cr, uint32_t pixels) {
  const uint32_t n = (pixels + 1) / 2;
  const chroma_terms t = terms_of(load32_words(cb, n), load32_words(cr, n));
  return {{_mm512_unpacklo_epi16(t.red, t.red), _mm512_unpacklo_epi16(t.green, t.green),
           _mm512_unpacklo_epi16(t.blue, t.blue)},
          {_mm512_unpackhi_epi16(t.red, t.red), _mm512_unpackhi_epi16(t.green, t.green),
           _mm512_unpackhi_epi16(t.blue, t.blue)}};
}

inline void luma_plus_terms(const uint8_t* y, const pixel_terms& t, uint8_t* out, uint32_t n) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i yv = load64(y, n);
  const __m512i y_lo = _mm512_unpacklo_epi8(yv, zero), y_hi = _mm512_unpackhi_epi8(yv, zero);
  store_bgrx(
      out,
      _mm512_packus_epi16(_mm512_add_epi16(y_lo, t.lo.blue), _mm512_add_epi16(y_hi, t.hi.blue)),
      _mm512_packus_epi16(_mm512_add_epi16(y_lo, t.lo.green), _mm512_add_epi16(y_hi, t.hi.green)),
      _mm512_packus_epi16(_mm512_add_epi16(y_lo, t.lo.red), _mm512_add_epi16(y_hi, t.hi.red)), n);
}

void merged_h2v1(const ycc_tables*, const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                 uint8_t* out, uint32_t width) {
  for (uint32_t col = 0; col < width; col += 64) {
    const uint32_t n = width - col < 64 ? width - col : 64;
    luma_plus_terms(y + col, terms_at(cb + col / 2, cr + col / 2, n),
                    out + 4 * static_cast<size_t>(col), n);
  }
}

void merged_h2v2(const ycc_tables*, const uint8_t* y0, const uint8_t* y1, const uint8_t* cb,
                 const uint8_t* cr, uint8_t* out0, uint8_t* out1, uint32_t width) {
  for (uint32_t col = 0; col < width; col += 64) {
    const uint32_t n = width - col < 64 ? width - col : 64;
    const pixel_terms terms = terms_at(cb + col / 2, cr + col / 2, n);
    luma_plus_terms(y0 + col, terms, out0 + 4 * static_cast<size_t>(col), n);
    luma_plus_terms(y1 + col, terms, out1 + 4 * static_cast<size_t>(col), n);
  }
}

}  // namespace

void init_upsample_kernels_avx512(upsample_kernels* table) {
  table->fancy_h2v1 = fancy_h2v1;
  table->fancy_h2v2 = fancy_h2v2;
  table->merged_h2v1 = merged_h2v1;
  table->merged_h2v2 = merged_h2v2;
  table->fancy_h2v1_bgrx = fancy_bgrx<false>;
  table->fancy_h2v2_bgrx = fancy_bgrx<true>;
}

}  // namespace tessera
