// Color encoder kernels: one caller row of interleaved pixels into one row of
// each component plane (BGRX or CMYK through the YCbCr weights, or plain
// channel extraction), one table filled per CPU level. Declarations and
// plain structs only: the SIMD files include this header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tessera/tessera.h"

namespace tessera {

// `tables` are the color encoder's ycc_tables (8 x 256 entries, the YCbCr
// weights times each sample value with the rounding terms folded in); the
// SIMD twins compute the same sums from the weights themselves. `out` holds
// one row pointer per plane; `width` pixels are converted.
using color_encode_row = void (*)(const int32_t* tables, const sample_t* in, sample_t* const* out,
                                  uint32_t width);
// Byte `channel` of each `step`-byte pixel into one plane row.
using color_extract_row = void (*)(const sample_t* in, sample_t* out, uint32_t width,
                                   uint32_t channel, uint32_t step);

struct color_encode_kernels {
  color_encode_row bgrx_to_ycc;    // planes Y, Cb, Cr
  color_encode_row bgrx_to_gray;   // plane Y
  color_encode_row cmyk_to_ycck;   // planes Y, Cb, Cr, K
  color_encode_row deinterleave3;  // three-byte pixels into three planes
  color_encode_row deinterleave4;  // four-byte pixels into four planes
  color_extract_row extract_channel;
};

// Portable kernels first, then the overrides this CPU level has.
void init_color_encode_kernels(color_encode_kernels* table, uint32_t cpu_flags);

// The twins of every level `cpu_flags` allows, over the portable table: the
// selection of the architecture this build compiles (dsp/x86/color_encode_x86.cpp on
// x86), called by init_color_encode_kernels.
void init_color_encode_kernels_arch(color_encode_kernels* table, uint32_t cpu_flags);

// Fills the 8 x 256 entries of the color encoder's ycc_tables from the
// weights below (the rounding terms folded into the blue sub-tables).
void fill_color_encode_tables(int32_t* tables);

// Offsets of the sub-tables inside ycc_tables.
inline constexpr int32_t kYFromR = 0 * 256;
inline constexpr int32_t kYFromG = 1 * 256;
inline constexpr int32_t kYFromB = 2 * 256;
inline constexpr int32_t kCbFromR = 3 * 256;
inline constexpr int32_t kCbFromG = 4 * 256;
inline constexpr int32_t kCbFromB = 5 * 256;  // also Cr from R
inline constexpr int32_t kCrFromR = kCbFromB;
inline constexpr int32_t kCrFromG = 6 * 256;
inline constexpr int32_t kCrFromB = 7 * 256;

// The weights behind the tables, round(x * 2^16) of 0.299, 0.587, 0.114 for
// Y; 0.16874, 0.33126, 0.5 for Cb; 0.5, 0.41869, 0.08131 for Cr. Y rounds
// halves up (kYRounding); Cb and Cr add the offset 128 and round halves
// down (kChromaBias, one half less one unit), so they never exceed 255.
inline constexpr int32_t COLOR_FRAC_BITS = 16;
inline constexpr int32_t kYR = 19595, kYG = 38470, kYB = 7471;
inline constexpr int32_t kCbR = -11059, kCbG = -21709, kCbB = 32768;
inline constexpr int32_t kCrR = 32768, kCrG = -27439, kCrB = -5329;
inline constexpr int32_t kYRounding = 1 << (COLOR_FRAC_BITS - 1);
inline constexpr int32_t kChromaBias = (128 << COLOR_FRAC_BITS) + kYRounding - 1;

}  // namespace tessera
