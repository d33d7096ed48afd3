// AVX2 twins of the color encoder kernels: 32 pixels per step. Each sum of
// the YCbCr weights is two 16-bit multiply-adds on byte pairs shuffled into
// words (weights of 2^15 and more are split in halves across the pairs), so
// every lane holds exactly the portable table sum before the shift.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dsp/color_encode.h"
#include "dsp/x86/color_encode_rows.h"
#include "dsp/x86/color_encode_x86.h"

namespace tessera {
namespace {

constexpr uint32_t kStep = 32;  // pixels per iteration

// Two 16-bit weights in each 32-bit lane: `low` for the first word.
inline __m256i pair(int32_t low, int32_t high) {
  return _mm256_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(high) << 16) |
                                                (static_cast<uint32_t>(low) & 0xFFFF)));
}

// A shuffle that puts bytes `first` and `second` of every pixel into the two
// words of its lane.
inline __m256i word_pair_shuffle(int32_t first, int32_t second) {
  alignas(32) int8_t m[32];
  for (int32_t i = 0; i < 32; i++) {
    const int32_t pixel = (i % 16) / 4, slot = i % 4;
    m[i] = static_cast<int8_t>(slot == 0 ? 4 * pixel + first : slot == 2 ? 4 * pixel + second : -1);
  }
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(m));
}

// Eight 32-bit results of four vectors into 32 bytes in pixel order.
inline __m256i pack_bytes(const __m256i* v) {
  const __m256i words01 = _mm256_packus_epi32(v[0], v[1]);
  const __m256i words23 = _mm256_packus_epi32(v[2], v[3]);
  const __m256i bytes = _mm256_packus_epi16(words01, words23);
  return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Pixel layouts: the byte offsets of blue, green and red, whether the bytes
// are inverted first (CMYK), and which planes are produced.
template <int32_t kBlue, int32_t kRed, bool kInvert, int32_t kPlanes>
struct layout {
  __m256i bg = word_pair_shuffle(kBlue, 1);
  __m256i rg = word_pair_shuffle(kRed, 1);
  __m256i br = word_pair_shuffle(kBlue, kRed);

  // 32 pixels from `in` into 32 samples of each plane.
  void convert(const sample_t* in, sample_t* const* out) const {
    __m256i y[4], cb[4], cr[4], k[4];
    const __m256i y_round = _mm256_set1_epi32(kYRounding);
    const __m256i chroma_bias = _mm256_set1_epi32(kChromaBias);
    for (int32_t v = 0; v < 4; v++) {
      const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * v));
      const __m256i px = kInvert ? _mm256_xor_si256(raw, _mm256_set1_epi32(-1)) : raw;
      const __m256i words_bg = _mm256_shuffle_epi8(px, bg);
      const __m256i words_rg = _mm256_shuffle_epi8(px, rg);
      y[v] = _mm256_srli_epi32(
          _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(words_bg, pair(kYB, kYG / 2)),
                                            _mm256_madd_epi16(words_rg, pair(kYR, kYG / 2))),
                           y_round),
          COLOR_FRAC_BITS);
      if constexpr (kPlanes >= 3) {
        const __m256i words_br = _mm256_shuffle_epi8(px, br);
        cb[v] = _mm256_srli_epi32(
            _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(words_bg, pair(kCbB / 2, kCbG)),
                                              _mm256_madd_epi16(words_br, pair(kCbB / 2, kCbR))),
                             chroma_bias),
            COLOR_FRAC_BITS);
        cr[v] = _mm256_srli_epi32(
            _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(words_rg, pair(kCrR / 2, kCrG)),
                                              _mm256_madd_epi16(words_br, pair(kCrB, kCrR / 2))),
                             chroma_bias),
            COLOR_FRAC_BITS);
      }
      if constexpr (kPlanes == 4) k[v] = _mm256_srli_epi32(raw, 24);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[0]), pack_bytes(y));
    if constexpr (kPlanes >= 3) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[1]), pack_bytes(cb));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[2]), pack_bytes(cr));
    }
    if constexpr (kPlanes == 4)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[3]), pack_bytes(k));
  }
};

template <int32_t kBlue, int32_t kRed, bool kInvert, int32_t kPlanes>
void convert_row(const int32_t*, const sample_t* in, sample_t* const* out, uint32_t width) {
  convert_steps<kStep, kPlanes>(layout<kBlue, kRed, kInvert, kPlanes>(), in, out, width);
}

// Four-byte pixels into four planes: bytes gathered per channel within each
// lane, then the lanes' dwords put in order.
void deinterleave4_avx2(const int32_t*, const sample_t* in, sample_t* const* out, uint32_t width) {
  const __m256i gather = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,  //
                                          0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  uint32_t x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 4 * x));
    // Dwords: c0 of pixels 0-3, c0 of 4-7, c1 of 0-3, c1 of 4-7, ...
    const __m256i channels = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(px, gather), order);
    alignas(32) uint8_t bytes[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(bytes), channels);
    for (int32_t c = 0; c < 4; c++) std::memcpy(out[c] + x, bytes + 8 * c, 8);
  }
  deinterleave4_tail(in, out, x, width);
}

}  // namespace

void init_color_encode_kernels_avx2(color_encode_kernels* table) {
  table->bgrx_to_ycc = convert_row<0, 2, false, 3>;
  table->bgrx_to_gray = convert_row<0, 2, false, 1>;
  table->cmyk_to_ycck = convert_row<2, 0, true, 4>;
  table->deinterleave4 = deinterleave4_avx2;
}

}  // namespace tessera
