// Named sets of basic quantization tables (quality 50, natural order): the
// standard's, and a set tuned for perceived quality; and the effort's choice
// between them.
#include <cstring>

#include "encode/compress_params.h"
#include "encode/rd_quantizer.h"
#include "tessera/tessera.h"

namespace tessera {
namespace {

// The standard's luminance table with its steps above 16 flattened to
// 16 x (t / 16)^0.45: the low frequencies (DC and the first diagonals) keep
// the standard's precision, the high ones get much finer steps, which SSIM
// rewards more than they cost. Tuned on the training set of
// bench/rate_distortion.py (--training), whose pixels the measured set does
// not share: with the effort's quantizer, files 13-14% smaller at equal SSIM
// of luma there, where the 0.6 exponent over the whole table gave 12% and
// lost up to 2% on smooth skies (whose low frequencies it made coarser).
// Chrominance keeps the standard's table.
const uint32_t perceptual_luma[BLOCK_AREA] = {16, 11, 10, 16, 19, 24, 27, 29,  //
                                              12, 12, 14, 17, 20, 29, 29, 28,  //
                                              14, 13, 16, 19, 24, 28, 31, 28,  //
                                              14, 16, 18, 21, 27, 34, 33, 29,  //
                                              17, 18, 23, 28, 31, 38, 37, 32,  //
                                              19, 23, 28, 30, 33, 37, 39, 35,  //
                                              26, 30, 33, 34, 37, 40, 40, 37,  //
                                              31, 35, 36, 36, 38, 36, 37, 36};

}  // namespace

void rd_choose_tables(jpeg_compressor* obj) {
  if (!rd_wanted(obj) || obj->quality_scale <= 0) return;
  // The same scale: the perceptual table is nowhere coarser than the
  // standard's, and the quantizer's price of bits brings the size at a
  // given quality back to (or under) the standard's.
  const int32_t scale = obj->quality_scale;
  const jpeg_bool baseline = obj->quality_baseline;
  jpeg_add_quant_table(obj, 0, perceptual_luma, scale, baseline);
  // Still the quality the caller set: a later image of this object chooses
  // again from it.
  obj->quality_scale = scale;
  obj->quality_baseline = baseline;
}

}  // namespace tessera

TESSERA_API const uint32_t* tessera_quant_table(const char* name, int slot) {
  if (name == nullptr || slot < 0 || slot >= QUANT_SLOTS) return nullptr;
  if (std::strcmp(name, "standard") == 0)
    return slot == 0 ? tessera::luma_quant_base : tessera::chroma_quant_base;
  if (std::strcmp(name, "perceptual") == 0)
    return slot == 0 ? tessera::perceptual_luma : tessera::chroma_quant_base;
  return nullptr;
}
