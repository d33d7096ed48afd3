// Inverse DCT manager: kernel choice per component and the multiplier tables
// the kernels dequantize with. The kernels themselves live in the kernel layer.
#include "decode/idct.h"

#include <cstring>

#include "dsp/cpu.h"
#include "dsp/idct.h"
#include "dsp/idct12.h"
#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/utils.h"

namespace tessera {

// f[0] = 1, f[k] = cos(k * pi / 16) * sqrt(2), to the precision the fast and
// float tables are defined with.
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

struct idct_state {
  inverse_dct pub;
  int32_t built_method[MAX_COMPONENTS];  // -1: multiplier table never built
  idct_kernels kernels;                  // this processor's kernels, chosen once
};

idct_state* state_of(jpeg_decompressor* obj) { return reinterpret_cast<idct_state*>(obj->idct); }

// The kernel call the coefficient buffer makes, forwarded to one slot of the
// object's table: the component's multiplier table and the object's
// range-limit table are the kernel's only other inputs.
template <idct_fn idct_kernels::*slot>
void run_slot(jpeg_decompressor* obj, const jpeg_component* component, const coef_t* block,
              sample_rows output, uint32_t column) {
  (state_of(obj)->kernels.*slot)(block, component->dct_multipliers,
                                 obj->range_limit + SAMPLE_CENTER, output, column);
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
        kernel = run_slot<&idct_kernels::reduced_1x1>;
        break;
      case 2:
        kernel = run_slot<&idct_kernels::reduced_2x2>;
        break;
      case 4:
        kernel = run_slot<&idct_kernels::reduced_4x4>;
        break;
      case 8:
        method = stored_method(obj);
        // 12-bit samples have the accurate kernel in every method's slot,
        // over the plain multiplier table.
        if (obj->precision > 8 &&
            (method == DCT_ACCURATE_INT || method == DCT_FAST_INT || method == DCT_FLOAT))
          method = DCT_ACCURATE_INT;
        switch (method) {
          case DCT_ACCURATE_INT:
            kernel = run_slot<&idct_kernels::accurate_8x8>;
            break;
          case DCT_FAST_INT:
            kernel = run_slot<&idct_kernels::fast_8x8>;
            break;
          case DCT_FLOAT:
            kernel = run_slot<&idct_kernels::float_8x8>;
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
  if (obj->precision > 8)
    init_idct12_kernels(&self->kernels, cpu_flags());
  else
    init_idct_kernels(&self->kernels, cpu_flags());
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

}  // namespace tessera
