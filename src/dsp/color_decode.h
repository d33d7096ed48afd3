// Color-conversion kernels of the decoder: one output row of interleaved
// pixels from full-resolution component rows. Portable references in
// dsp/color_decode.cpp; the SSE and AVX2 twins give identical bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessera {

// The YCbCr-to-RGB terms with 16 fraction bits (256 entries each, indexed by
// the chroma sample) and the clamping table, which is indexed directly with
// values from -227 to 482 (0 below 0, the index itself up to 255, 255 above).
// The SIMD twins compute the same terms arithmetically and clamp by
// saturation; they are exact for the tables fill_ycc_tables makes.
struct ycc_tables {
  const int32_t* red_from_cr;
  const int32_t* blue_from_cb;
  const int32_t* green_from_cr;
  const int32_t* green_from_cb;
  const uint8_t* range_limit;
};

// Fills the four tables: 91881 = 1.402, 116130 = 1.772, 46802 = 0.71414 and
// 22554 = 0.34414, each times 65536 and rounded. The green terms stay
// scaled; green_from_cb carries the rounding half for their sum.
void fill_ycc_tables(int32_t* red_from_cr, int32_t* blue_from_cb, int32_t* green_from_cr,
                     int32_t* green_from_cb);

// One row: planes[c] is component c's row (as many planes as the conversion
// reads), `width` pixels go to `out`. `tables` is read only by the YCbCr
// conversions and may be null for the others.
using color_row_fn = void (*)(const ycc_tables* tables, const uint8_t* const* planes, uint8_t* out,
                              uint32_t width);

struct color_decode_kernels {
  // Y, Cb, Cr to four-byte pixels blue, green, red and a fourth byte that is
  // never written (it keeps what the caller's row held).
  color_row_fn ycc_to_bgrx;
  // Y, Cb, Cr, K to C, M, Y, K: the inverted RGB conversion, K unchanged.
  color_row_fn ycck_to_cmyk;
  // Gray to blue = green = red = y; the fourth byte is never written.
  color_row_fn gray_to_bgrx;
  // Plain interleave of three and of four planes, every byte written.
  color_row_fn interleave_3;
  color_row_fn interleave_4;
};

// Portable kernels in every slot, then the twins this CPU runs (cpu_flags
// as from cpu_flags(); 0 keeps the portable table).
void init_color_decode_kernels(color_decode_kernels* table, uint32_t cpu_flags);

// The twins of every level `cpu_flags` allows, over the portable table: the
// selection of the architecture this build compiles (dsp/x86/color_decode_x86.cpp on
// x86), called by init_color_decode_kernels.
void init_color_decode_kernels_arch(color_decode_kernels* table, uint32_t cpu_flags);

}  // namespace tessera
