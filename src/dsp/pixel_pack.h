// Pixel-packing kernels of the image-file code: the library's four-byte
// BGRX pixels to and from the three-byte orders of PPM, PNG and BMP rows,
// and inverted CMYK to BGRX.
// Portable references in dsp/pixel_pack.cpp; the SSE twins give identical
// bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessera {

// One row of `width` pixels from `in` to `out` (distinct buffers).
using pack_row_fn = void (*)(const uint8_t* in, uint8_t* out, uint32_t width);

struct pixel_pack_kernels {
  // B, G, R, X to R, G, B (PPM and PNG rows); the fourth byte is not read.
  pack_row_fn bgrx_to_rgb;
  // B, G, R, X to B, G, R (BMP rows); the fourth byte is not read.
  pack_row_fn bgrx_to_bgr;
  // R, G, B to B, G, R, 0 (PPM and PNG input).
  pack_row_fn rgb_to_bgrx;
  // B, G, R to B, G, R, 0 (24-bit BMP input).
  pack_row_fn bgr_to_bgrx;
  // B, G, R, A to B, G, R, 0 (32-bit BMP input).
  pack_row_fn bgra_to_bgrx;
  // C, M, Y, K as Adobe writes them (inverted: 255 is no ink) to B, G, R, 0:
  // each color is what its ink and black leave, ink_scale(C, K) and so on.
  pack_row_fn cmyk_to_bgrx;
};

// x * y / 255 rounded to nearest, exact for all bytes: the light that two
// inverted inks leave.
inline uint8_t ink_scale(uint32_t x, uint32_t y) {
  const uint32_t t = x * y + 128;
  return static_cast<uint8_t>((t + (t >> 8)) >> 8);
}

// Portable kernels in every slot, then the twins this CPU runs (cpu_flags
// as from cpu_flags(); 0 keeps the portable table).
void init_pixel_pack_kernels(pixel_pack_kernels* table, uint32_t cpu_flags);

// The twins of every level `cpu_flags` allows, over the portable table: the
// selection of the architecture this build compiles (dsp/x86/pixel_pack_x86.cpp on
// x86), called by init_pixel_pack_kernels.
void init_pixel_pack_kernels_arch(pixel_pack_kernels* table, uint32_t cpu_flags);

}  // namespace tessera
