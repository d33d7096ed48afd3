// Lossless speed: 16-bit gray images made from a corpus photo's luminance
// (full 16-bit range, and 12-bit samples as CT and MR scanners store them),
// coded lossless by this library and decoded through the 16-bit rows, beside
// our own 8-bit Huffman decode of the same photo to gray. Source samples
// per second, best and median of the runs, one core.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

uint32_t checksum = 0;  // so that the work cannot be dropped

struct gray_image {
  uint32_t width = 0, height = 0;
  std::vector<uint16_t> samples;
};

// Whole-image decode through the full API; 16-bit rows for a lossless file,
// gray bytes otherwise. Returns the sample count; the size in *width and
// *height when they are given.
uint64_t decode_once(const std::vector<uint8_t>& data, std::vector<uint16_t>& wide,
                     std::vector<uint8_t>& narrow, uint32_t* width = nullptr,
                     uint32_t* height = nullptr) {
  jpeg_error_handler errors;
  jpeg_decompressor obj{};
  obj.error_handler = jpeg_std_error(&errors);
  jpeg_CreateDecompress(&obj, LIBRARY_VERSION, sizeof obj);
  tessera_bench::buffer_source source(data);
  obj.source = &source.base;
  jpeg_read_header(&obj, 1);
  obj.output_color_space = CS_GRAY;
  jpeg_start_decompress(&obj);
  const bool lossless = obj.lossless;
  if (lossless)
    tessera_bench::read_all_rows(&obj, wide, 1, tessera_read_scanlines16);
  else
    tessera_bench::read_all_rows(&obj, narrow, 1, jpeg_read_scanlines);
  jpeg_finish_decompress(&obj);
  const uint64_t samples = uint64_t(obj.output_width) * obj.output_height;
  if (width != nullptr) *width = obj.output_width;
  if (height != nullptr) *height = obj.output_height;
  jpeg_destroy_decompress(&obj);
  checksum += lossless ? wide[samples / 2] : narrow[samples / 2];
  return samples;
}

std::vector<uint8_t> encode_lossless(const gray_image& image, int precision, int predictor,
                                     bool arithmetic) {
  tessera_encode_options options = TESSERA_ENCODE_OPTIONS_INIT;
  options.lossless = predictor;
  options.precision = precision;
  options.arithmetic = arithmetic ? 1 : 0;
  uint8_t* jpeg = nullptr;
  size_t size = 0;
  char message[JPEG_MESSAGE_LENGTH];
  if (tessera_encode(reinterpret_cast<const uint8_t*>(image.samples.data()), image.width,
                     image.height, 0, TESSERA_GRAY16, &options, &jpeg, &size, message,
                     sizeof message) != 0) {
    std::fprintf(stderr, "encode: %s\n", message);
    std::exit(1);
  }
  std::vector<uint8_t> out(jpeg, jpeg + size);
  tessera_free(jpeg);
  return out;
}

}  // namespace

int run_lossless_cases(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::vector<std::filesystem::path> photos = tessera_bench::corpus_photos();
  if (photos.empty()) return 1;
  const std::vector<uint8_t> photo = tessera_bench::read_whole_file(photos[0].string());
  std::vector<uint16_t> wide;
  std::vector<uint8_t> narrow;
  gray_image base;
  const uint64_t samples = decode_once(photo, wide, narrow, &base.width, &base.height);

  // Sensor-like noise in the low bits, from a fixed seed.
  uint32_t seed = 12345;
  auto noise = [&seed](uint32_t bits) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 16) & ((1u << bits) - 1);
  };
  gray_image full = base, twelve = base;
  for (uint64_t i = 0; i < samples; ++i) {
    full.samples.push_back(uint16_t(narrow[i] << 8 | noise(8)));
    twelve.samples.push_back(uint16_t(narrow[i] << 4 | noise(3)));
  }

  std::printf("%s, %ux%u; Msamples/s of one core, best and median of %d runs\n",
              photos[0].filename().c_str(), base.width, base.height, runs);
  std::printf("%-34s %10s %8s %8s %12s\n", "case", "bits/smp", "best", "median", "vs 8-bit");
  const tessera_bench::run_times dct =
      tessera_bench::time_runs(runs, [&] { decode_once(photo, wide, narrow); });
  const double msamples = double(samples) / 1e6;
  std::printf("%-34s %10.2f %8.1f %8.1f %12s\n", "8-bit Huffman photo, gray out",
              8.0 * double(photo.size()) / double(samples), msamples / dct.best,
              msamples / dct.median, "1.00");
  struct lossless_case {
    const char* name;
    const gray_image* image;
    int precision, predictor;
    bool arithmetic;
  } cases[] = {{"lossless 16-bit, predictor 1", &full, 16, 1, false},
               {"lossless 16-bit, predictor 6", &full, 16, 6, false},
               {"lossless 12-bit, predictor 1", &twelve, 12, 1, false},
               {"lossless 12-bit, predictor 7", &twelve, 12, 7, false},
               {"lossless arithmetic 16-bit, pred. 6", &full, 16, 6, true},
               {"lossless arithmetic 12-bit, pred. 7", &twelve, 12, 7, true}};
  for (const lossless_case& c : cases) {
    const std::vector<uint8_t> file =
        encode_lossless(*c.image, c.precision, c.predictor, c.arithmetic);
    const tessera_bench::run_times t =
        tessera_bench::time_runs(runs, [&] { decode_once(file, wide, narrow); });
    if (wide != c.image->samples) {
      std::fprintf(stderr, "%s: decoded samples differ\n", c.name);
      return 1;
    }
    std::printf("%-34s %10.2f %8.1f %8.1f %12.2f\n", c.name,
                8.0 * double(file.size()) / double(samples), msamples / t.best, msamples / t.median,
                dct.best / t.best);
  }
  std::printf("(checksum %u)\n", checksum);
  return 0;
}
