// The pixel-row conversions of the API: the pack kernels, chosen once for
// this CPU, for callers who fill or read the library's BGRX rows (the
// tessera tool's image files among them).
#include "dsp/cpu.h"
#include "dsp/pixel_pack.h"
#include "tessera/tessera.h"

namespace {

// Built on the first call and never changed, so every thread reads the
// same kernels (the one piece of state is the CPU's features).
const tessera::pixel_pack_kernels& pack_table() {
  static const tessera::pixel_pack_kernels table = [] {
    tessera::pixel_pack_kernels kernels;
    tessera::init_pixel_pack_kernels(&kernels, tessera::cpu_flags());
    return kernels;
  }();
  return table;
}

}  // namespace

extern "C" {

TESSERA_API void tessera_rgb_to_bgrx(const uint8_t* in, uint8_t* out, uint32_t width) {
  pack_table().rgb_to_bgrx(in, out, width);
}

TESSERA_API void tessera_bgr_to_bgrx(const uint8_t* in, uint8_t* out, uint32_t width) {
  pack_table().bgr_to_bgrx(in, out, width);
}

TESSERA_API void tessera_bgra_to_bgrx(const uint8_t* in, uint8_t* out, uint32_t width) {
  pack_table().bgra_to_bgrx(in, out, width);
}

TESSERA_API void tessera_cmyk_to_bgrx(const uint8_t* in, uint8_t* out, uint32_t width) {
  pack_table().cmyk_to_bgrx(in, out, width);
}

TESSERA_API void tessera_bgrx_to_rgb(const uint8_t* in, uint8_t* out, uint32_t width) {
  pack_table().bgrx_to_rgb(in, out, width);
}

TESSERA_API void tessera_bgrx_to_bgr(const uint8_t* in, uint8_t* out, uint32_t width) {
  pack_table().bgrx_to_bgr(in, out, width);
}

}  // extern "C"
