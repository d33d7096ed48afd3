// A private, static copy of stb_image with every format it reads, so that it
// clashes with no other copy in the test binaries.
#include "support/image_file_oracle.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#endif
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace tessera_test {

rgb_image load_image_file_rgb(const std::string& path) {
  rgb_image out;
  int w = 0, h = 0, n = 0;
  unsigned char* p = stbi_load(path.c_str(), &w, &h, &n, 3);
  if (p == nullptr) return out;
  out.width = w;
  out.height = h;
  out.pixels.assign(p, p + static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
  stbi_image_free(p);
  return out;
}

}  // namespace tessera_test
