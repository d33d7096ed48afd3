// AVX-512 twins of the color encoder's YCbCr conversions: 64 pixels per
// step, the AVX2 file's multiply-adds on byte pairs shuffled into words in
// 512-bit lanes, so every lane holds exactly the portable table sum before
// the shift. (The deinterleaves are store-bound and stay with AVX2.)
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dsp/color_encode.h"
#include "dsp/x86/avx512_intrinsics.h"
#include "dsp/x86/color_encode_rows.h"
#include "dsp/x86/color_encode_x86.h"

namespace tessera {
namespace {

constexpr uint32_t kStep = 64;  // pixels per iteration

// Two 16-bit weights in each 32-bit lane: `low` for the first word.
inline __m512i pair(int32_t low, int32_t high) {
  return _mm512_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(high) << 16) |
                                                (static_cast<uint32_t>(low) & 0xFFFF)));
}

// A shuffle that puts bytes `first` and `second` of every pixel into the two
// words of its lane (the same in each 128-bit lane).
inline __m512i word_pair_shuffle(int32_t first, int32_t second) {
  alignas(64) int8_t m[64];
  for (int32_t i = 0; i < 64; i++) {
    const int32_t pixel = (i % 16) / 4, slot = i % 4;
    m[i] = static_cast<int8_t>(slot == 0 ? 4 * pixel + first : slot == 2 ? 4 * pixel + second : -1);
  }
  return _mm512_load_si512(m);
}

// Sixteen 32-bit results of four vectors into 64 bytes in pixel order: the
// packs leave dword 4 L + v of the result holding pixels 16 v + 4 L...
inline __m512i pack_bytes(const __m512i* v) {
  const __m512i words01 = _mm512_packus_epi32(v[0], v[1]);
  const __m512i words23 = _mm512_packus_epi32(v[2], v[3]);
  const __m512i bytes = _mm512_packus_epi16(words01, words23);
  return _mm512_permutexvar_epi32(
      _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15), bytes);
}

template <int32_t kBlue, int32_t kRed, bool kInvert, int32_t kPlanes>
struct layout {
  __m512i bg = word_pair_shuffle(kBlue, 1);
  __m512i rg = word_pair_shuffle(kRed, 1);
  __m512i br = word_pair_shuffle(kBlue, kRed);

  // 64 pixels from `in` into 64 samples of each plane.
  void convert(const sample_t* in, sample_t* const* out) const {
    __m512i y[4], cb[4], cr[4], k[4];
    const __m512i y_round = _mm512_set1_epi32(kYRounding);
    const __m512i chroma_bias = _mm512_set1_epi32(kChromaBias);
    for (int32_t v = 0; v < 4; v++) {
      const __m512i raw = _mm512_loadu_si512(in + 64 * v);
      const __m512i px = kInvert ? _mm512_xor_si512(raw, _mm512_set1_epi32(-1)) : raw;
      const __m512i words_bg = _mm512_shuffle_epi8(px, bg);
      const __m512i words_rg = _mm512_shuffle_epi8(px, rg);
      y[v] = _mm512_srli_epi32(
          _mm512_add_epi32(_mm512_add_epi32(_mm512_madd_epi16(words_bg, pair(kYB, kYG / 2)),
                                            _mm512_madd_epi16(words_rg, pair(kYR, kYG / 2))),
                           y_round),
          COLOR_FRAC_BITS);
      if constexpr (kPlanes >= 3) {
        const __m512i words_br = _mm512_shuffle_epi8(px, br);
        cb[v] = _mm512_srli_epi32(
            _mm512_add_epi32(_mm512_add_epi32(_mm512_madd_epi16(words_bg, pair(kCbB / 2, kCbG)),
                                              _mm512_madd_epi16(words_br, pair(kCbB / 2, kCbR))),
                             chroma_bias),
            COLOR_FRAC_BITS);
        cr[v] = _mm512_srli_epi32(
            _mm512_add_epi32(_mm512_add_epi32(_mm512_madd_epi16(words_rg, pair(kCrR / 2, kCrG)),
                                              _mm512_madd_epi16(words_br, pair(kCrB, kCrR / 2))),
                             chroma_bias),
            COLOR_FRAC_BITS);
      }
      if constexpr (kPlanes == 4) k[v] = _mm512_srli_epi32(raw, 24);
    }
    _mm512_storeu_si512(out[0], pack_bytes(y));
    if constexpr (kPlanes >= 3) {
      _mm512_storeu_si512(out[1], pack_bytes(cb));
      _mm512_storeu_si512(out[2], pack_bytes(cr));
    }
    if constexpr (kPlanes == 4) _mm512_storeu_si512(out[3], pack_bytes(k));
  }
};

template <int32_t kBlue, int32_t kRed, bool kInvert, int32_t kPlanes>
void convert_row(const int32_t*, const sample_t* in, sample_t* const* out, uint32_t width) {
  convert_steps<kStep, kPlanes>(layout<kBlue, kRed, kInvert, kPlanes>(), in, out, width);
}

}  // namespace

void init_color_encode_kernels_avx512(color_encode_kernels* table) {
  table->bgrx_to_ycc = convert_row<0, 2, false, 3>;
  table->bgrx_to_gray = convert_row<0, 2, false, 1>;
  table->cmyk_to_ycck = convert_row<2, 0, true, 4>;
}

}  // namespace tessera
