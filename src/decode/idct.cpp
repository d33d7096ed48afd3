// Inverse DCT manager and the full-size kernels. Each kernel dequantizes while
// it transforms, runs a 1-D transform down the columns into a work array and
// along the rows into samples, and maps results through the range-limit table.
#include "decode/idct.h"

#include <cmath>
#include <cstring>

#include "decode/idct_avx2.h"
#include "decode/idct_reduced.h"
#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/utils.h"

namespace tessera {

// f[0] = 1, f[k] = cos(k * pi / 16) * sqrt(2), to the precision the fast and
// float tables are specified with.
constexpr std::array<double, BLOCK_SIZE> float_idct_factors = {
    1.0, 1.387039845, 1.306562965, 1.175875602, 1.0, 0.785694958, 0.541196100, 0.275899379};

namespace {

// round(16384 * f[r] * f[c]); the products are positive, so adding one half
// and truncating rounds them.
constexpr std::array<int16_t, BLOCK_AREA> make_fast_scales() {
  std::array<int16_t, BLOCK_AREA> t{};
  for (int r = 0; r < BLOCK_SIZE; ++r)
    for (int c = 0; c < BLOCK_SIZE; ++c)
      t[r * 8 + c] =
          static_cast<int16_t>(16384.0 * float_idct_factors[r] * float_idct_factors[c] + 0.5);
  return t;
}

}  // namespace

constexpr std::array<int16_t, BLOCK_AREA> fast_idct_scales = make_fast_scales();

namespace {

// Integer kernels compute modulo 2^32: products and sums are formed in
// unsigned arithmetic (identical bits to two's-complement wraparound, without
// undefined behaviour on hostile coefficients) and only the descaling right
// shifts are taken on the signed value.
using u32 = uint32_t;
inline int32_t sar(u32 v, int n) { return static_cast<int32_t>(v) >> n; }
inline u32 wrap(int32_t v) { return static_cast<u32>(v); }

struct idct_state {
  inverse_dct pub;
  int32_t built_method[MAX_COMPONENTS];  // -1: multiplier table never built
  // Full-size kernels for this processor (scalar or bit-exact AVX2).
  idct_kernel accurate_kernel;
  idct_kernel fast_kernel;
  idct_kernel float_kernel;
};

idct_state* state_of(jpeg_decompressor* obj) { return reinterpret_cast<idct_state*>(obj->idct); }

// ---- Accurate integer kernel (12 multiplications, constants scaled 2^13) ----

// One 1-D step; x are the eight inputs, y the outputs, all modulo 2^32.
inline void accurate_step(const u32 x[8], u32 y[8]) {
  u32 z1 = (x[2] + x[6]) * 4433u;
  u32 t2 = z1 - x[6] * 15137u;
  u32 t3 = z1 + x[2] * 6270u;
  u32 t0 = (x[0] + x[4]) << 13;
  u32 t1 = (x[0] - x[4]) << 13;
  u32 e0 = t0 + t3, e3 = t0 - t3, e1 = t1 + t2, e2 = t1 - t2;

  u32 a = x[7], b = x[5], c = x[3], d = x[1];
  z1 = a + d;
  u32 z2 = b + c, z3 = a + c, z4 = b + d;
  u32 z5 = (z3 + z4) * 9633u;
  a *= 2446u;
  b *= 16819u;
  c *= 25172u;
  d *= 12299u;
  z1 *= wrap(-7373);
  z2 *= wrap(-20995);
  z3 = z3 * wrap(-16069) + z5;
  z4 = z4 * wrap(-3196) + z5;
  u32 o0 = a + z1 + z3, o1 = b + z2 + z4, o2 = c + z2 + z3, o3 = d + z1 + z4;

  y[0] = e0 + o3;
  y[7] = e0 - o3;
  y[1] = e1 + o2;
  y[6] = e1 - o2;
  y[2] = e2 + o1;
  y[5] = e2 - o1;
  y[3] = e3 + o0;
  y[4] = e3 - o0;
}

// Rows 1..7 of column c hold only zeros.
inline bool column_ac_zero(const coef_t* block, int c) {
  for (int k = 1; k < 8; ++k)
    if (block[k * 8 + c] != 0) return false;
  return true;
}

// ---- Fast integer kernel (5 multiplications, constants scaled 2^8) ----

// (x * k) >> 8 without rounding.
inline u32 fmul(u32 x, int32_t k) { return wrap(sar(x * wrap(k), 8)); }

inline void fast_step(const u32 x[8], u32 y[8]) {
  u32 s10 = x[0] + x[4], s11 = x[0] - x[4];
  u32 s13 = x[2] + x[6];
  u32 s12 = fmul(x[2] - x[6], 362) - s13;
  u32 e0 = s10 + s13, e3 = s10 - s13, e1 = s11 + s12, e2 = s11 - s12;

  u32 z13 = x[5] + x[3], z10 = x[5] - x[3];
  u32 z11 = x[1] + x[7], z12 = x[1] - x[7];
  u32 o7 = z11 + z13;
  u32 r11 = fmul(z11 - z13, 362);
  u32 z5 = fmul(z10 + z12, 473);
  u32 r10 = fmul(z12, 277) - z5;
  u32 r12 = fmul(z10, -669) + z5;
  u32 o6 = r12 - o7;
  u32 o5 = r11 - o6;
  u32 o4 = r10 + o5;

  y[0] = e0 + o7;
  y[7] = e0 - o7;
  y[1] = e1 + o6;
  y[6] = e1 - o6;
  y[2] = e2 + o5;
  y[5] = e2 - o5;
  y[4] = e3 + o4;
  y[3] = e3 - o4;
}

// ---- Float kernel (the same flow graph in single precision) ----

inline void float_step(const float x[8], float y[8]) {
  float s10 = x[0] + x[4], s11 = x[0] - x[4];
  float s13 = x[2] + x[6];
  float s12 = (x[2] - x[6]) * 1.414213562f - s13;
  float e0 = s10 + s13, e3 = s10 - s13, e1 = s11 + s12, e2 = s11 - s12;

  float z13 = x[5] + x[3], z10 = x[5] - x[3];
  float z11 = x[1] + x[7], z12 = x[1] - x[7];
  float o7 = z11 + z13;
  float r11 = (z11 - z13) * 1.414213562f;
  float z5 = (z10 + z12) * 1.847759065f;
  float r10 = z12 * 1.082392200f - z5;
  float r12 = z5 - z10 * 2.613125930f;
  float o6 = r12 - o7;
  float o5 = r11 - o6;
  float o4 = r10 + o5;

  y[0] = e0 + o7;
  y[7] = e0 - o7;
  y[1] = e1 + o6;
  y[6] = e1 - o6;
  y[2] = e2 + o5;
  y[5] = e2 - o5;
  y[4] = e3 + o4;
  y[3] = e3 - o4;
}

// Nearest integer, ties to even. Only corrupt data can push a value beyond
// int32; those are clamped first so the conversion stays defined (such a
// sample is garbage either way).
inline int32_t round_even(float v) {
  if (!(v > -1073741824.0f)) v = -1073741824.0f;
  if (v > 1073741824.0f) v = 1073741824.0f;
  return static_cast<int32_t>(std::nearbyint(v));
}

// ---- Manager ----

// The field as the caller stored it: a C caller may leave any int there, which
// is not a valid value of the C++ enumeration, so it is read as an int.
int32_t stored_method(const jpeg_decompressor* obj) {
  static_assert(sizeof obj->dct_method == sizeof(int32_t));
  int32_t method;
  std::memcpy(&method, &obj->dct_method, sizeof method);
  return method;
}

void setup_pass(jpeg_decompressor* obj) {
  idct_state* self = state_of(obj);
  for (int32_t ci = 0; ci < obj->component_count; ++ci) {
    jpeg_component* comp = &obj->components[ci];
    int32_t method = DCT_ACCURATE_INT;
    idct_kernel kernel = nullptr;
    switch (comp->scaled_block) {
      case 1:
        kernel = idct_1x1;
        break;
      case 2:
        kernel = idct_2x2;
        break;
      case 4:
        kernel = idct_4x4;
        break;
      case 8:
        method = stored_method(obj);
        switch (method) {
          case DCT_ACCURATE_INT:
            kernel = self->accurate_kernel;
            break;
          case DCT_FAST_INT:
            kernel = self->fast_kernel;
            break;
          case DCT_FLOAT:
            kernel = self->float_kernel;
            break;
          default:
            raise_error(obj, msg::feature_omitted);
            return;
        }
        break;
      default:
        raise_error(obj, msg::idct_size_unsupported, comp->scaled_block);
        return;
    }
    self->pub.idct_method[ci] = kernel;

    // Tables are rebuilt only when the method changes; a component whose
    // first scan has not arrived keeps its table (possibly still all zero).
    if (!comp->needed || self->built_method[ci] == method || comp->latched_qtable == nullptr)
      continue;
    self->built_method[ci] = method;
    const uint16_t* q = comp->latched_qtable->values;
    switch (method) {
      case DCT_ACCURATE_INT: {
        auto* m = static_cast<int32_t*>(comp->dct_multipliers);
        for (int i = 0; i < BLOCK_AREA; ++i) m[i] = q[i];
        break;
      }
      case DCT_FAST_INT: {
        auto* m = static_cast<int32_t*>(comp->dct_multipliers);
        for (int i = 0; i < BLOCK_AREA; ++i)
          m[i] = static_cast<int32_t>((int64_t{q[i]} * fast_idct_scales[i] + 2048) >> 12);
        break;
      }
      case DCT_FLOAT: {
        auto* m = static_cast<float*>(comp->dct_multipliers);
        for (int r = 0; r < BLOCK_SIZE; ++r)
          for (int c = 0; c < BLOCK_SIZE; ++c)
            m[r * 8 + c] =
                static_cast<float>(q[r * 8 + c] * float_idct_factors[r] * float_idct_factors[c]);
        break;
      }
      default:
        raise_error(obj, msg::feature_omitted);
        return;
    }
  }
}

}  // namespace

void create_inverse_dct(jpeg_decompressor* obj) {
  auto* self = alloc_small<idct_state>(obj, POOL_PER_IMAGE);
  obj->idct = &self->pub;
  self->pub.setup_pass = setup_pass;
  const bool avx2 = idct_avx2_available();
  self->accurate_kernel = avx2 ? idct_accurate_8x8_avx2 : idct_accurate_8x8;
  self->fast_kernel = avx2 ? idct_fast_8x8_avx2 : idct_fast_8x8;
  self->float_kernel = avx2 ? idct_float_8x8_avx2 : idct_float_8x8;
  for (int32_t ci = 0; ci < MAX_COMPONENTS; ++ci) {
    self->pub.idct_method[ci] = nullptr;
    self->built_method[ci] = -1;
  }
  // Room for 64 four-byte entries (int32_t or float); all zero until the
  // component's quantization table is known, which makes blocks flat 128.
  for (int32_t ci = 0; ci < obj->component_count; ++ci) {
    auto* table = alloc_small<int32_t>(obj, POOL_PER_IMAGE, BLOCK_AREA);
    zero_fill(table, BLOCK_AREA * sizeof(int32_t));
    obj->components[ci].dct_multipliers = table;
  }
}

void idct_accurate_8x8(jpeg_decompressor* obj, const jpeg_component* component, const coef_t* block,
                       sample_rows output, uint32_t column) {
  const auto* mult = static_cast<const int32_t*>(component->dct_multipliers);
  const sample_t* limit = obj->range_limit + SAMPLE_CENTER;
  int32_t work[BLOCK_AREA];
  u32 x[8], y[8];

  // Pass 1: columns into the work array, with 2 extra fraction bits.
  for (int c = 0; c < 8; ++c) {
    if (column_ac_zero(block, c)) {
      int32_t dc = static_cast<int32_t>(wrap(block[c]) * wrap(mult[c]) << 2);
      for (int k = 0; k < 8; ++k) work[k * 8 + c] = dc;
      continue;
    }
    for (int k = 0; k < 8; ++k) x[k] = wrap(block[k * 8 + c]) * wrap(mult[k * 8 + c]);
    accurate_step(x, y);
    for (int k = 0; k < 8; ++k) work[k * 8 + c] = sar(y[k] + 1024u, 11);
  }

  // Pass 2: rows into samples; the range-limit lookup adds the level shift.
  for (int r = 0; r < 8; ++r) {
    const int32_t* w = &work[r * 8];
    sample_t* out = output[r] + column;
    if ((w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) == 0) {
      sample_t v = limit[sar(wrap(w[0]) + 16u, 5) & 1023];
      for (int k = 0; k < 8; ++k) out[k] = v;
      continue;
    }
    for (int k = 0; k < 8; ++k) x[k] = wrap(w[k]);
    accurate_step(x, y);
    for (int k = 0; k < 8; ++k) out[k] = limit[sar(y[k] + 131072u, 18) & 1023];
  }
}

void idct_fast_8x8(jpeg_decompressor* obj, const jpeg_component* component, const coef_t* block,
                   sample_rows output, uint32_t column) {
  const auto* mult = static_cast<const int32_t*>(component->dct_multipliers);
  const sample_t* limit = obj->range_limit + SAMPLE_CENTER;
  u32 work[BLOCK_AREA];
  u32 x[8], y[8];

  for (int c = 0; c < 8; ++c) {
    if (column_ac_zero(block, c)) {
      u32 dc = wrap(block[c]) * wrap(mult[c]);
      for (int k = 0; k < 8; ++k) work[k * 8 + c] = dc;
      continue;
    }
    for (int k = 0; k < 8; ++k) x[k] = wrap(block[k * 8 + c]) * wrap(mult[k * 8 + c]);
    fast_step(x, y);
    for (int k = 0; k < 8; ++k) work[k * 8 + c] = y[k];
  }

  for (int r = 0; r < 8; ++r) {
    const u32* w = &work[r * 8];
    sample_t* out = output[r] + column;
    if ((w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) == 0) {
      sample_t v = limit[sar(w[0], 5) & 1023];
      for (int k = 0; k < 8; ++k) out[k] = v;
      continue;
    }
    fast_step(w, y);
    for (int k = 0; k < 8; ++k) out[k] = limit[sar(y[k], 5) & 1023];
  }
}

void idct_float_8x8(jpeg_decompressor* obj, const jpeg_component* component, const coef_t* block,
                    sample_rows output, uint32_t column) {
  const auto* mult = static_cast<const float*>(component->dct_multipliers);
  const sample_t* limit = obj->range_limit + SAMPLE_CENTER;
  float work[BLOCK_AREA];
  float x[8], y[8];

  for (int c = 0; c < 8; ++c) {
    if (column_ac_zero(block, c)) {
      float dc = static_cast<float>(block[c]) * mult[c];
      for (int k = 0; k < 8; ++k) work[k * 8 + c] = dc;
      continue;
    }
    for (int k = 0; k < 8; ++k) x[k] = static_cast<float>(block[k * 8 + c]) * mult[k * 8 + c];
    float_step(x, y);
    for (int k = 0; k < 8; ++k) work[k * 8 + c] = y[k];
  }

  // No zero-row shortcut here: the rounding of every output is fixed.
  for (int r = 0; r < 8; ++r) {
    sample_t* out = output[r] + column;
    float_step(&work[r * 8], y);
    for (int k = 0; k < 8; ++k) out[k] = limit[sar(wrap(round_even(y[k])) + 4u, 3) & 1023];
  }
}

}  // namespace tessera
