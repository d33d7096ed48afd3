// Forward DCT manager and its three kernels (accurate integer, fast integer,
// float), with quantization by per-slot divisor tables.
#include "encode/forward_dct.h"

#include "frame/allocator.h"
#include "frame/errors.h"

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

// Accurate kernel constants: round(x * 2^13).
constexpr int32_t CONST_FRAC_BITS = 13;
constexpr int32_t MID_PASS_BITS = 2;
constexpr int32_t C0_298 = 2446;
constexpr int32_t C0_390 = 3196;
constexpr int32_t C0_541 = 4433;
constexpr int32_t C0_765 = 6270;
constexpr int32_t C0_899 = 7373;
constexpr int32_t C1_175 = 9633;
constexpr int32_t C1_501 = 12299;
constexpr int32_t C1_847 = 15137;
constexpr int32_t C1_961 = 16069;
constexpr int32_t C2_053 = 16819;
constexpr int32_t C2_562 = 20995;
constexpr int32_t C3_072 = 25172;

// Round-to-nearest arithmetic right shift.
constexpr int32_t descale(int32_t x, int32_t n) { return (x + (1 << (n - 1))) >> n; }

// One 1-D pass of the accurate kernel over 8 values `stride` apart.
// The first pass keeps MID_PASS_BITS extra fraction bits; the second removes
// them together with the constants' 13 bits.
template <bool kFirstPass>
inline void llm_pass(int32_t* d, int32_t stride) {
  constexpr int32_t n =
      kFirstPass ? CONST_FRAC_BITS - MID_PASS_BITS : CONST_FRAC_BITS + MID_PASS_BITS;
  const int32_t t0 = d[0] + d[7 * stride], t7 = d[0] - d[7 * stride];
  const int32_t t1 = d[stride] + d[6 * stride], t6 = d[stride] - d[6 * stride];
  const int32_t t2 = d[2 * stride] + d[5 * stride], t5 = d[2 * stride] - d[5 * stride];
  const int32_t t3 = d[3 * stride] + d[4 * stride], t4 = d[3 * stride] - d[4 * stride];

  const int32_t e10 = t0 + t3, e13 = t0 - t3, e11 = t1 + t2, e12 = t1 - t2;
  if constexpr (kFirstPass) {
    d[0] = (e10 + e11) * (1 << MID_PASS_BITS);
    d[4 * stride] = (e10 - e11) * (1 << MID_PASS_BITS);
  } else {
    d[0] = descale(e10 + e11, MID_PASS_BITS);
    d[4 * stride] = descale(e10 - e11, MID_PASS_BITS);
  }
  const int32_t even = (e12 + e13) * C0_541;
  d[2 * stride] = descale(even + e13 * C0_765, n);
  d[6 * stride] = descale(even - e12 * C1_847, n);

  int32_t z1 = t4 + t7, z2 = t5 + t6, z3 = t4 + t6, z4 = t5 + t7;
  const int32_t z5 = (z3 + z4) * C1_175;
  z1 = -z1 * C0_899;
  z2 = -z2 * C2_562;
  z3 = z5 - z3 * C1_961;
  z4 = z5 - z4 * C0_390;
  d[7 * stride] = descale(t4 * C0_298 + z1 + z3, n);
  d[5 * stride] = descale(t5 * C2_053 + z2 + z4, n);
  d[3 * stride] = descale(t6 * C3_072 + z2 + z3, n);
  d[stride] = descale(t7 * C1_501 + z1 + z4, n);
}

// AAN products: 8-bit fixed-point constants, truncating shift.
constexpr int32_t mul8(int32_t x, int32_t k) { return (x * k) >> 8; }

template <class T>
struct aan_ops;
template <>
struct aan_ops<int32_t> {
  static int32_t r0707(int32_t x) { return mul8(x, 181); }
  static int32_t r0382(int32_t x) { return mul8(x, 98); }
  static int32_t r0541(int32_t x) { return mul8(x, 139); }
  static int32_t r1306(int32_t x) { return mul8(x, 334); }
};
template <>
struct aan_ops<float> {
  static float r0707(float x) { return x * 0.707106781f; }
  static float r0382(float x) { return x * 0.382683433f; }
  static float r0541(float x) { return x * 0.541196100f; }
  static float r1306(float x) { return x * 1.306562965f; }
};

