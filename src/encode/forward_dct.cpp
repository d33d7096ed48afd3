// Forward DCT manager and its three kernels (accurate integer, fast integer,
// float), with quantization by per-slot divisor tables.
#include "encode/forward_dct.h"

#include "encode/fdct_passes.h"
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
  for (int32_t r = 0; r < BLOCK_SIZE; r++) llm_pass<int32_t, true>(ws + r * BLOCK_SIZE, 1);
  for (int32_t c = 0; c < BLOCK_SIZE; c++) llm_pass<int32_t, false>(ws + c, BLOCK_SIZE);
}

void fdct_aan_int(int32_t* ws) { aan_kernel<int32_t, aan_fixed_ops<int32_t>>(ws); }

void fdct_aan_float(float* ws) { aan_kernel<float, aan_float_ops>(ws); }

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
  // The AVX2 twins give the same coefficients, faster.
  const bool avx2 = cpu_has_avx2();
  switch (obj->dct_method) {
    case DCT_ACCURATE_INT:
      if (avx2) fdct->int_kernel = fdct_llm_int_avx2;
      break;
    case DCT_FAST_INT:
      fdct->int_kernel = avx2 ? fdct_aan_int_avx2 : fdct_aan_int;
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
