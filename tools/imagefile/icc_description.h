// Reading an ICC color profile's own fields, for the tool: its description
// (to show) and its color space (to tell whether it suits an image). Every
// offset in the profile is checked before it is followed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tessera/tessera.h"

namespace tessera_tool {

// The profile's description ('desc' tag, as text or localized Unicode), in
// printable ASCII and at most 80 characters, or "" when it has none that
// can be read.
std::string icc_description(const std::vector<uint8_t>& profile);

// True when the profile's color space (gray, RGB, CMYK) suits an image of
// that many components.
bool icc_fits_components(const std::vector<uint8_t>& profile, int components);

// True for an APP2 marker that holds a chunk of an ICC profile.
bool is_icc_chunk(const jpeg_marker_record* m);

// Takes out of a transform source's kept markers those not to be copied
// unless every marker is: APP1 markers other than the Exif block, the Exif
// block itself (kept in any case to read the orientation) unless
// keep_exif, and APP2 markers other than ICC chunks.
void forget_uncopied_markers(jpeg_decompressor* src, bool keep_exif = false);

}  // namespace tessera_tool
