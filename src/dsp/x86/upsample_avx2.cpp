// AVX2 twins of the upsampling kernels: 32 input samples per step for the
// triangle filters and replication, 32 pixels per step for the merged rows.
// Identical bytes to dsp/upsample.cpp.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/upsample.h"

namespace tessera {
namespace {

inline __m256i load32(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline void store32(uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// Even and odd outputs of the unpacked low and high halves (lo: columns
// 0..7 and 16..23 of the step, hi: 8..15 and 24..31) to the 64 output bytes
// in memory order.
inline void store_even_odd(uint8_t* out, __m256i even_lo, __m256i odd_lo, __m256i even_hi,
                           __m256i odd_hi) {
  const __m256i lo = _mm256_or_si256(even_lo, _mm256_slli_epi16(odd_lo, 8));
  const __m256i hi = _mm256_or_si256(even_hi, _mm256_slli_epi16(odd_hi, 8));
  store32(out, _mm256_permute2x128_si256(lo, hi, 0x20));
  store32(out + 32, _mm256_permute2x128_si256(lo, hi, 0x31));
}

// ---- Triangle filters ----

inline void h2v1_column(const uint8_t* in, uint8_t* out, uint32_t w, uint32_t k) {
  const int32_t near = 3 * in[k];
  const int32_t left = in[k == 0 ? 0 : k - 1];
  const int32_t right = in[k + 1 == w ? k : k + 1];
  out[2 * k] = static_cast<uint8_t>((near + left + 1) >> 2);
  out[2 * k + 1] = static_cast<uint8_t>((near + right + 2) >> 2);
}

void fancy_h2v1(const uint8_t* in, uint8_t* out, uint32_t w) {
  h2v1_column(in, out, w, 0);
  uint32_t k = 1;
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi16(1), two = _mm256_set1_epi16(2);
  for (; k + 33 <= w; k += 32) {
    const __m256i l = load32(in + k - 1), c = load32(in + k), r = load32(in + k + 1);
    __m256i even[2], odd[2];
    for (int h = 0; h < 2; ++h) {
      const __m256i lh = h ? _mm256_unpackhi_epi8(l, zero) : _mm256_unpacklo_epi8(l, zero);
      const __m256i ch = h ? _mm256_unpackhi_epi8(c, zero) : _mm256_unpacklo_epi8(c, zero);
      const __m256i rh = h ? _mm256_unpackhi_epi8(r, zero) : _mm256_unpacklo_epi8(r, zero);
      const __m256i near = _mm256_add_epi16(ch, _mm256_add_epi16(ch, ch));
      even[h] = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(near, lh), one), 2);
      odd[h] = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(near, rh), two), 2);
    }
    store_even_odd(out + 2 * static_cast<size_t>(k), even[0], odd[0], even[1], odd[1]);
  }
  for (; k < w; ++k) h2v1_column(in, out, w, k);
}

inline int32_t column_sum(const uint8_t* near, const uint8_t* far, uint32_t k) {
  return 3 * near[k] + far[k];
}

inline void h2v2_column(const uint8_t* near, const uint8_t* far, uint8_t* out, uint32_t w,
                        uint32_t k) {
  const int32_t centre = 3 * column_sum(near, far, k);
  const int32_t left = column_sum(near, far, k == 0 ? 0 : k - 1);
  const int32_t right = column_sum(near, far, k + 1 == w ? k : k + 1);
  out[2 * k] = static_cast<uint8_t>((centre + left + 8) >> 4);
  out[2 * k + 1] = static_cast<uint8_t>((centre + right + 7) >> 4);
}

// 3 near + far (at most 1020) for 32 columns, unpacked into the low and high
// halves.
struct sums {
  __m256i lo, hi;
};
inline sums sums_at(const uint8_t* near, const uint8_t* far) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i n = load32(near), f = load32(far);
  const __m256i n_lo = _mm256_unpacklo_epi8(n, zero), n_hi = _mm256_unpackhi_epi8(n, zero);
  return {_mm256_add_epi16(_mm256_add_epi16(n_lo, _mm256_add_epi16(n_lo, n_lo)),
                           _mm256_unpacklo_epi8(f, zero)),
          _mm256_add_epi16(_mm256_add_epi16(n_hi, _mm256_add_epi16(n_hi, n_hi)),
                           _mm256_unpackhi_epi8(f, zero))};
}

void fancy_h2v2(const uint8_t* near, const uint8_t* far, uint8_t* out, uint32_t w) {
  h2v2_column(near, far, out, w, 0);
  uint32_t k = 1;
  const __m256i eight = _mm256_set1_epi16(8), seven = _mm256_set1_epi16(7);
  for (; k + 33 <= w; k += 32) {
    const sums l = sums_at(near + k - 1, far + k - 1);
    const sums c = sums_at(near + k, far + k);
    const sums r = sums_at(near + k + 1, far + k + 1);
    const __m256i ls[2] = {l.lo, l.hi}, cs[2] = {c.lo, c.hi}, rs[2] = {r.lo, r.hi};
    __m256i even[2], odd[2];
    for (int h = 0; h < 2; ++h) {
      const __m256i centre = _mm256_add_epi16(cs[h], _mm256_add_epi16(cs[h], cs[h]));
      even[h] = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(centre, ls[h]), eight), 4);
      odd[h] = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(centre, rs[h]), seven), 4);
    }
    store_even_odd(out + 2 * static_cast<size_t>(k), even[0], odd[0], even[1], odd[1]);
  }
  for (; k < w; ++k) h2v2_column(near, far, out, w, k);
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

