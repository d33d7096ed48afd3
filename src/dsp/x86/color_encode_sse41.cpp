// SSE4.1 twins of the color encoder kernels: 16 pixels per step. Each sum of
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

constexpr uint32_t kStep = 16;  // pixels per iteration

// Two 16-bit weights in each 32-bit lane: `low` for the first word.
inline __m128i pair(int32_t low, int32_t high) {
  return _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(high) << 16) |
                                             (static_cast<uint32_t>(low) & 0xFFFF)));
}

// A shuffle that puts bytes `first` and `second` of every pixel into the two
// words of its lane.
inline __m128i word_pair_shuffle(int32_t first, int32_t second) {
  alignas(16) int8_t m[16];
  for (int32_t i = 0; i < 16; i++) {
    const int32_t pixel = (i % 16) / 4, slot = i % 4;
    m[i] = static_cast<int8_t>(slot == 0 ? 4 * pixel + first : slot == 2 ? 4 * pixel + second : -1);
  }
  return _mm_load_si128(reinterpret_cast<const __m128i*>(m));
}

// Four 32-bit results of four vectors into 16 bytes in pixel order.
inline __m128i pack_bytes(const __m128i* v) {
  return _mm_packus_epi16(_mm_packus_epi32(v[0], v[1]), _mm_packus_epi32(v[2], v[3]));
}

// Pixel layouts: the byte offsets of blue, green and red, whether the bytes
// are inverted first (CMYK), and which planes are produced.
template <int32_t kBlue, int32_t kRed, bool kInvert, int32_t kPlanes>
struct layout {
  __m128i bg = word_pair_shuffle(kBlue, 1);
  __m128i rg = word_pair_shuffle(kRed, 1);
  __m128i br = word_pair_shuffle(kBlue, kRed);

  // 16 pixels from `in` into 16 samples of each plane.
  void convert(const sample_t* in, sample_t* const* out) const {
    __m128i y[4], cb[4], cr[4], k[4];
    const __m128i y_round = _mm_set1_epi32(kYRounding);
    const __m128i chroma_bias = _mm_set1_epi32(kChromaBias);
    for (int32_t v = 0; v < 4; v++) {
      const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * v));
      const __m128i px = kInvert ? _mm_xor_si128(raw, _mm_set1_epi32(-1)) : raw;
      const __m128i words_bg = _mm_shuffle_epi8(px, bg);
      const __m128i words_rg = _mm_shuffle_epi8(px, rg);
      y[v] =
          _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(words_bg, pair(kYB, kYG / 2)),
                                                     _mm_madd_epi16(words_rg, pair(kYR, kYG / 2))),
                                       y_round),
                         COLOR_FRAC_BITS);
      if constexpr (kPlanes >= 3) {
        const __m128i words_br = _mm_shuffle_epi8(px, br);
        cb[v] = _mm_srli_epi32(
            _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(words_bg, pair(kCbB / 2, kCbG)),
                                        _mm_madd_epi16(words_br, pair(kCbB / 2, kCbR))),
                          chroma_bias),
            COLOR_FRAC_BITS);
        cr[v] = _mm_srli_epi32(
            _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(words_rg, pair(kCrR / 2, kCrG)),
                                        _mm_madd_epi16(words_br, pair(kCrB, kCrR / 2))),
                          chroma_bias),
            COLOR_FRAC_BITS);
      }
      if constexpr (kPlanes == 4) k[v] = _mm_srli_epi32(raw, 24);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out[0]), pack_bytes(y));
    if constexpr (kPlanes >= 3) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out[1]), pack_bytes(cb));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out[2]), pack_bytes(cr));
    }
    if constexpr (kPlanes == 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(out[3]), pack_bytes(k));
  }
};

template <int32_t kBlue, int32_t kRed, bool kInvert, int32_t kPlanes>
void convert_row(const int32_t*, const sample_t* in, sample_t* const* out, uint32_t width) {
  convert_steps<kStep, kPlanes>(layout<kBlue, kRed, kInvert, kPlanes>(), in, out, width);
}

// Four-byte pixels into four planes: bytes gathered per channel.
void deinterleave4_sse41(const int32_t*, const sample_t* in, sample_t* const* out, uint32_t width) {
  const __m128i gather = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  uint32_t x = 0;
  for (; x + 4 <= width; x += 4) {
    const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * x));
    alignas(16) uint8_t bytes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes), _mm_shuffle_epi8(px, gather));
    for (int32_t c = 0; c < 4; c++) std::memcpy(out[c] + x, bytes + 4 * c, 4);
  }
  deinterleave4_tail(in, out, x, width);
}

}  // namespace

void init_color_encode_kernels_sse41(color_encode_kernels* table) {
  table->bgrx_to_ycc = convert_row<0, 2, false, 3>;
  table->bgrx_to_gray = convert_row<0, 2, false, 1>;
  table->cmyk_to_ycck = convert_row<2, 0, true, 4>;
  table->deinterleave4 = deinterleave4_sse41;
}

}  // namespace tessera
