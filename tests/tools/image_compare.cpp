// Checks for the tool's end-to-end tests, reading every file with stb_image
// (an independent decoder of JPEG, PNG, PPM, BMP, Targa and GIF):
//   image_compare psnr A B MIN     A and B have equal size and PSNR >= MIN dB
//   image_compare size FILE W H    FILE is W x H pixels
//   image_compare colors FILE MAX  FILE has at most MAX distinct colors
//   image_compare subset A B       every color of A occurs in B
//   image_compare transformed A B OP MIN
//                                  A against B flipped (flip-h, flip-v),
//                                  transposed, transversed or rotated (rot90,
//                                  rot180, rot270, clockwise): PSNR >= MIN dB;
//                                  a smaller A is compared with the transform
//                                  of B's top-left part (trimmed edges)
// and for the photo-metadata cases (JPEG files edited segment by segment):
//   image_compare make-icc OUT TEXT  a small valid RGB ICC profile described TEXT
//   image_compare add-exif IN OUT O  IN with an Exif block of orientation O
//   image_compare exif FILE          prints "orientation WIDTH HEIGHT"
//   image_compare icc FILE           prints the size and a checksum of the
//                                    ICC profile in FILE's APP2 chunks
//   image_compare strip-dht IN OUT   IN without its Huffman tables
//   image_compare make-rgba OUT.png FLAT.ppm RRGGBB
//                                    a 32x16 RGBA PNG (left half opaque red,
//                                    right half transparent green) and what
//                                    it shows on the background RRGGBB
#include <stb/stb_image_write.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/image_file_oracle.h"
#include "support/segment_edit.h"

namespace {

tessera_test::rgb_image load(const char* path) {
  tessera_test::rgb_image img = tessera_test::load_image_file_rgb(path);
  if (img.width == 0) {
    std::fprintf(stderr, "image_compare: cannot read %s\n", path);
    std::exit(1);
  }
  return img;
}

double psnr_of(const tessera_test::rgb_image& a, const tessera_test::rgb_image& b) {
  double sum = 0;
  for (size_t i = 0; i < a.pixels.size(); i++) {
    double d = double(a.pixels[i]) - double(b.pixels[i]);
    sum += d * d;
  }
  double mse = sum / double(a.pixels.size());
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The top-left `w` x `h` of `src` moved as the named transform moves it;
// false for an unknown name. Written from the geometry alone (where does
// destination pixel (x, y) come from), independently of the library's
// block rules.
bool transform_image(const tessera_test::rgb_image& src, const std::string& op, int w, int h,
                     tessera_test::rgb_image& out) {
  const bool swaps = op == "transpose" || op == "transverse" || op == "rot90" || op == "rot270";
  if (!swaps && op != "flip-h" && op != "flip-v" && op != "rot180") return false;
  out.width = swaps ? h : w;
  out.height = swaps ? w : h;
  out.pixels.assign(size_t(w) * size_t(h) * 3, 0);
  for (int y = 0; y < out.height; y++) {
    for (int x = 0; x < out.width; x++) {
      int sx = x, sy = y;
      if (op == "flip-h") sx = w - 1 - x;
      if (op == "flip-v") sy = h - 1 - y;
      if (op == "rot180") sx = w - 1 - x, sy = h - 1 - y;
      if (op == "transpose") sx = y, sy = x;
      if (op == "transverse") sx = w - 1 - y, sy = h - 1 - x;
      if (op == "rot90") sx = y, sy = h - 1 - x;
      if (op == "rot270") sx = w - 1 - y, sy = x;
      for (int c = 0; c < 3; c++)
        out.pixels[(size_t(y) * size_t(out.width) + size_t(x)) * 3 + size_t(c)] =
            src.pixels[(size_t(sy) * size_t(src.width) + size_t(sx)) * 3 + size_t(c)];
    }
  }
  return true;
}

std::vector<uint8_t> read_file(const char* path) {
  std::vector<uint8_t> bytes;
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "image_compare: cannot open %s\n", path);
    std::exit(1);
  }
  int c;
  while ((c = std::getc(f)) != EOF) bytes.push_back(uint8_t(c));
  std::fclose(f);
  return bytes;
}

