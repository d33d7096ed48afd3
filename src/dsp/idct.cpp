// Portable inverse DCTs: the reference arithmetic every twin must reproduce.
// Each kernel dequantizes while it transforms, runs a 1-D transform (the
// steps shared with the twins, dsp/idct_steps.h) down the columns into a work
// array and along the rows into samples, and maps results through the
// range-limit table (which adds the level shift of 128).
#include "dsp/idct.h"

#include <cmath>

#include "dsp/cpu.h"
#include "dsp/idct_steps.h"

namespace tessera {
namespace {

// Integer kernels compute modulo 2^32: products and sums are formed in
// unsigned arithmetic (identical bits to two's-complement wraparound, without
// undefined behaviour on hostile coefficients) and only the descaling right
// shifts are taken on the signed value.
using u32 = uint32_t;
inline int32_t sar(u32 v, int n) { return static_cast<int32_t>(v) >> n; }
inline u32 wrap(int32_t v) { return static_cast<u32>(v); }

// True when coefficients 1..63 are all zero: such a block is flat at every
// output size, and one value computed the way the full kernel would compute
// it fills the square.
inline bool ac_zero(const int16_t* block) {
  int any = 0;
  for (int i = 1; i < 64; ++i) any |= block[i];
  return any == 0;
}

inline void fill(uint8_t* const* output, uint32_t column, int n, uint8_t v) {
  for (int r = 0; r < n; ++r)
    for (int k = 0; k < n; ++k) output[r][column + k] = v;
}

// The flat value of a DC-only block for every integer kernel over the plain
// table: pass 1 gives (DC x q) << 2 in column 0 and zeros elsewhere, pass 2
// takes its zero-row shortcut, ((DC x q) << 2 + 16) >> 5, whose low 10 bits
// are those of (DC x q + 4) >> 3 even when the products wrap.
inline uint8_t flat_accurate(const int16_t* block, const int32_t* mult, const uint8_t* limit) {
  return limit[sar(wrap(block[0]) * wrap(mult[0]) + 4u, 3) & 1023];
}

// ---- Accurate integer kernel (12 multiplications, constants scaled 2^13) ----

// The integer kernels' operations for the shared steps: sums and products
// modulo 2^32, and the fast kernel's (x * k) >> 8 without rounding.
inline u32 fmul(u32 x, int32_t k) { return wrap(sar(x * wrap(k), 8)); }
struct int_ops {
  static u32 add(u32 a, u32 b) { return a + b; }
  static u32 sub(u32 a, u32 b) { return a - b; }
  static u32 mul(u32 x, int32_t k) { return x * wrap(k); }
  static u32 shl13(u32 x) { return x << 13; }
  static u32 r1414(u32 x) { return fmul(x, 362); }
  static u32 r1847(u32 x) { return fmul(x, 473); }
  static u32 r1082(u32 x) { return fmul(x, 277); }
  static u32 less_r2613(u32 z5, u32 x) { return fmul(x, -669) + z5; }
};

// Rows 1..7 of column c hold only zeros.
inline bool column_ac_zero(const int16_t* block, int c) {
  for (int k = 1; k < 8; ++k)
    if (block[k * 8 + c] != 0) return false;
  return true;
}

void accurate_8x8(const int16_t* block, const void* multipliers, const uint8_t* limit,
                  uint8_t* const* output, uint32_t column) {
  const auto* mult = static_cast<const int32_t*>(multipliers);
  if (ac_zero(block)) {
    fill(output, column, 8, flat_accurate(block, mult, limit));
    return;
  }
  int32_t work[64];
  u32 x[8], y[8];

  // Pass 1: columns into the work array, with 2 extra fraction bits.
  for (int c = 0; c < 8; ++c) {
    if (column_ac_zero(block, c)) {
      int32_t dc = static_cast<int32_t>(wrap(block[c]) * wrap(mult[c]) << 2);
      for (int k = 0; k < 8; ++k) work[k * 8 + c] = dc;
      continue;
    }
    for (int k = 0; k < 8; ++k) x[k] = wrap(block[k * 8 + c]) * wrap(mult[k * 8 + c]);
    accurate_idct_step<u32, int_ops>(x, y);
    for (int k = 0; k < 8; ++k) work[k * 8 + c] = sar(y[k] + 1024u, 11);
  }

  // Pass 2: rows into samples; the range-limit lookup adds the level shift.
  for (int r = 0; r < 8; ++r) {
    const int32_t* w = &work[r * 8];
    uint8_t* out = output[r] + column;
    if ((w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) == 0) {
      uint8_t v = limit[sar(wrap(w[0]) + 16u, 5) & 1023];
      for (int k = 0; k < 8; ++k) out[k] = v;
      continue;
    }
    for (int k = 0; k < 8; ++k) x[k] = wrap(w[k]);
    accurate_idct_step<u32, int_ops>(x, y);
    for (int k = 0; k < 8; ++k) out[k] = limit[sar(y[k] + 131072u, 18) & 1023];
  }
}

// ---- Fast integer kernel (5 multiplications, constants scaled 2^8) ----

void fast_8x8(const int16_t* block, const void* multipliers, const uint8_t* limit,
              uint8_t* const* output, uint32_t column) {
  const auto* mult = static_cast<const int32_t*>(multipliers);
  if (ac_zero(block)) {
    // Pass 1 leaves DC x m in column 0 only; pass 2 descales it without
    // rounding.
    fill(output, column, 8, limit[sar(wrap(block[0]) * wrap(mult[0]), 5) & 1023]);
    return;
  }
  u32 work[64];
  u32 x[8], y[8];

  for (int c = 0; c < 8; ++c) {
    if (column_ac_zero(block, c)) {
      u32 dc = wrap(block[c]) * wrap(mult[c]);
      for (int k = 0; k < 8; ++k) work[k * 8 + c] = dc;
      continue;
    }
    for (int k = 0; k < 8; ++k) x[k] = wrap(block[k * 8 + c]) * wrap(mult[k * 8 + c]);
    aan_idct_step<u32, int_ops>(x, y);
    for (int k = 0; k < 8; ++k) work[k * 8 + c] = y[k];
  }

  for (int r = 0; r < 8; ++r) {
    const u32* w = &work[r * 8];
    uint8_t* out = output[r] + column;
    if ((w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) == 0) {
      uint8_t v = limit[sar(w[0], 5) & 1023];
      for (int k = 0; k < 8; ++k) out[k] = v;
      continue;
    }
    aan_idct_step<u32, int_ops>(w, y);
    for (int k = 0; k < 8; ++k) out[k] = limit[sar(y[k], 5) & 1023];
  }
}

// ---- Float kernel (the same flow graph in single precision) ----

// The float kernel's operations, plain single precision.
struct float_ops {
  static float add(float a, float b) { return a + b; }
  static float sub(float a, float b) { return a - b; }
  static float r1414(float x) { return x * 1.414213562f; }
  static float r1847(float x) { return x * 1.847759065f; }
  static float r1082(float x) { return x * 1.082392200f; }
  static float less_r2613(float z5, float x) { return z5 - x * 2.613125930f; }
};

// Nearest integer, ties to even. Only corrupt data can push a value beyond
// int32; those are clamped first so the conversion stays defined (such a
// sample is garbage either way; NaN lands on the lower bound).
inline int32_t round_even(float v) {
  if (!(v > -1073741824.0f)) v = -1073741824.0f;
  if (v > 1073741824.0f) v = 1073741824.0f;
  return static_cast<int32_t>(std::nearbyint(v));
}

void float_8x8(const int16_t* block, const void* multipliers, const uint8_t* limit,
               uint8_t* const* output, uint32_t column) {
  const auto* mult = static_cast<const float*>(multipliers);
  if (ac_zero(block)) {
    // Every row of the work array is (DC x m, 0, ..., 0), which the flow
    // graph passes through unchanged (adding or subtracting zeros).
    const float dc = static_cast<float>(block[0]) * mult[0];
    fill(output, column, 8, limit[sar(wrap(round_even(dc)) + 4u, 3) & 1023]);
    return;
  }
  float work[64];
  float x[8], y[8];

  for (int c = 0; c < 8; ++c) {
    if (column_ac_zero(block, c)) {
      float dc = static_cast<float>(block[c]) * mult[c];
      for (int k = 0; k < 8; ++k) work[k * 8 + c] = dc;
      continue;
    }
    for (int k = 0; k < 8; ++k) x[k] = static_cast<float>(block[k * 8 + c]) * mult[k * 8 + c];
    aan_idct_step<float, float_ops>(x, y);
    for (int k = 0; k < 8; ++k) work[k * 8 + c] = y[k];
  }

  // No zero-row shortcut here: the rounding of every output is fixed.
  for (int r = 0; r < 8; ++r) {
    uint8_t* out = output[r] + column;
    aan_idct_step<float, float_ops>(&work[r * 8], y);
    for (int k = 0; k < 8; ++k) out[k] = limit[sar(wrap(round_even(y[k])) + 4u, 3) & 1023];
  }
}

// ---- Reduced sizes ----

void reduced_4x4(const int16_t* block, const void* multipliers, const uint8_t* limit,
                 uint8_t* const* output, uint32_t column) {
  const auto* mult = static_cast<const int32_t*>(multipliers);
  if (ac_zero(block)) {
    fill(output, column, 4, flat_accurate(block, mult, limit));
    return;
  }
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
    reduced_idct_step4(x, y);
    for (int k = 0; k < 4; ++k) work[k * 8 + c] = wrap(sar(y[k] + 2048u, 12));
  }

