// ICC profiles and Exif orientation as the tool shows and keeps them.
#include "photo_metadata.h"

#include <cstring>

namespace tessera_tool {

std::vector<uint8_t> take_icc_profile(jpeg_decompressor* obj) {
  uint8_t* data = nullptr;
  size_t size = 0;
  std::vector<uint8_t> out;
  // The bytes are copied so that the caller owns a plain vector and the library's buffer can be
  // released here. A failed read gives an empty vector.
  if (tessera_read_icc_profile(obj, &data, &size) && data != nullptr) out.assign(data, data + size);
  tessera_free(data);
  return out;
}

// The results are string literals, so the caller never frees them. Values outside 1..8, including
// 0, give "not given".
const char* orientation_text(int32_t orientation) {
  switch (orientation) {
    case 1:
      return "upright";
    case 2:
      return "mirrored left-right";
    case 3:
      return "upside down (rotate 180 degrees to view)";
    case 4:
      return "mirrored top-bottom";
    case 5:
      return "transposed";
    case 6:
      return "rotate 90 degrees clockwise to view";
    case 7:
      return "transversed";
    case 8:
      return "rotate 270 degrees clockwise to view";
    default:
      return "not given";
  }
}

}  // namespace tessera_tool