void write_file(const char* path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::exit(1);
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "make-icc") == 0) {
    write_file(argv[2], tessera_test::icc_profile_described(argv[3], "RGB "));
    return 0;
  }
  if (argc == 5 && std::strcmp(argv[1], "add-exif") == 0) {
    tessera_test::split_jpeg parts = tessera_test::split_segments(read_file(argv[2]));
    uint32_t w = 0, h = 0;
    for (const auto& seg : parts.segments)
      if (seg.marker >= 0xC0 && seg.marker <= 0xC2) {
        h = uint32_t(seg.payload[1] << 8 | seg.payload[2]);
        w = uint32_t(seg.payload[3] << 8 | seg.payload[4]);
      }
    parts.segments.insert(parts.segments.begin(),
                          {0xE1, tessera_test::exif_payload(true, uint16_t(std::atoi(argv[4])), w, h)});
    write_file(argv[3], tessera_test::join_segments(parts));
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "exif") == 0) {
    for (const auto& seg : tessera_test::split_segments(read_file(argv[2])).segments)
      if (seg.marker == 0xE1) {
        const tessera_test::exif_fields f = tessera_test::read_exif_payload(seg.payload);
        std::printf("%u %u %u\n", f.orientation, f.width, f.height);
        return 0;
      }
    std::printf("none\n");
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "icc") == 0) {
    std::vector<std::vector<uint8_t>> chunks(256);
    for (const auto& seg : tessera_test::split_segments(read_file(argv[2])).segments)
      if (seg.marker == 0xE2 && seg.payload.size() >= 14 &&
          std::memcmp(seg.payload.data(), "ICC_PROFILE", 12) == 0)
        chunks[seg.payload[12]].assign(seg.payload.begin() + 14, seg.payload.end());
    size_t size = 0;
    uint32_t sum = 1;
    for (const auto& c : chunks)
      for (uint8_t b : c) {
        size++;
        sum = sum * 31 + b;
      }
    std::printf("%zu %08x\n", size, sum);
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "strip-dht") == 0) {
    tessera_test::split_jpeg parts = tessera_test::split_segments(read_file(argv[2]));
    std::erase_if(parts.segments, [](const tessera_test::jpeg_segment& seg) { return seg.marker == 0xC4; });
    write_file(argv[3], tessera_test::join_segments(parts));
    return 0;
  }
  if (argc == 5 && std::strcmp(argv[1], "make-rgba") == 0) {
    constexpr int w = 32, h = 16;
    const unsigned long back = std::strtoul(argv[4], nullptr, 16);
    std::vector<unsigned char> rgba(size_t(w) * h * 4);
    std::string flat = "P6\n32 16\n255\n";
    for (int y = 0; y < h; y++) {
      for (int x = 0; x < w; x++) {
        unsigned char* p = &rgba[(size_t(y) * w + size_t(x)) * 4];
        const bool opaque = x < w / 2;
        p[0] = opaque ? 255 : 0;
        p[1] = opaque ? 0 : 255;
        p[2] = 0;
        p[3] = opaque ? 255 : 0;
        flat += static_cast<char>(opaque ? 255 : (back >> 16) & 255);
        flat += static_cast<char>(opaque ? 0 : (back >> 8) & 255);
        flat += static_cast<char>(opaque ? 0 : back & 255);
      }
    }
    std::vector<uint8_t> png;
    stbi_write_png_to_func(
        [](void* context, void* data, int size) {
          auto* out = static_cast<std::vector<uint8_t>*>(context);
          out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
        },
        &png, w, h, 4, rgba.data(), w * 4);
    write_file(argv[2], png);
    write_file(argv[3], std::vector<uint8_t>(flat.begin(), flat.end()));
    return 0;
  }
  if (argc == 5 && std::strcmp(argv[1], "psnr") == 0) {
    tessera_test::rgb_image a = load(argv[2]), b = load(argv[3]);
    if (a.width != b.width || a.height != b.height) {
      std::fprintf(stderr, "image_compare: %dx%d against %dx%d\n", a.width, a.height, b.width,
                   b.height);
      return 1;
    }
    double psnr = psnr_of(a, b);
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
  if (argc == 6 && std::strcmp(argv[1], "transformed") == 0) {
    // A trimmed result is the transform of B's top-left part.
    tessera_test::rgb_image a = load(argv[2]), b = load(argv[3]), moved;
    const std::string op = argv[4];
    const bool swaps = op == "transpose" || op == "transverse" || op == "rot90" || op == "rot270";
    const int w = swaps ? a.height : a.width, h = swaps ? a.width : a.height;
    if (w > b.width || h > b.height) {
      std::fprintf(stderr, "image_compare: %dx%d cannot come from %dx%d by %s\n", a.width, a.height,
                   b.width, b.height, argv[4]);
      return 1;
    }
    if (!transform_image(b, op, w, h, moved)) {
      std::fprintf(stderr, "image_compare: unknown transform %s\n", argv[4]);
      return 2;
    }
    double psnr = psnr_of(a, moved);
    double min = std::atof(argv[5]);
    std::printf("PSNR %.2f dB after %s (need %.2f)\n", psnr, argv[4], min);
    return psnr >= min ? 0 : 1;
  }
  std::fprintf(stderr,
               "usage: image_compare psnr A B MIN | size FILE W H | colors FILE MAX | subset A B"
               " | transformed A B OP MIN | make-icc OUT TEXT | add-exif IN OUT O | exif FILE"
               " | icc FILE | strip-dht IN OUT | make-rgba OUT.png FLAT.ppm RRGGBB\n");
  return 2;
}
