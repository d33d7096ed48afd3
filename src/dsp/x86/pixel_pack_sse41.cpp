// SSSE3 twins of the pixel-packing kernels: 16 pixels per step, one byte
// shuffle per four pixels. Identical bytes to dsp/pixel_pack.cpp.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/pixel_pack.h"
#include "dsp/x86/pixel_pack_x86.h"

namespace tessera {
namespace {

inline __m128i load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// 64 bytes of four-byte pixels to 48 bytes: each group of four pixels is
// shuffled into its low 12 bytes, then the groups are joined by byte shifts.
template <bool kReverse>
void from_bgrx(const uint8_t* in, uint8_t* out, uint32_t width) {
  const __m128i order = kReverse
                            ? _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1)
                            : _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  uint32_t x = 0;
  for (; x + 16 <= width; x += 16, in += 64, out += 48) {
    const __m128i a = _mm_shuffle_epi8(load16(in), order);
    const __m128i b = _mm_shuffle_epi8(load16(in + 16), order);
    const __m128i c = _mm_shuffle_epi8(load16(in + 32), order);
    const __m128i d = _mm_shuffle_epi8(load16(in + 48), order);
    store16(out, _mm_or_si128(a, _mm_slli_si128(b, 12)));
    store16(out + 16, _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
    store16(out + 32, _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(d, 4)));
  }
  for (; x < width; ++x, in += 4, out += 3) {
    out[0] = in[kReverse ? 2 : 0];
    out[1] = in[1];
    out[2] = in[kReverse ? 0 : 2];
  }
}

// 48 bytes of three-byte pixels to 64 bytes: the four groups of four pixels
// are aligned to the start of a vector, then shuffled, the fourth byte zero.
template <bool kReverse>
void from_three(const uint8_t* in, uint8_t* out, uint32_t width) {
  const __m128i order = kReverse
                            ? _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1)
                            : _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  uint32_t x = 0;
  for (; x + 16 <= width; x += 16, in += 48, out += 64) {
    const __m128i v0 = load16(in), v1 = load16(in + 16), v2 = load16(in + 32);
    store16(out, _mm_shuffle_epi8(v0, order));
    store16(out + 16, _mm_shuffle_epi8(_mm_alignr_epi8(v1, v0, 12), order));
    store16(out + 32, _mm_shuffle_epi8(_mm_alignr_epi8(v2, v1, 8), order));
    store16(out + 48, _mm_shuffle_epi8(_mm_srli_si128(v2, 4), order));
  }
  for (; x < width; ++x, in += 3, out += 4) {
    out[0] = in[kReverse ? 2 : 0];
    out[1] = in[1];
    out[2] = in[kReverse ? 0 : 2];
    out[3] = 0;
  }
}

void bgra_to_bgrx(const uint8_t* in, uint8_t* out, uint32_t width) {
  const __m128i colors = _mm_set1_epi32(0x00FFFFFF);
  uint32_t x = 0;
  for (; x + 4 <= width; x += 4, in += 16, out += 16)
    store16(out, _mm_and_si128(load16(in), colors));
  for (; x < width; ++x, in += 4, out += 4) {
    out[0] = in[0];
    out[1] = in[1];
    out[2] = in[2];
    out[3] = 0;
  }
}

}  // namespace

void init_pixel_pack_kernels_sse41(pixel_pack_kernels* table) {
  table->bgrx_to_rgb = from_bgrx<true>;
  table->bgrx_to_bgr = from_bgrx<false>;
  table->rgb_to_bgrx = from_three<true>;
  table->bgr_to_bgrx = from_three<false>;
  table->bgra_to_bgrx = bgra_to_bgrx;
}

}  // namespace tessera