// One 1-D AAN pass; the integer and float kernels share this body.
template <class T>
inline void aan_pass(T* d, int32_t stride) {
  using ops = aan_ops<T>;
  const T t0 = d[0] + d[7 * stride], t7 = d[0] - d[7 * stride];
  const T t1 = d[stride] + d[6 * stride], t6 = d[stride] - d[6 * stride];
  const T t2 = d[2 * stride] + d[5 * stride], t5 = d[2 * stride] - d[5 * stride];
  const T t3 = d[3 * stride] + d[4 * stride], t4 = d[3 * stride] - d[4 * stride];

  const T e10 = t0 + t3, e13 = t0 - t3, e11 = t1 + t2, e12 = t1 - t2;
  d[0] = e10 + e11;
  d[4 * stride] = e10 - e11;
  const T z1 = ops::r0707(e12 + e13);
  d[2 * stride] = e13 + z1;
  d[6 * stride] = e13 - z1;

  const T o10 = t4 + t5, o11 = t5 + t6, o12 = t6 + t7;
  const T z5 = ops::r0382(o10 - o12);
  const T z2 = ops::r0541(o10) + z5;
  const T z4 = ops::r1306(o12) + z5;
  const T z3 = ops::r0707(o11);
  const T z11 = t7 + z3, z13 = t7 - z3;
  d[5 * stride] = z13 + z2;
  d[3 * stride] = z13 - z2;
  d[stride] = z11 + z4;
  d[7 * stride] = z11 - z4;
}

template <class T>
void aan_kernel(T* ws) {
  for (int32_t r = 0; r < BLOCK_SIZE; r++) aan_pass<T>(ws + r * BLOCK_SIZE, 1);
  for (int32_t c = 0; c < BLOCK_SIZE; c++) aan_pass<T>(ws + c, BLOCK_SIZE);
}

// Loads one 8x8 block of samples, centred on zero.
template <class T>
inline void load_block(T* ws, sample_rows input, uint32_t start_row, uint32_t col) {
  for (int32_t r = 0; r < BLOCK_SIZE; r++) {
    const sample_t* row = input[start_row + static_cast<uint32_t>(r)] + col;
    for (int32_t c = 0; c < BLOCK_SIZE; c++)
      ws[r * BLOCK_SIZE + c] = static_cast<T>(static_cast<int32_t>(row[c]) - SAMPLE_CENTER);
  }
}

void transform_blocks_int(jpeg_compressor* obj, jpeg_component* comp, sample_rows input,
                          block_row output, uint32_t start_row, uint32_t start_col,
                          uint32_t block_count) {
  forward_dct* fdct = obj->fdct;
  const fdct_int_kernel kernel = fdct->int_kernel;
  const int32_t* divisors = fdct->int_quant_divisors[comp->quant_slot];
  const uint64_t* magics = fdct->int_quant_magics[comp->quant_slot];
  int32_t ws[BLOCK_AREA];
  for (uint32_t k = 0; k < block_count; k++) {
    load_block(ws, input, start_row, start_col + k * BLOCK_SIZE);
    kernel(ws);
    coef_t* out = output[k];
    // Same results as quantize_coefficient, without a division.
    for (int32_t i = 0; i < BLOCK_AREA; i++)
      out[i] = static_cast<coef_t>(quantize_by_magic(ws[i], divisors[i], magics[i]));
  }
}

void transform_blocks_float(jpeg_compressor* obj, jpeg_component* comp, sample_rows input,
                            block_row output, uint32_t start_row, uint32_t start_col,
                            uint32_t block_count) {
  forward_dct* fdct = obj->fdct;
  const fdct_float_kernel kernel = fdct->float_kernel;
  const float* reciprocals = fdct->float_quant_reciprocals[comp->quant_slot];
  float ws[BLOCK_AREA];
  for (uint32_t k = 0; k < block_count; k++) {
    load_block(ws, input, start_row, start_col + k * BLOCK_SIZE);
    kernel(ws);
    coef_t* out = output[k];
    for (int32_t i = 0; i < BLOCK_AREA; i++) {
      // The offset makes truncation round to nearest (halves up) for every
      // value the transform can produce, negative ones included.
      const float v = ws[i] * reciprocals[i];
      out[i] = static_cast<coef_t>(static_cast<int32_t>(v + 16384.5f) - 16384);
    }
  }
}

