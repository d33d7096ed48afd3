// Portable 12-bit inverse DCTs. The same flow graphs as the 8-bit accurate
// and reduced kernels (dsp/idct_steps.h for the 8 x 8 step), with the
// descaling of the 12-bit design: pass 1 keeps one fraction bit instead of
// two, and every output is the level shift 2048 plus the result, clamped to
// 0..4095.
#include "dsp/idct12.h"

#include "dsp/cpu.h"
#include "dsp/idct_steps.h"

namespace tessera {
namespace {

// Computed modulo 2^32 in unsigned arithmetic (hostile coefficients wrap
// instead of overflowing), descaling shifts taken on the signed value.
using u32 = uint32_t;
inline int32_t sar(u32 v, int n) { return static_cast<int32_t>(v) >> n; }
inline u32 wrap(int32_t v) { return static_cast<u32>(v); }

constexpr int32_t kCenter = 2048;
constexpr int32_t kMax = 4095;

inline uint16_t clamp12(int32_t v) {
  v += kCenter;
  return static_cast<uint16_t>(v < 0 ? 0 : v > kMax ? kMax : v);
}

inline uint16_t* row_of(uint8_t* const* output, int r, uint32_t column) {
  return reinterpret_cast<uint16_t*>(output[r]) + column;
}

inline bool ac_zero(const int16_t* block) {
  int any = 0;
  for (int i = 1; i < 64; ++i) any |= block[i];
  return any == 0;
}

inline void fill(uint8_t* const* output, uint32_t column, int n, uint16_t v) {
  for (int r = 0; r < n; ++r) {
    uint16_t* out = row_of(output, r, column);
    for (int k = 0; k < n; ++k) out[k] = v;
  }
}

// The shortcuts give exactly what the full passes compute from zeros
// (modulo 2^32 too, so that the SIMD twins, which take no shortcut, agree
// on hostile coefficients): a column or row whose only input is x gives x
// << 13 at every output before descaling.
inline u32 pass1_flat(u32 x) { return wrap(sar((x << 13) + 2048u, 12)); }
inline uint16_t pass2_flat(u32 w) { return clamp12(sar((w << 13) + 65536u, 17)); }

// The flat value of a DC-only block: both passes' shortcuts, about
// (DC x q + 4) >> 3.
inline uint16_t flat(const int16_t* block, const int32_t* mult) {
  return pass2_flat(pass1_flat(wrap(block[0]) * wrap(mult[0])));
}

struct int_ops {
  static u32 add(u32 a, u32 b) { return a + b; }
  static u32 sub(u32 a, u32 b) { return a - b; }
  static u32 mul(u32 x, int32_t k) { return x * wrap(k); }
  static u32 shl13(u32 x) { return x << 13; }
};

inline bool column_ac_zero(const int16_t* block, int c) {
  for (int k = 1; k < 8; ++k)
    if (block[k * 8 + c] != 0) return false;
  return true;
}

void accurate_8x8(const int16_t* block, const void* multipliers, const uint8_t*,
                  uint8_t* const* output, uint32_t column) {
  const auto* mult = static_cast<const int32_t*>(multipliers);
  if (ac_zero(block)) {
    fill(output, column, 8, flat(block, mult));
    return;
  }
  u32 work[64];
  u32 x[8], y[8];

  // Pass 1: columns, keeping one fraction bit (descale by 13 - 1).
  for (int c = 0; c < 8; ++c) {
    if (column_ac_zero(block, c)) {
      const u32 dc = pass1_flat(wrap(block[c]) * wrap(mult[c]));
      for (int k = 0; k < 8; ++k) work[k * 8 + c] = dc;
      continue;
    }
    for (int k = 0; k < 8; ++k) x[k] = wrap(block[k * 8 + c]) * wrap(mult[k * 8 + c]);
    accurate_idct_step<u32, int_ops>(x, y);
    for (int k = 0; k < 8; ++k) work[k * 8 + c] = wrap(sar(y[k] + 2048u, 12));
  }

  // Pass 2: rows, descaled by 13 + 1 + 3.
  for (int r = 0; r < 8; ++r) {
    const u32* w = &work[r * 8];
    uint16_t* out = row_of(output, r, column);
    if ((w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) == 0) {
      const uint16_t v = pass2_flat(w[0]);
      for (int k = 0; k < 8; ++k) out[k] = v;
      continue;
    }
    accurate_idct_step<u32, int_ops>(w, y);
    for (int k = 0; k < 8; ++k) out[k] = clamp12(sar(y[k] + 65536u, 17));
  }
}

void reduced_4x4(const int16_t* block, const void* multipliers, const uint8_t*,
                 uint8_t* const* output, uint32_t column) {
  const auto* mult = static_cast<const int32_t*>(multipliers);
  if (ac_zero(block)) {
    fill(output, column, 4, flat(block, mult));
    return;
  }
  u32 work[4 * 8] = {};
  u32 x[8] = {}, y[4];
  for (int c = 0; c < 8; ++c) {
    if (c == 4) continue;  // never read by pass 2
    if ((block[8 + c] | block[16 + c] | block[24 + c] | block[40 + c] | block[48 + c] |
         block[56 + c]) == 0) {
      const u32 dc = wrap(block[c]) * wrap(mult[c]) << 1;
      for (int k = 0; k < 4; ++k) work[k * 8 + c] = dc;
      continue;
    }
    for (int k = 0; k < 8; ++k)
      if (k != 4) x[k] = wrap(block[k * 8 + c]) * wrap(mult[k * 8 + c]);
    reduced_idct_step4(x, y);
    for (int k = 0; k < 4; ++k) work[k * 8 + c] = wrap(sar(y[k] + 4096u, 13));
  }
  for (int r = 0; r < 4; ++r) {
    const u32* w = &work[r * 8];
    uint16_t* out = row_of(output, r, column);
    if ((w[1] | w[2] | w[3] | w[5] | w[6] | w[7]) == 0) {
      const uint16_t v = clamp12(sar(w[0] + 8u, 4));
      for (int k = 0; k < 4; ++k) out[k] = v;
      continue;
    }
    reduced_idct_step4(w, y);
    for (int k = 0; k < 4; ++k) out[k] = clamp12(sar(y[k] + 131072u, 18));
  }
}

void reduced_2x2(const int16_t* block, const void* multipliers, const uint8_t*,
                 uint8_t* const* output, uint32_t column) {
  const auto* mult = static_cast<const int32_t*>(multipliers);
  if (ac_zero(block)) {
    fill(output, column, 2, flat(block, mult));
    return;
  }
  u32 work[2 * 8] = {};
  u32 x[8] = {}, y[2];
  for (int c = 0; c < 8; ++c) {
    if (c == 2 || c == 4 || c == 6) continue;
    if ((block[8 + c] | block[24 + c] | block[40 + c] | block[56 + c]) == 0) {
      const u32 dc = wrap(block[c]) * wrap(mult[c]) << 1;
      work[c] = work[8 + c] = dc;
      continue;
    }
    for (int k = 0; k < 8; k += (k == 0 ? 1 : 2))
      x[k] = wrap(block[k * 8 + c]) * wrap(mult[k * 8 + c]);
    reduced_idct_step2(x, y);
    work[c] = wrap(sar(y[0] + 8192u, 14));
    work[8 + c] = wrap(sar(y[1] + 8192u, 14));
  }
  for (int r = 0; r < 2; ++r) {
    const u32* w = &work[r * 8];
    uint16_t* out = row_of(output, r, column);
    if ((w[1] | w[3] | w[5] | w[7]) == 0) {
      out[0] = out[1] = clamp12(sar(w[0] + 8u, 4));
      continue;
    }
    reduced_idct_step2(w, y);
    out[0] = clamp12(sar(y[0] + 262144u, 19));
    out[1] = clamp12(sar(y[1] + 262144u, 19));
  }
}

void reduced_1x1(const int16_t* block, const void* multipliers, const uint8_t*,
                 uint8_t* const* output, uint32_t column) {
  row_of(output, 0, column)[0] = flat(block, static_cast<const int32_t*>(multipliers));
}

}  // namespace

void init_idct12_kernels(idct_kernels* table, uint32_t cpu_flags) {
  table->accurate_8x8 = accurate_8x8;
  table->fast_8x8 = accurate_8x8;
  table->float_8x8 = accurate_8x8;
  table->reduced_4x4 = reduced_4x4;
  table->reduced_2x2 = reduced_2x2;
  table->reduced_1x1 = reduced_1x1;
#if TESSERA_ARCH_KERNELS
  init_idct12_kernels_arch(table, cpu_flags);
#else
  (void)cpu_flags;
#endif
}

}  // namespace tessera
