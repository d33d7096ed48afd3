// Checks for the tool's end-to-end tests, reading every file with stb_image
// (an independent decoder of JPEG, PNG, PPM, BMP, Targa and GIF):
//   image_compare psnr A B MIN     A and B have equal size and PSNR >= MIN dB
//   image_compare size FILE W H    FILE is W x H pixels
//   image_compare colors FILE MAX  FILE has at most MAX distinct colors
//   image_compare subset A B       every color of A occurs in B
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "support/image_file_oracle.h"

namespace {

tessera_test::rgb_image load(const char* path) {
  tessera_test::rgb_image img = tessera_test::load_image_file_rgb(path);
  if (img.width == 0) {
    std::fprintf(stderr, "image_compare: cannot read %s\n", path);
    std::exit(1);
  }
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "psnr") == 0) {
    tessera_test::rgb_image a = load(argv[2]), b = load(argv[3]);
    if (a.width != b.width || a.height != b.height) {
      std::fprintf(stderr, "image_compare: %dx%d against %dx%d\n", a.width, a.height, b.width,
                   b.height);
      return 1;
    }
    double sum = 0;
    for (size_t i = 0; i < a.pixels.size(); i++) {
      double d = double(a.pixels[i]) - double(b.pixels[i]);
      sum += d * d;
    }
    double mse = sum / double(a.pixels.size());
    double psnr = mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
    double min = std::atof(argv[4]);
    std::printf("PSNR %.2f dB (need %.2f)\n", psnr, min);
    return psnr >= min ? 0 : 1;
  }
  if (argc == 5 && std::strcmp(argv[1], "size") == 0) {
    tessera_test::rgb_image a = load(argv[2]);
    std::printf("%dx%d\n", a.width, a.height);
    return a.width == std::atoi(argv[3]) && a.height == std::atoi(argv[4]) ? 0 : 1;
  }
  if (argc == 4 && std::strcmp(argv[1], "colors") == 0) {
    tessera_test::rgb_image a = load(argv[2]);
    std::set<long> colors;
    for (size_t i = 0; i + 2 < a.pixels.size(); i += 3)
      colors.insert(long(a.pixels[i]) << 16 | long(a.pixels[i + 1]) << 8 | a.pixels[i + 2]);
    std::printf("%zu colors\n", colors.size());
    return colors.size() <= size_t(std::atol(argv[3])) ? 0 : 1;
  }
  if (argc == 4 && std::strcmp(argv[1], "subset") == 0) {
    tessera_test::rgb_image a = load(argv[2]), b = load(argv[3]);
    std::set<long> allowed;
    for (size_t i = 0; i + 2 < b.pixels.size(); i += 3)
      allowed.insert(long(b.pixels[i]) << 16 | long(b.pixels[i + 1]) << 8 | b.pixels[i + 2]);
    for (size_t i = 0; i + 2 < a.pixels.size(); i += 3) {
      long c = long(a.pixels[i]) << 16 | long(a.pixels[i + 1]) << 8 | a.pixels[i + 2];
      if (allowed.count(c) == 0) {
        std::printf("color %06lx of %s is not in %s\n", c, argv[2], argv[3]);
        return 1;
      }
    }
    return 0;
  }
  std::fprintf(
      stderr, "usage: image_compare psnr A B MIN | size FILE W H | colors FILE MAX | subset A B\n");
  return 2;
}
