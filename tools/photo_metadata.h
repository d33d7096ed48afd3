// What photos carry besides pixels, as the tool shows and keeps it: the
// ICC profile (taken from a decompressor, described by its 'desc' tag) and
// the Exif orientation in words (the profile's own fields are read in
// imagefile/icc_description.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imagefile/icc_description.h"
#include "tessera/tessera.h"

namespace tessera_tool {

// The profile kept by tessera_keep_icc_profile, empty when there is none.
std::vector<uint8_t> take_icc_profile(jpeg_decompressor* obj);

// "rotate 90 degrees clockwise to view" and so on, for orientations 2..8.
const char* orientation_text(int32_t orientation);

// The largest profile that fits in a JPEG file's APP2 markers.
inline constexpr size_t kMaxIccProfile = size_t{65519} * 255;

}  // namespace tessera_tool