  for (int r = 0; r < 4; ++r) {
    const u32* w = &work[r * 8];
    uint8_t* out = output[r] + column;
    if ((w[1] | w[2] | w[3] | w[5] | w[6] | w[7]) == 0) {
      uint8_t v = limit[sar(w[0] + 16u, 5) & 1023];
      for (int k = 0; k < 4; ++k) out[k] = v;
      continue;
    }
    reduced_idct_step4(w, y);
    for (int k = 0; k < 4; ++k) out[k] = limit[sar(y[k] + 262144u, 19) & 1023];
  }
}

void reduced_2x2(const int16_t* block, const void* multipliers, const uint8_t* limit,
                 uint8_t* const* output, uint32_t column) {
  const auto* mult = static_cast<const int32_t*>(multipliers);
  if (ac_zero(block)) {
    fill(output, column, 2, flat_accurate(block, mult, limit));
    return;
  }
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
    reduced_idct_step2(x, y);
    work[c] = wrap(sar(y[0] + 4096u, 13));
    work[8 + c] = wrap(sar(y[1] + 4096u, 13));
  }

  for (int r = 0; r < 2; ++r) {
    const u32* w = &work[r * 8];
    uint8_t* out = output[r] + column;
    if ((w[1] | w[3] | w[5] | w[7]) == 0) {
      out[0] = out[1] = limit[sar(w[0] + 16u, 5) & 1023];
      continue;
    }
    reduced_idct_step2(w, y);
    out[0] = limit[sar(y[0] + 524288u, 20) & 1023];
    out[1] = limit[sar(y[1] + 524288u, 20) & 1023];
  }
}

// The block's mean; no other coefficient is read.
void reduced_1x1(const int16_t* block, const void* multipliers, const uint8_t* limit,
                 uint8_t* const* output, uint32_t column) {
  output[0][column] = flat_accurate(block, static_cast<const int32_t*>(multipliers), limit);
}

}  // namespace

void init_idct_kernels(idct_kernels* table, uint32_t cpu_flags) {
  table->accurate_8x8 = accurate_8x8;
  table->fast_8x8 = fast_8x8;
  table->float_8x8 = float_8x8;
  table->reduced_4x4 = reduced_4x4;
  table->reduced_2x2 = reduced_2x2;
  table->reduced_1x1 = reduced_1x1;
#if TESSERA_ARCH_KERNELS
  init_idct_kernels_arch(table, cpu_flags);
#else
  (void)cpu_flags;
#endif
}

}  // namespace tessera
