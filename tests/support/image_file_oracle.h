// stb_image as an independent reader of the image files our writers and
// the command-line tool produce (PPM, BMP, Targa, GIF, PNG, JPEG).
#pragma once

#include <string>
#include <vector>

namespace tessera_test {

struct rgb_image {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;  // R, G, B per pixel
};

// Empty (width 0) when stb cannot read the file.
rgb_image load_image_file_rgb(const std::string& path);

}  // namespace tessera_test