// A zero quantizer would divide by zero; it is coded as given but divided
// as 1 (the finest step), which is what a decoder multiplying by 0 cannot
// reproduce anyway.
inline int64_t quantizer(const jpeg_quant_table* table, int32_t i) {
  return table->values[i] == 0 ? 1 : table->values[i];
}

void setup_pass(jpeg_compressor* obj) {
  forward_dct* fdct = obj->fdct;
  for (int32_t ci = 0; ci < obj->component_count; ci++) {
    const int32_t slot = obj->components[ci].quant_slot;
    if (slot < 0 || slot >= QUANT_SLOTS || obj->quant_tables[slot] == nullptr) {
      raise_error(obj, msg::quant_table_undefined, slot);
      return;
    }
    const jpeg_quant_table* table = obj->quant_tables[slot];
    switch (obj->dct_method) {
      case DCT_ACCURATE_INT:
      case DCT_FAST_INT: {
        int32_t*& divisors = fdct->int_quant_divisors[slot];
        uint64_t*& magics = fdct->int_quant_magics[slot];
        if (divisors == nullptr) divisors = alloc_small<int32_t>(obj, POOL_PER_IMAGE, BLOCK_AREA);
        if (magics == nullptr) magics = alloc_small<uint64_t>(obj, POOL_PER_IMAGE, BLOCK_AREA);
        for (int32_t i = 0; i < BLOCK_AREA; i++) {
          const int64_t q = quantizer(table, i);
          divisors[i] = obj->dct_method == DCT_ACCURATE_INT
                            ? static_cast<int32_t>(q * 8)
                            : static_cast<int32_t>((q * aan_int_scales[i] + 1024) >> 11);
          magics[i] = quantize_magic(divisors[i]);
        }
        break;
      }
      case DCT_FLOAT: {
        float*& reciprocals = fdct->float_quant_reciprocals[slot];
        if (reciprocals == nullptr)
          reciprocals = alloc_small<float>(obj, POOL_PER_IMAGE, BLOCK_AREA);
        for (int32_t r = 0; r < BLOCK_SIZE; r++)
          for (int32_t c = 0; c < BLOCK_SIZE; c++) {
            const int32_t i = r * BLOCK_SIZE + c;
            const double q = static_cast<double>(quantizer(table, i));
            reciprocals[i] =
                static_cast<float>(1.0 / (q * aan_row_factors[r] * aan_row_factors[c] * 8.0));
          }
        break;
      }
      default:
        raise_error(obj, msg::feature_omitted);
        return;
    }
  }
}

}  // namespace

void fdct_llm_int(int32_t* ws) {
  for (int32_t r = 0; r < BLOCK_SIZE; r++) llm_pass<true>(ws + r * BLOCK_SIZE, 1);
  for (int32_t c = 0; c < BLOCK_SIZE; c++) llm_pass<false>(ws + c, BLOCK_SIZE);
}

void fdct_aan_int(int32_t* ws) { aan_kernel<int32_t>(ws); }

void fdct_aan_float(float* ws) { aan_kernel<float>(ws); }

void create_forward_dct(jpeg_compressor* obj) {
  forward_dct* fdct = alloc_small<forward_dct>(obj, POOL_PER_IMAGE);
  obj->fdct = fdct;
  fdct->setup_pass = setup_pass;
  fdct->transform_blocks = transform_blocks_int;
  fdct->int_kernel = fdct_llm_int;
  fdct->float_kernel = fdct_aan_float;
  for (int32_t i = 0; i < QUANT_SLOTS; i++) {
    fdct->int_quant_divisors[i] = nullptr;
    fdct->float_quant_reciprocals[i] = nullptr;
    fdct->int_quant_magics[i] = nullptr;
  }
  switch (obj->dct_method) {
    case DCT_ACCURATE_INT:
      break;
    case DCT_FAST_INT:
      fdct->int_kernel = fdct_aan_int;
      break;
    case DCT_FLOAT:
      fdct->transform_blocks = transform_blocks_float;
      break;
    default:
      raise_error(obj, msg::feature_omitted);
      break;
  }
}

}  // namespace tessera
