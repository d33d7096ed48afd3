// Decoding speed on the corpus photos: this library to RGB at full size and
// at 1/8, beside stb_image decoding the same files in the same run; then
// with replicated chroma (merged upsampling for 4:2:2 and 4:2:0) and, for
// progressive files, in buffered-image mode with an output pass after every
// scan, and color-quantized to 256 colors with the default Floyd-Steinberg
// diffusion, in one pass (RGB) and in two passes (YCbCr, the only output
// the two-pass quantizer serves). Figures are source megapixels per second (best of several runs) and
// our speed as a ratio of stb_image's. Run by hand: build/release/bench/decode_bench [runs] [name filter].
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "tessera/tessera.h"

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wunused-function"
#endif
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace {

using tessera_bench::buffer_source;

uint32_t read_rows(jpeg_decompressor& d) {
  const uint32_t batch = static_cast<uint32_t>(std::max(1, d.recommended_rows));
  std::vector<uint8_t> rows(static_cast<size_t>(d.output_width) * 4 * batch);
  std::vector<sample_row> ptrs(batch);
  for (uint32_t i = 0; i < batch; ++i) ptrs[i] = rows.data() + static_cast<size_t>(i) * d.output_width * 4;
  uint32_t sum = 0;
  while (d.output_row < d.output_height) {
    uint32_t got = jpeg_read_scanlines(&d, ptrs.data(), batch);
    for (uint32_t i = 0; i < got; ++i) sum += ptrs[i][d.output_width * 2];
  }
  return sum;
}

enum class quantized { no, one_pass, two_pass };

// Decodes to BGRX rows; returns a checksum so the work cannot be dropped.
// `buffered`: buffered-image mode, one complete output pass per scan,
// counted in *passes.
uint32_t decode_ours(const std::vector<uint8_t>& file, uint32_t scale_denom, bool fancy = true,
                     int32_t* passes = nullptr, quantized quant = quantized::no) {
  const bool buffered = passes != nullptr;
  jpeg_error_handler errors;
  jpeg_decompressor d{};
  d.error_handler = jpeg_std_error(&errors);
  jpeg_create_decompress(&d);
  buffer_source src(file);
  d.source = &src.base;
  jpeg_read_header(&d, 1);
  d.output_color_space = CS_RGB;
  d.scale_numerator = 1;
  d.scale_denominator = scale_denom;
  d.fancy_upsampling = fancy;
  d.buffered_mode = buffered;
  if (quant != quantized::no) {
    d.quantize = 1;
    d.prefer_two_pass = quant == quantized::two_pass;
    if (d.prefer_two_pass) d.output_color_space = CS_YCC;
  }
  jpeg_start_decompress(&d);
  uint32_t sum = 0;
  if (!buffered) {
    sum = read_rows(d);
  } else {
    for (int32_t scan = 1;; ++scan) {
      jpeg_start_output(&d, scan);
      sum += read_rows(d);
      jpeg_finish_output(&d);
      if (jpeg_input_complete(&d) && d.output_scan >= d.input_scan) break;
    }
    *passes = d.output_scan;
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return sum;
}

uint32_t decode_stb(const std::vector<uint8_t>& file) {
  int w, h, n;
  unsigned char* p = stbi_load_from_memory(file.data(), static_cast<int>(file.size()), &w, &h, &n, 3);
  if (p == nullptr) return 0;
  uint32_t sum = p[static_cast<size_t>(w) * h * 3 / 2];
  stbi_image_free(p);
  return sum;
}

}  // namespace

int run_decode_cases(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(fs::path(TESSERA_CORPUS_DIR) / "photo"))
    if (e.path().extension() == ".jpg" &&
        (argc < 3 || e.path().filename().string().find(argv[2]) != std::string::npos))
      files.push_back(e.path());
  std::sort(files.begin(), files.end());

  std::printf("%-40s %9s %9s %9s %7s %9s %7s %9s %9s %9s %9s\n", "file (best of runs)", "MPix",
              "stb MP/s", "ours MP/s", "ratio", "1/8 MP/s", "ratio", "repl MP/s", "passes/s",
              "1q MP/s", "2q MP/s");
  uint32_t sink = 0;  // checksums, so that the work cannot be dropped
  auto timed = [&](auto decode) {
    return tessera_bench::best_seconds(runs, [&] { sink += decode(); });
  };
  for (const fs::path& path : files) {
    const std::vector<uint8_t> data = tessera_bench::read_whole_file(path.string());
    int w = 0, h = 0, n = 0;
    if (!stbi_info_from_memory(data.data(), static_cast<int>(data.size()), &w, &h, &n)) continue;
    const double mpix = static_cast<double>(w) * h / 1e6;
    const double t_stb = timed([&] { return decode_stb(data); });
    const double t_full = timed([&] { return decode_ours(data, 1); });
    const double t_eighth = timed([&] { return decode_ours(data, 8); });
    const double t_repl = timed([&] { return decode_ours(data, 1, false); });
    // Buffered display of a progressive file: whole passes per second.
    char passes_text[32] = "-";
    if (path.filename().string().find("progressive") != std::string::npos) {
      int32_t passes = 0;
      const double t_buffered = timed([&] { return decode_ours(data, 1, true, &passes); });
      std::snprintf(passes_text, sizeof passes_text, "%.1f", passes / t_buffered);
    }
    const double t_one =
        timed([&] { return decode_ours(data, 1, true, nullptr, quantized::one_pass); });
    const double t_two =
        timed([&] { return decode_ours(data, 1, true, nullptr, quantized::two_pass); });
    std::printf("%-40s %9.2f %9.1f %9.1f %7.2f %9.1f %7.2f %9.1f %9s %9.1f %9.1f\n",
                path.filename().c_str(), mpix, mpix / t_stb, mpix / t_full, t_stb / t_full,
                mpix / t_eighth, t_stb / t_eighth, mpix / t_repl, passes_text, mpix / t_one,
                mpix / t_two);
  }
  std::printf("(checksum %u)\n", sink);
  return 0;
}
