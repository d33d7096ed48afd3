// Images of up to 16 bits per sample for lossless compression and for
// decoded images above 8 bits: PGM/PPM with any maxval and PNG of any bit
// depth in, PGM/PPM and PNG (8 or 16 bits, with an sBIT chunk) out.
#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessera_tool {

struct wide_image {
  uint32_t width = 0;
  uint32_t height = 0;
  int components = 0;                // 1 (gray) or 3 (R,G,B)
  int precision = 0;                 // significant bits: every sample is below 2^precision
  std::vector<uint16_t> samples;     // interleaved rows
  std::vector<uint8_t> icc_profile;  // a PNG's iCCP profile, if any
};

// A bad or unsupported file.
struct wide_image_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads a PGM or PPM (P2, P3, P5, P6; maxval 1..65535, the precision the
// bits maxval needs) or, when built with libpng, a PNG (gray, RGB or
// palette, any depth; alpha dropped; the precision is its sBIT or its bit
// depth, samples shifted down to sBIT). At most max_side pixels a side.
wide_image read_wide_image(FILE* in, uint32_t max_side);

enum class wide_file_kind { pnm, png };

// Writes gray (1) or R,G,B (3) samples of `precision` bits. depth 16: PNM
// with maxval 2^precision - 1 (two bytes per sample once maxval exceeds
// 255), PNG with 16-bit samples scaled by bit replication and an sBIT
// chunk naming the precision. depth 8: samples rescaled to 0..255 (PNM
// maxval 255, 8-bit PNG).
void write_wide_image(FILE* out, wide_file_kind kind, const wide_image& image, int depth);

// A sample of `precision` bits rescaled to 0..255, rounded.
inline uint8_t to_eight_bits(uint32_t value, int precision) {
  const uint32_t max = (1u << precision) - 1;
  return static_cast<uint8_t>((value * 255 + max / 2) / max);
}

}  // namespace tessera_tool
