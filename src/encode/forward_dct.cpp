// Forward DCT manager: per-slot divisor tables and the choice of transform
// kernels (accurate integer, fast integer, float) from the kernel layer.
#include "encode/forward_dct.h"

#include "dsp/cpu.h"
#include "dsp/fdct12.h"
#include "frame/allocator.h"
#include "frame/errors.h"

namespace tessera {
namespace {

// Only the row offset is applied here; the column goes to the kernel along with the block count.
// The divisor table of the component's slot must already have been built by setup_pass.
void transform_blocks_int(jpeg_compressor* obj, jpeg_component* comp, sample_rows input,
                          block_row output, uint32_t start_row, uint32_t start_col,
                          uint32_t block_count) {
  forward_dct* fdct = obj->fdct;
  fdct->int_blocks(input + start_row, start_col, output, block_count,
                   fdct->int_quant[comp->quant_slot]);
}

void transform_blocks_float(jpeg_compressor* obj, jpeg_component* comp, sample_rows input,
                            block_row output, uint32_t start_row, uint32_t start_col,
                            uint32_t block_count) {
  forward_dct* fdct = obj->fdct;
  fdct->float_blocks(input + start_row, start_col, output, block_count,
                     fdct->float_quant_reciprocals[comp->quant_slot]);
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
    // The slot range is tested before the table lookup, so a bad slot never indexes quant_tables.
    if (slot < 0 || slot >= QUANT_SLOTS || obj->quant_tables[slot] == nullptr) {
      raise_error(obj, msg::quant_table_undefined, slot);
      return;
    }
    const jpeg_quant_table* table = obj->quant_tables[slot];
    // 12-bit samples have the accurate transform at every method.
    const int32_t method = obj->precision > 8 ? DCT_ACCURATE_INT : obj->dct_method;
    switch (method) {
      case DCT_ACCURATE_INT:
      case DCT_FAST_INT: {
        // This is a reference into fdct, so the allocation is kept there: the first component or
        // pass that uses the slot allocates the table and later ones refill it in place.
        fdct_int_divisors*& quant = fdct->int_quant[slot];
        if (quant == nullptr) quant = alloc_small<fdct_int_divisors>(obj, POOL_PER_IMAGE);
        int32_t divisors[BLOCK_AREA];
        for (int32_t i = 0; i < BLOCK_AREA; i++) {
          const int64_t q = quantizer(table, i);
          // The accurate case scales by 8. The fast case folds a per-coefficient scale into the
          // divisor and rounds: with a scale of 16384, q = 16 gives (262144 + 1024) >> 11 = 128,
          // the same 16 * 8. The product is taken in 64 bits before narrowing.
          divisors[i] = method == DCT_ACCURATE_INT
                            ? static_cast<int32_t>(q * 8)
                            : static_cast<int32_t>((q * aan_int_scales[i] + 1024) >> 11);
        }
        build_fdct_int_divisors(quant, divisors);
        fdct->int_quant_divisors[slot] = quant->divisors;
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
            // A reciprocal lets the quantizer multiply instead of divide. The row and column
            // factors and the 8 are folded in, computed in double and narrowed once at the end.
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
  select_forward_dct_kernels(obj, cpu_flags());
  // This has to follow the kernel choice, which goes by dct_method and ignores precision. With
  // DCT_FLOAT and 12-bit samples only integer divisors were built above, so the float path must be
  // replaced here.
  if (obj->precision > 8) {
    fdct->transform_blocks = transform_blocks_int;
    fdct->int_blocks = fdct12_blocks;
  }
}

}  // namespace

// Sets only the kernel pair of the object's method and leaves the other pair as it was. The
// divisor tables are not touched, so changing the flags changes the code that runs but not the
// quantization.
void select_forward_dct_kernels(jpeg_compressor* obj, uint32_t cpu_flags) {
  forward_dct* fdct = obj->fdct;
  fdct_kernels kernels;
  init_fdct_kernels(&kernels, cpu_flags);
  switch (obj->dct_method) {
    case DCT_ACCURATE_INT:
      fdct->int_kernel = kernels.llm_int;
      fdct->int_blocks = kernels.llm_int_blocks;
      break;
    case DCT_FAST_INT:
      fdct->int_kernel = kernels.aan_int;
      fdct->int_blocks = kernels.aan_int_blocks;
      break;
    case DCT_FLOAT:
      fdct->float_kernel = kernels.aan_float;
      fdct->float_blocks = kernels.aan_float_blocks;
      break;
    default:
      raise_error(obj, msg::feature_omitted);
      return;
  }
}

void create_forward_dct(jpeg_compressor* obj) {
  forward_dct* fdct = alloc_small<forward_dct>(obj, POOL_PER_IMAGE);
  obj->fdct = fdct;
  fdct->setup_pass = setup_pass;
  fdct->transform_blocks = transform_blocks_int;
  // The portable kernels until the pass picks this CPU's.
  fdct->int_kernel = fdct_llm_int;
  fdct->float_kernel = fdct_aan_float;
  // The block kernels stay null until setup_pass has run, so transform_blocks must not be called
  // before it. The null table pointers below are what tells setup_pass to allocate.
  fdct->int_blocks = nullptr;
  fdct->float_blocks = nullptr;
  for (int32_t i = 0; i < QUANT_SLOTS; i++) {
    fdct->int_quant_divisors[i] = nullptr;
    fdct->float_quant_reciprocals[i] = nullptr;
    fdct->int_quant[i] = nullptr;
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
