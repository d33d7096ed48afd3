// Portable forward DCT kernels (the reference arithmetic) and the table
// that hands them, or their SIMD twins, to the forward DCT manager.
#include "dsp/fdct.h"

#include "dsp/cpu.h"
#include "dsp/fdct_passes.h"
#include "dsp/fdct_quantize.h"

namespace tessera {

// round(16384 * s[r] * s[c]) with s[0] = 1, s[k] = cos(k pi / 16) sqrt(2):
// the output scaling of the AAN kernels, in 14-bit fixed point.
const int16_t aan_int_scales[BLOCK_AREA] = {
    16384, 22725, 21407, 19266, 16384, 12873, 8867,  4520,  //
    22725, 31521, 29692, 26722, 22725, 17855, 12299, 6270,  //
    21407, 29692, 27969, 25172, 21407, 16819, 11585, 5906,  //
    19266, 26722, 25172, 22654, 19266, 15137, 10426, 5315,  //
    16384, 22725, 21407, 19266, 16384, 12873, 8867,  4520,  //
    12873, 17855, 16819, 15137, 12873, 10114, 6967,  3552,  //
    8867,  12299, 11585, 10426, 8867,  6967,  4799,  2446,  //
    4520,  6270,  5906,  5315,  4520,  3552,  2446,  1247};

// s[k] of the AAN scaling, as stored (cos(k pi / 16) sqrt(2), s[0] = 1).
const double aan_row_factors[BLOCK_SIZE] = {1.0, 1.387039845, 1.306562965, 1.175875602,
                                            1.0, 0.785694958, 0.541196100, 0.275899379};

namespace {

struct aan_float_ops {
  static float r0707(float x) { return x * 0.707106781f; }
  static float r0382(float x) { return x * 0.382683433f; }
  static float r0541(float x) { return x * 0.541196100f; }
  static float r1306(float x) { return x * 1.306562965f; }
};

template <class T, class Ops>
void aan_kernel(T* ws) {
  for (int32_t r = 0; r < BLOCK_SIZE; r++) aan_pass<T, Ops>(ws + r * BLOCK_SIZE, 1);
  for (int32_t c = 0; c < BLOCK_SIZE; c++) aan_pass<T, Ops>(ws + c, BLOCK_SIZE);
}

// Loads one 8x8 block of samples, centred on zero.
template <class T>
inline void load_block(T* ws, const sample_t* const* rows, uint32_t col) {
  for (int32_t r = 0; r < BLOCK_SIZE; r++) {
    const sample_t* row = rows[r] + col;
    for (int32_t c = 0; c < BLOCK_SIZE; c++)
      ws[r * BLOCK_SIZE + c] = static_cast<T>(static_cast<int32_t>(row[c]) - SAMPLE_CENTER);
  }
}

void quantize_int(const int32_t* ws, coef_t* out, const fdct_int_divisors* q) {
  // Same results as quantize_coefficient, without a division.
  for (int32_t i = 0; i < BLOCK_AREA; i++)
    out[i] = static_cast<coef_t>(quantize_by_magic(ws[i], q->divisors[i], q->magics[i]));
}

template <fdct_int_kernel kKernel>
void int_blocks(const sample_t* const* rows, uint32_t start_col, coef_block* output,
                uint32_t block_count, const fdct_int_divisors* q) {
  int32_t ws[BLOCK_AREA];
  for (uint32_t k = 0; k < block_count; k++) {
    load_block(ws, rows, start_col + k * BLOCK_SIZE);
    kKernel(ws);
    quantize_int(ws, output[k], q);
  }
}

void float_blocks(const sample_t* const* rows, uint32_t start_col, coef_block* output,
                  uint32_t block_count, const float* reciprocals) {
  float ws[BLOCK_AREA];
  for (uint32_t k = 0; k < block_count; k++) {
    load_block(ws, rows, start_col + k * BLOCK_SIZE);
    fdct_aan_float(ws);
    coef_t* out = output[k];
    for (int32_t i = 0; i < BLOCK_AREA; i++) {
      // The offset makes truncation round to nearest (halves up) for every
      // value the transform can produce, negative ones included.
      const float v = ws[i] * reciprocals[i];
      out[i] = static_cast<coef_t>(static_cast<int32_t>(v + 16384.5f) - 16384);
    }
  }
}

}  // namespace

void fdct_llm_int(int32_t* ws) {
  for (int32_t r = 0; r < BLOCK_SIZE; r++) llm_pass<int32_t, true>(ws + r * BLOCK_SIZE, 1);
  for (int32_t c = 0; c < BLOCK_SIZE; c++) llm_pass<int32_t, false>(ws + c, BLOCK_SIZE);
}

void fdct_aan_int(int32_t* ws) { aan_kernel<int32_t, aan_fixed_ops<int32_t>>(ws); }

void fdct_aan_float(float* ws) { aan_kernel<float, aan_float_ops>(ws); }

void build_fdct_int_divisors(fdct_int_divisors* out, const int32_t* divisors) {
  for (int32_t i = 0; i < BLOCK_AREA; i++) {
    const int32_t d = divisors[i];
    out->divisors[i] = d;
    out->magics[i] = quantize_magic(d);
    if (d > kLaneDivisorLimit) {
      // |t| + d/2 < d for every transform output: the quotient is 0.
      out->halves[i] = 0;
      out->multipliers[i] = 0;
      out->shifts[i] = 0;
      out->shift_scales[i] = 0;
      continue;
    }
    uint32_t ceil_log2 = 0;
    while ((uint32_t{1} << ceil_log2) < static_cast<uint32_t>(d)) ceil_log2++;
    const uint32_t shift = 16 + ceil_log2;
    out->halves[i] = static_cast<uint32_t>(d) >> 1;
    out->multipliers[i] =
        static_cast<uint32_t>((uint64_t{1} << shift) / static_cast<uint64_t>(d) + 1);
    out->shifts[i] = shift;
    out->shift_scales[i] = uint32_t{1} << (32 - shift);
  }
}

void init_fdct_kernels(fdct_kernels* table, uint32_t cpu_flags) {
  table->llm_int = fdct_llm_int;
  table->aan_int = fdct_aan_int;
  table->aan_float = fdct_aan_float;
  table->quantize_int = quantize_int;
  table->llm_int_blocks = int_blocks<fdct_llm_int>;
  table->aan_int_blocks = int_blocks<fdct_aan_int>;
  table->aan_float_blocks = float_blocks;
#if TESSERA_ARCH_KERNELS
  init_fdct_kernels_arch(table, cpu_flags);
#else
  (void)cpu_flags;
#endif
}

}  // namespace tessera
