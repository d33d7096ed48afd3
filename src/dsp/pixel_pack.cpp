// Portable pixel-packing kernels: byte reordering between BGRX and the
// three-byte orders of image files; the reference for the SIMD twins.
#include "dsp/pixel_pack.h"

#include "dsp/cpu.h"

namespace tessera {
namespace {

// Four-byte pixels to three bytes; kReverse writes them red first.
template <bool kReverse>
void from_bgrx(const uint8_t* in, uint8_t* out, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x, in += 4, out += 3) {
    out[0] = in[kReverse ? 2 : 0];
    out[1] = in[1];
    out[2] = in[kReverse ? 0 : 2];
  }
}

// `kStep`-byte pixels (red first when kReverse) to BGRX with a zero fourth
// byte.
template <int kStep, bool kReverse>
void to_bgrx(const uint8_t* in, uint8_t* out, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x, in += kStep, out += 4) {
    out[0] = in[kReverse ? 2 : 0];
    out[1] = in[1];
    out[2] = in[kReverse ? 0 : 2];
    out[3] = 0;
  }
}

void cmyk_to_bgrx(const uint8_t* in, uint8_t* out, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x, in += 4, out += 4) {
    out[0] = ink_scale(in[2], in[3]);
    out[1] = ink_scale(in[1], in[3]);
    out[2] = ink_scale(in[0], in[3]);
    out[3] = 0;
  }
}

}  // namespace

void init_pixel_pack_kernels(pixel_pack_kernels* table, uint32_t cpu_flags) {
  table->bgrx_to_rgb = from_bgrx<true>;
  table->bgrx_to_bgr = from_bgrx<false>;
  table->rgb_to_bgrx = to_bgrx<3, true>;
  table->bgr_to_bgrx = to_bgrx<3, false>;
  table->bgra_to_bgrx = to_bgrx<4, false>;
  table->cmyk_to_bgrx = cmyk_to_bgrx;
#if TESSERA_ARCH_KERNELS
  init_pixel_pack_kernels_arch(table, cpu_flags);
#else
  (void)cpu_flags;
#endif
}

}  // namespace tessera
