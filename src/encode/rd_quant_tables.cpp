// Named sets of basic quantization tables (quality 50, natural order): the
// standard's, and a set tuned for perceived quality.
#include <cstring>

#include "encode/compress_params.h"
#include "tessera/tessera.h"

namespace tessera {
namespace {

// The standard's luminance table flattened as 16 x (t / 16)^0.6: finer steps
// at high frequencies, slightly coarser ones below the DC's. On the halved
// corpus photos, at equal SSIM of luma and effort 1, files are 5-11%
// smaller than with the standard's table (the exponent 0.8 gave 3-6%).
// Chrominance keeps the standard's table.
const uint32_t perceptual_luma[BLOCK_AREA] = {16, 13, 12, 16, 20, 28, 32, 36,  //
                                              13, 13, 15, 18, 21, 35, 35, 34,  //
                                              15, 14, 16, 20, 28, 34, 38, 34,  //
                                              15, 17, 19, 23, 32, 44, 42, 36,  //
                                              17, 19, 26, 34, 38, 51, 49, 41,  //
                                              20, 26, 34, 37, 42, 49, 52, 46,  //
                                              31, 37, 41, 44, 49, 54, 54, 48,  //
                                              39, 46, 47, 47, 51, 48, 49, 48};

}  // namespace
}  // namespace tessera

TESSERA_API const uint32_t* tessera_quant_table(const char* name, int slot) {
  if (name == nullptr || slot < 0 || slot >= QUANT_SLOTS) return nullptr;
  if (std::strcmp(name, "standard") == 0)
    return slot == 0 ? tessera::luma_quant_base : tessera::chroma_quant_base;
  if (std::strcmp(name, "perceptual") == 0)
    return slot == 0 ? tessera::perceptual_luma : tessera::chroma_quant_base;
  return nullptr;
}
