// Reduced-size inverse DCTs (4x4, 2x2, 1x1 outputs) for scaled decoding: they
// read only the coefficients that contribute to the smaller output and skip
// the rest of the block altogether.
#include "decode/idct_reduced.h"

namespace tessera {

namespace {

// Same modular arithmetic as the full-size integer kernels: sums and products
// in unsigned, right shifts on the signed value.
using u32 = uint32_t;
inline int32_t sar(u32 v, int n) { return static_cast<int32_t>(v) >> n; }
inline u32 wrap(int32_t v) { return static_cast<u32>(v); }

// 4-point step on x0..x7 (x4 never used); y0..y3.
inline void step4(const u32 x[8], u32 y[4]) {
  u32 t0 = x[0] << 14;
  u32 t2 = x[2] * 15137u - x[6] * 6270u;
  u32 e0 = t0 + t2, e2 = t0 - t2;
  u32 o0 = x[7] * wrap(-1730) + x[5] * 11893u - x[3] * 17799u + x[1] * 8697u;
  u32 o2 = x[7] * wrap(-4176) - x[5] * 4926u + x[3] * 7373u + x[1] * 20995u;
  y[0] = e0 + o2;
  y[3] = e0 - o2;
  y[1] = e2 + o0;
  y[2] = e2 - o0;
}

// 2-point step on x0, x1, x3, x5, x7; y0, y1.
inline void step2(const u32 x[8], u32 y[2]) {
  u32 e = x[0] << 15;
  u32 o = x[7] * wrap(-5906) + x[5] * 6967u - x[3] * 10426u + x[1] * 29692u;
  y[0] = e + o;
  y[1] = e - o;
}

}  // namespace

void idct_4x4(jpeg_decompressor* obj, const jpeg_component* component, const coef_t* block,
              sample_rows output, uint32_t column) {
  const auto* mult = static_cast<const int32_t*>(component->dct_multipliers);
  const sample_t* limit = obj->range_limit + SAMPLE_CENTER;
  u32 work[4 * 8] = {};
  u32 x[8] = {}, y[4];

  // Pass 1: every column except 4, which pass 2 never reads.
  for (int c = 0; c < 8; ++c) {
    if (c == 4) continue;
    if ((block[8 + c] | block[16 + c] | block[24 + c] | block[40 + c] | block[48 + c] |
         block[56 + c]) == 0) {
      u32 dc = wrap(block[c]) * wrap(mult[c]) << 2;
      for (int k = 0; k < 4; ++k) work[k * 8 + c] = dc;
      continue;
    }
    for (int k = 0; k < 8; ++k)
      if (k != 4) x[k] = wrap(block[k * 8 + c]) * wrap(mult[k * 8 + c]);
    step4(x, y);
    for (int k = 0; k < 4; ++k) work[k * 8 + c] = wrap(sar(y[k] + 2048u, 12));
  }

  for (int r = 0; r < 4; ++r) {
    const u32* w = &work[r * 8];
    sample_t* out = output[r] + column;
    if ((w[1] | w[2] | w[3] | w[5] | w[6] | w[7]) == 0) {
      sample_t v = limit[sar(w[0] + 16u, 5) & 1023];
      for (int k = 0; k < 4; ++k) out[k] = v;
      continue;
    }
    step4(w, y);
    for (int k = 0; k < 4; ++k) out[k] = limit[sar(y[k] + 262144u, 19) & 1023];
  }
}

void idct_2x2(jpeg_decompressor* obj, const jpeg_component* component, const coef_t* block,
              sample_rows output, uint32_t column) {
  const auto* mult = static_cast<const int32_t*>(component->dct_multipliers);
  const sample_t* limit = obj->range_limit + SAMPLE_CENTER;
  u32 work[2 * 8] = {};
  u32 x[8] = {}, y[2];

  // Pass 1: columns 0, 1, 3, 5, 7 only.
  for (int c = 0; c < 8; ++c) {
    if (c == 2 || c == 4 || c == 6) continue;
    if ((block[8 + c] | block[24 + c] | block[40 + c] | block[56 + c]) == 0) {
      u32 dc = wrap(block[c]) * wrap(mult[c]) << 2;
      work[c] = work[8 + c] = dc;
      continue;
    }
    for (int k = 0; k < 8; k += (k == 0 ? 1 : 2))
      x[k] = wrap(block[k * 8 + c]) * wrap(mult[k * 8 + c]);
    step2(x, y);
    work[c] = wrap(sar(y[0] + 4096u, 13));
    work[8 + c] = wrap(sar(y[1] + 4096u, 13));
  }

  for (int r = 0; r < 2; ++r) {
    const u32* w = &work[r * 8];
    sample_t* out = output[r] + column;
    if ((w[1] | w[3] | w[5] | w[7]) == 0) {
      out[0] = out[1] = limit[sar(w[0] + 16u, 5) & 1023];
      continue;
    }
    step2(w, y);
    out[0] = limit[sar(y[0] + 524288u, 20) & 1023];
    out[1] = limit[sar(y[1] + 524288u, 20) & 1023];
  }
}

void idct_1x1(jpeg_decompressor* obj, const jpeg_component* component, const coef_t* block,
              sample_rows output, uint32_t column) {
  const auto* mult = static_cast<const int32_t*>(component->dct_multipliers);
  const sample_t* limit = obj->range_limit + SAMPLE_CENTER;
  output[0][column] = limit[sar(wrap(block[0]) * wrap(mult[0]) + 4u, 3) & 1023];
}

}  // namespace tessera