// The chroma terms of sixteen samples, the same arithmetic as the
// color-conversion twins (constants split into a multiple of 65536 and a
// 16-bit rest; the rounded high word is the high word plus the low word's
// top bit).
struct chroma_terms {
  __m256i red, green, blue;
};

inline __m256i rounded_high(__m256i x, __m256i factor) {
  return _mm256_add_epi16(_mm256_mulhi_epi16(x, factor),
                          _mm256_srli_epi16(_mm256_mullo_epi16(x, factor), 15));
}

inline chroma_terms terms_of(__m256i cb, __m256i cr) {
  const __m256i center = _mm256_set1_epi16(128);
  const __m256i xb = _mm256_sub_epi16(cb, center);
  const __m256i xr = _mm256_sub_epi16(cr, center);
  chroma_terms t;
  t.red = _mm256_add_epi16(xr, rounded_high(xr, _mm256_set1_epi16(26345)));
  t.blue = _mm256_add_epi16(_mm256_add_epi16(xb, xb), rounded_high(xb, _mm256_set1_epi16(-14942)));
  const __m256i green_factors =
      _mm256_set1_epi32(static_cast<int32_t>((18734u << 16) | 0xA7E6u));
  const __m256i half = _mm256_set1_epi32(32768);
  __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi16(xb, xr), green_factors);
  __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi16(xb, xr), green_factors);
  lo = _mm256_srai_epi32(_mm256_add_epi32(lo, half), 16);
  hi = _mm256_srai_epi32(_mm256_add_epi32(hi, half), 16);
  t.green = _mm256_sub_epi16(_mm256_packs_epi32(lo, hi), xr);
  return t;
}

// Blue, green, red of 32 pixels; the fourth byte as the row held it.
inline void store_bgrx(uint8_t* out, __m256i b, __m256i g, __m256i r) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i keep = _mm256_set1_epi32(static_cast<int32_t>(0xFF000000u));
  const __m256i bg_lo = _mm256_unpacklo_epi8(b, g), bg_hi = _mm256_unpackhi_epi8(b, g);
  const __m256i r_lo = _mm256_unpacklo_epi8(r, zero), r_hi = _mm256_unpackhi_epi8(r, zero);
  const __m256i p0 = _mm256_unpacklo_epi16(bg_lo, r_lo), p1 = _mm256_unpackhi_epi16(bg_lo, r_lo);
  const __m256i p2 = _mm256_unpacklo_epi16(bg_hi, r_hi), p3 = _mm256_unpackhi_epi16(bg_hi, r_hi);
  const __m256i px[4] = {
      _mm256_permute2x128_si256(p0, p1, 0x20), _mm256_permute2x128_si256(p2, p3, 0x20),
      _mm256_permute2x128_si256(p0, p1, 0x31), _mm256_permute2x128_si256(p2, p3, 0x31)};
  for (int i = 0; i < 4; ++i) {
    const __m256i old = load32(out + 32 * i);
    store32(out + 32 * i, _mm256_or_si256(px[i], _mm256_and_si256(old, keep)));
  }
}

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
      out, _mm256_packus_epi16(_mm256_add_epi16(y_lo, t.lo.blue), _mm256_add_epi16(y_hi, t.hi.blue)),
      _mm256_packus_epi16(_mm256_add_epi16(y_lo, t.lo.green), _mm256_add_epi16(y_hi, t.hi.green)),
      _mm256_packus_epi16(_mm256_add_epi16(y_lo, t.lo.red), _mm256_add_epi16(y_hi, t.hi.red)));
}

// The pixels from `col` on (even) by the tables, as the portable kernel.
inline void merged_tail(const ycc_tables* t, const uint8_t* y, const uint8_t* cb,
                        const uint8_t* cr, uint8_t* out, uint32_t col, uint32_t width) {
  const uint8_t* limit = t->range_limit;
  for (; col < width; ++col) {
    const uint32_t c = col / 2;
    const int32_t red = t->red_from_cr[cr[c]];
    const int32_t green = (t->green_from_cb[cb[c]] + t->green_from_cr[cr[c]]) >> 16;
    const int32_t blue = t->blue_from_cb[cb[c]];
    uint8_t* px = out + 4 * static_cast<size_t>(col);
    px[0] = limit[y[col] + blue];
    px[1] = limit[y[col] + green];
    px[2] = limit[y[col] + red];
  }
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
