// Portable upsampling kernels: the triangle filters, replication and the
// merged upsampler's rows, with the arithmetic exactly as the decoder
// defines it; the reference for the SIMD twins.
#include "dsp/upsample.h"

#include "dsp/cpu.h"

namespace tessera {
namespace {

// Output centres at 1/4 and 3/4 between input centres; the biases 1 and 2
// alternate so that halves round both ways. The first and last outputs are
// the edge samples themselves.
void fancy_h2v1(const uint8_t* __restrict in, uint8_t* __restrict out, uint32_t w) {
  if (w == 1) {
    out[0] = out[1] = in[0];
    return;
  }
  out[0] = in[0];
  out[1] = static_cast<uint8_t>((3 * in[0] + in[1] + 2) >> 2);
  for (size_t k = 1; k + 1 < w; ++k) {
    const int32_t near = 3 * in[k];
    out[2 * k] = static_cast<uint8_t>((near + in[k - 1] + 1) >> 2);
    out[2 * k + 1] = static_cast<uint8_t>((near + in[k + 1] + 2) >> 2);
  }
  out[2 * w - 2] = static_cast<uint8_t>((3 * in[w - 1] + in[w - 2] + 1) >> 2);
  out[2 * w - 1] = in[w - 1];
}

// Column sums s[k] = 3 near[k] + far[k], then the same filter across the row
// with biases 8 and 7; the edge columns weigh their own sum 4 times.
void fancy_h2v2(const uint8_t* __restrict near, const uint8_t* __restrict far,
                uint8_t* __restrict out, uint32_t w) {
  auto sum = [&](size_t k) { return 3 * near[k] + far[k]; };
  if (w == 1) {
    out[0] = static_cast<uint8_t>((4 * sum(0) + 8) >> 4);
    out[1] = static_cast<uint8_t>((4 * sum(0) + 7) >> 4);
    return;
  }
  out[0] = static_cast<uint8_t>((4 * sum(0) + 8) >> 4);
  out[1] = static_cast<uint8_t>((3 * sum(0) + sum(1) + 7) >> 4);
  for (size_t k = 1; k + 1 < w; ++k) {
    const int32_t left = sum(k - 1), centre = 3 * sum(k), right = sum(k + 1);
    out[2 * k] = static_cast<uint8_t>((centre + left + 8) >> 4);
    out[2 * k + 1] = static_cast<uint8_t>((centre + right + 7) >> 4);
  }
  out[2 * w - 2] = static_cast<uint8_t>((3 * sum(w - 1) + sum(w - 2) + 8) >> 4);
  out[2 * w - 1] = static_cast<uint8_t>((4 * sum(w - 1) + 7) >> 4);
}

void replicate_h2(const uint8_t* in, uint8_t* out, uint32_t out_width) {
  for (uint32_t col = 0; col < out_width; col += 2, ++in) out[col] = out[col + 1] = *in;
}

// The color terms one chroma sample adds to the luminance of its pixels;
// the green terms are summed scaled, then shifted once.
struct chroma_terms {
  int32_t red, green, blue;
};

inline chroma_terms terms_of(const ycc_tables* t, int32_t cb, int32_t cr) {
  return {t->red_from_cr[cr], (t->green_from_cb[cb] + t->green_from_cr[cr]) >> 16,
          t->blue_from_cb[cb]};
}

// Blue, green, red; the fourth byte is left as the caller had it.
inline void put_pixel(uint8_t* pixel, int32_t y, const chroma_terms& c, const uint8_t* limit) {
  pixel[0] = limit[y + c.blue];
  pixel[1] = limit[y + c.green];
  pixel[2] = limit[y + c.red];
}

// One body for both layouts: each chroma sample covers two adjacent pixels
// in each of kRows luma rows.
template <int kRows>
void merged_rows(const ycc_tables* t, const uint8_t* const* luma, const uint8_t* cb,
                 const uint8_t* cr, uint8_t* const* out, uint32_t width) {
  const uint8_t* limit = t->range_limit;
  const uint32_t pairs = width / 2;
  for (uint32_t col = 0; col < pairs; ++col) {
    const chroma_terms c = terms_of(t, cb[col], cr[col]);
    for (int r = 0; r < kRows; ++r) {
      put_pixel(out[r] + 8 * static_cast<size_t>(col), luma[r][2 * col], c, limit);
      put_pixel(out[r] + 8 * static_cast<size_t>(col) + 4, luma[r][2 * col + 1], c, limit);
    }
  }
  if (width & 1) {
    const chroma_terms c = terms_of(t, cb[pairs], cr[pairs]);
    for (int r = 0; r < kRows; ++r)
      put_pixel(out[r] + 8 * static_cast<size_t>(pairs), luma[r][2 * pairs], c, limit);
  }
}

void merged_h2v1(const ycc_tables* t, const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                 uint8_t* out, uint32_t width) {
  merged_rows<1>(t, &y, cb, cr, &out, width);
}

void merged_h2v2(const ycc_tables* t, const uint8_t* y0, const uint8_t* y1, const uint8_t* cb,
                 const uint8_t* cr, uint8_t* out0, uint8_t* out1, uint32_t width) {
  const uint8_t* luma[2] = {y0, y1};
  uint8_t* out[2] = {out0, out1};
  merged_rows<2>(t, luma, cb, cr, out, width);
}

// The fused rows one pixel at a time, exactly as the triangle filters
// followed by the YCbCr conversion compute them. Pixel x takes chroma column
// k = x / 2: the filter's column values s (the samples, or 3 near + far with
// two rows) give (3 s[k] + s[k - 1] + even bias) >> shift for even x and
// (3 s[k] + s[k + 1] + odd bias) >> shift for odd x, the edge column
// standing in for its missing neighbour beyond either end.
template <bool kTwoRows>
void fancy_bgrx(const ycc_tables* t, const uint8_t* y, const uint8_t* const* chroma, uint8_t* out,
                uint32_t width, uint32_t chroma_width) {
  constexpr int32_t kShift = kTwoRows ? 4 : 2;
  constexpr int32_t kEvenBias = kTwoRows ? 8 : 1;
  constexpr int32_t kOddBias = kTwoRows ? 7 : 2;
  const auto column = [&](int plane, uint32_t k) -> int32_t {
    const uint8_t* near = chroma[2 * plane];
    return kTwoRows ? 3 * near[k] + chroma[2 * plane + 1][k] : near[k];
  };
  const auto upsampled = [&](int plane, uint32_t x) {
    const uint32_t k = x / 2;
    const bool odd = (x & 1) != 0;
    const uint32_t side = odd ? (k + 1 == chroma_width ? k : k + 1) : (k == 0 ? 0 : k - 1);
    return (3 * column(plane, k) + column(plane, side) + (odd ? kOddBias : kEvenBias)) >> kShift;
  };
  for (uint32_t x = 0; x < width; ++x) {
    const int32_t cb = upsampled(0, x), cr = upsampled(1, x);
    put_pixel(out + 4 * static_cast<size_t>(x), y[x], terms_of(t, cb, cr), t->range_limit);
  }
}

}  // namespace

bool fused_rows_pay(fancy_bgrx_fn fused) {
  return fused != fancy_bgrx<false> && fused != fancy_bgrx<true>;
}

void init_upsample_kernels(upsample_kernels* table, uint32_t cpu_flags) {
  table->fancy_h2v1 = fancy_h2v1;
  table->fancy_h2v2 = fancy_h2v2;
  table->replicate_h2 = replicate_h2;
  table->merged_h2v1 = merged_h2v1;
  table->merged_h2v2 = merged_h2v2;
  table->fancy_h2v1_bgrx = fancy_bgrx<false>;
  table->fancy_h2v2_bgrx = fancy_bgrx<true>;
#if TESSERA_ARCH_KERNELS
  init_upsample_kernels_arch(table, cpu_flags);
#else
  (void)cpu_flags;
#endif
}

}  // namespace tessera
