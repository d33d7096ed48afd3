// The stb_image / stb_image_write implementations are compiled here and only
// here, so every test shares one copy of the independent codec.
#include "support/image_oracle.h"

#include <cmath>
#include <cstdio>

#include "support/memory_source.h"

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#pragma GCC diagnostic ignored "-Wpedantic"
#endif
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace tessera_test {

// Moves images between JPEG bytes and packed pixel arrays through stb, and works on the pixels:
// psnr compares two images and box_downscale averages one down to a smaller size. Decoding copies
// stb's buffer into the result and then frees it, while encoding collects stb's output through a
// callback. The functions keep no state between calls, so their order is free.
plain_image stb_decode_jpeg(const std::vector<uint8_t>& jpeg, int channels) {
  plain_image out;
  int w = 0, h = 0, n = 0;
  // n receives the datastream's own channel count and goes unused; the buffer holds the requested
  // number of channels.
  unsigned char* data =
      stbi_load_from_memory(jpeg.data(), static_cast<int>(jpeg.size()), &w, &h, &n, channels);
  if (data == nullptr) return out;
  out.width = static_cast<uint32_t>(w);
  out.height = static_cast<uint32_t>(h);
  out.channels = channels;
  out.pixels.assign(data, data + static_cast<size_t>(w) * h * channels);
  stbi_image_free(data);
  return out;
}

namespace {
// The encoder may deliver its output in several pieces, so each call adds to the end of the vector
// passed as context.
void append_bytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<uint8_t>*>(context);
  const auto* bytes = static_cast<const uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
}
}  // namespace

std::vector<uint8_t> stb_encode_jpeg(const plain_image& image, int quality) {
  std::vector<uint8_t> out;
  stbi_write_jpg_to_func(append_bytes, &out, static_cast<int>(image.width),
                         static_cast<int>(image.height), image.channels, image.pixels.data(),
                         quality);
  return out;
}

// Mismatched or empty images score 0, so a check for a minimum PSNR fails on them. If every sample
// differs by 1, the mean square error is 1 and the result is about 48.13 dB.
double psnr(const plain_image& a, const plain_image& b) {
  if (a.width != b.width || a.height != b.height || a.channels != b.channels ||
      a.pixels.size() != b.pixels.size() || a.pixels.empty())
    return 0.0;
  double sum = 0.0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    double d = static_cast<double>(a.pixels[i]) - static_cast<double>(b.pixels[i]);
    sum += d * d;
  }
  if (sum == 0.0) return 999.0;
  double mse = sum / static_cast<double>(a.pixels.size());
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

// factor must be at least 1. A width of 5 with factor 2 gives 3 columns, the last averaging a
// single source column.
plain_image box_downscale(const plain_image& image, uint32_t factor) {
  plain_image out;
  out.width = (image.width + factor - 1) / factor;
  out.height = (image.height + factor - 1) / factor;
  out.channels = image.channels;
  out.pixels.resize(static_cast<size_t>(out.width) * out.height * out.channels);
  for (uint32_t y = 0; y < out.height; ++y) {
    for (uint32_t x = 0; x < out.width; ++x) {
      for (int c = 0; c < image.channels; ++c) {
        uint32_t sum = 0, count = 0;
        for (uint32_t dy = 0; dy < factor && y * factor + dy < image.height; ++dy)
          for (uint32_t dx = 0; dx < factor && x * factor + dx < image.width; ++dx, ++count)
            sum += image.at(x * factor + dx, y * factor + dy, c);
        // count is at least 1 because each box starts inside the image. Adding half of it rounds
        // to nearest: a sum of 7 over 4 pixels gives 2.
        out.pixels[(static_cast<size_t>(y) * out.width + x) * out.channels + c] =
            static_cast<uint8_t>((sum + count / 2) / count);
      }
    }
  }
  return out;
}

std::vector<uint8_t> read_corpus_file(const std::string& relative_path) {
  return read_file((std::string(TESSERA_CORPUS_DIR) + "/" + relative_path).c_str());
}

}  // namespace tessera_test
