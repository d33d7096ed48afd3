// tessera demo: the built-in test card compressed and decompressed in
// memory, with sizes, ratio, times and PSNR.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "test_card.h"
#include "tool_commands.h"
#include "tool_support.h"

namespace tessera_tool {
namespace {

// Wall time from `start` to now; the steady clock never runs backwards, so a change of the system
// time during a run cannot spoil the result.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

const command_def kDemo = {
    "demo",
    "[options]",
    "Makes the built-in test card, compresses it to JPEG in memory, decompresses\n"
    "it again and reports sizes, ratio, times and the PSNR of the result.",
    {
        {"size", 0, "WxH", "test card size (default 1024x768)"},
        {"quality", 'q', "N", "JPEG quality 1..100 (default 75)"},
        {"progressive", 'p', nullptr, "write a progressive JPEG"},
        {"optimize", 0, nullptr, "compute optimal Huffman tables"},
        {"threads", 0, "N",
         "threads for the compression and the decompression each (default 0: one per CPU "
         "the process may use)"},
        {"output", 'o', "FILE", "also write the JPEG to FILE"},
        {"card", 0, "FILE", "also write the test card itself to FILE (PPM)"},
        {"help", 'h', nullptr, "show this help"},
    }};

namespace {

// The values used when an option is absent. The help texts in kDemo repeat the size and quality
// defaults, so change both together. An empty path means that file is not written.
struct demo_settings {
  uint32_t width = 1024, height = 768;
  int quality = 75;
  bool progressive = false, optimize = false;
  int threads = 0;
  std::string output_path, card_path;
};

// Assigns the options in the order given, so the last of a repeated option wins. Bad values throw
// usage_error here, before the card is made.
demo_settings parse_demo(const parsed_command& args) {
  if (!args.operands.empty()) throw usage_error{"demo takes no input file"};
  demo_settings settings;
  for (const parsed_option& o : args.options) {
    std::string name = o.def->name;
    if (name == "size") {
      unsigned w = 0, h = 0;
      char extra = 0;
      // The trailing %c catches text after the height: "640x480" converts two fields and passes,
      // "640x480z" converts three and "640" only one, and both are refused. The upper bound keeps
      // the four-byte pixels of the card within 8192 * 8192 * 4 = 268435456 bytes.
      if (std::sscanf(o.value.c_str(), "%ux%u%c", &w, &h, &extra) != 2 || w < 1 || h < 1 ||
          w > 8192 || h > 8192)
        throw usage_error{"--size needs WxH with sides 1..8192, not '" + o.value + "'"};
      settings.width = w;
      settings.height = h;
    } else if (name == "quality") {
      settings.quality = static_cast<int>(parse_number(o.value, 1, 100, "quality"));
    } else if (name == "progressive") {
      settings.progressive = true;
    } else if (name == "optimize") {
      settings.optimize = true;
    } else if (name == "threads") {
      settings.threads = static_cast<int>(parse_number(o.value, 0, 1024, "threads"));
    } else if (name == "output") {
      settings.output_path = o.value;
    } else if (name == "card") {
      settings.card_path = o.value;
    }
  }
  return settings;
}

// A buffer the library hands over, freed however the run ends.
struct library_buffer {
  // Filled in through pointers to these two fields and released by the destructor, so pass the
  // struct by reference: a copy would free the same memory twice.
  uint8_t* data = nullptr;
  size_t size = 0;
  ~library_buffer() { tessera_free(data); }
};

// The card (B G R X rows) to JPEG in memory through the library's sink;
// returns the seconds it took.
double compress_card(const demo_settings& settings, std::vector<sample_row>& card_rows,
                     tool_handler& errors, library_buffer& jpeg) {
  jpeg_compressor obj{};
  // Set before the create call, so that an error in that call already has a handler.
  obj.error_handler = &errors.base;
  jpeg_create_compress(&obj);
  compressor_owner owner{&obj};
  // The sink gets the addresses of the caller's fields, so `jpeg` has to outlive this compressor;
  // its contents are used only after jpeg_finish_compress.
  tessera_memory_sink(&obj, &jpeg.data, &jpeg.size);
  obj.image_width = settings.width;
  obj.image_height = settings.height;
  // The color space is set before jpeg_set_defaults, which chooses the JPEG's own color space from
  // it. Quality and progression come after, since the defaults would overwrite them.
  obj.input_color_space = CS_RGB;
  // Four bytes per pixel although the color space is RGB: the card's rows are B G R X.
  obj.input_channels = 4;
  jpeg_set_defaults(&obj);
  jpeg_set_quality(&obj, settings.quality, 1);
  obj.optimize_huffman = settings.optimize ? 1 : 0;
  if (settings.progressive) jpeg_simple_progression(&obj);
  tessera_set_threads(reinterpret_cast<jpeg_object_header*>(&obj), settings.threads);
  // Only the compression itself is timed; the setup above stays outside.
  auto start = std::chrono::steady_clock::now();
  jpeg_start_compress(&obj, 1);
  jpeg_write_scanlines(&obj, card_rows.data(), settings.height);
  jpeg_finish_compress(&obj);
  return seconds_since(start);
}

// The JPEG back to B G R X pixels of the card's size; returns the seconds.
double decompress_card(const demo_settings& settings, const library_buffer& jpeg,
                       tool_handler& errors, std::vector<uint8_t>& decoded) {
  jpeg_decompressor obj{};
  // The handler is shared with the compression, so messages from here on name the JPEG instead of
  // the card.
  errors.file = "compressed test card";
  obj.error_handler = &errors.base;
  jpeg_create_decompress(&obj);
  decompressor_owner owner{&obj};
  tessera_memory_source(&obj, jpeg.data, jpeg.size);
  tessera_set_threads(reinterpret_cast<jpeg_object_header*>(&obj), settings.threads);
  // Unlike in compress_card, reading the header counts towards the time.
  auto start = std::chrono::steady_clock::now();
  jpeg_read_header(&obj, 1);
  jpeg_start_decompress(&obj);
  // `decoded` was sized by the caller for exactly this shape; larger rows would be written past
  // its end.
  if (obj.output_width != settings.width || obj.output_height != settings.height ||
      obj.output_channels != 4)
    throw run_error{"tessera: demo: decoded image has the wrong shape"};
  std::vector<sample_row> rows(settings.height);
  for (uint32_t y = 0; y < settings.height; y++)
    rows[y] = decoded.data() + size_t{y} * settings.width * 4;
  // A call may deliver fewer rows than asked for. output_row counts those done, so after 16 of 768
  // rows the next call starts at rows[16] and asks for 752.
  while (obj.output_row < obj.output_height)
    jpeg_read_scanlines(&obj, rows.data() + obj.output_row, obj.output_height - obj.output_row);
  jpeg_finish_decompress(&obj);
  return seconds_since(start);
}

// PSNR of B G R X pixels, the fourth byte left out.
double psnr_bgrx(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double squared = 0;
  for (size_t i = 0; i < a.size(); i++) {
    if (i % 4 == 3) continue;
    double d = static_cast<double>(a[i]) - b[i];
    squared += d * d;
  }
  // Three of every four bytes were compared: a 1024x768 card has 3145728 bytes, of which 2359296
  // count.
  double mse = squared / (static_cast<double>(a.size()) / 4 * 3);
  // Identical images would divide by zero, so they report 99 dB. A mean squared error of 1 gives
  // about 48.13 dB.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

void write_card_ppm(const demo_settings& settings, const std::vector<sample_row>& card_rows) {
  stream out;
  open_output(out, settings.card_path);
  std::fprintf(out.file, "P6\n%u %u\n255\n", settings.width, settings.height);
  // One row, reused for the whole image: PPM wants three bytes per pixel in R G B order, so each
  // card row is converted before it is written.
  std::vector<uint8_t> rgb(size_t{settings.width} * 3);
  for (uint32_t y = 0; y < settings.height; y++) {
    tessera_bgrx_to_rgb(card_rows[y], rgb.data(), settings.width);
    std::fwrite(rgb.data(), 1, rgb.size(), out.file);
  }
  out.close_output();
}

}  // namespace

// Runs the round trip first, prints the figures, and only then writes the requested files, so a
// path that cannot be opened ends the run after the report.
int run_demo(int argc, char** argv) {
  int verbosity = 0;
  parsed_command args;
  if (!parse_run(kDemo, argc, argv, &args, &verbosity)) return kExitOk;
  const demo_settings settings = parse_demo(args);
  const uint32_t width = settings.width, height = settings.height;
  std::vector<uint8_t> card = tessera_tool::make_test_card(width, height);
  std::vector<sample_row> card_rows(height);
  // These pointers lead into `card`, which must not be resized while they are in use.
  for (uint32_t y = 0; y < height; y++) card_rows[y] = card.data() + size_t{y} * width * 4;

  tool_handler errors;
  init_handler(errors, "test card", 0);
  library_buffer jpeg;
  const double compress_seconds = compress_card(settings, card_rows, errors, jpeg);
  // Same size as the card, which both decompress_card and psnr_bgrx rely on.
  std::vector<uint8_t> decoded(card.size());
  const double decompress_seconds = decompress_card(settings, jpeg, errors, decoded);

  const double psnr = psnr_bgrx(card, decoded);
  // Counted at three bytes per pixel, not the four held in memory, so the ratio is against 24-bit
  // RGB. For 1024x768 that is 2359296 bytes; a JPEG of 100000 bytes would show 23.6:1 and 1.02
  // bits/pixel.
  size_t raw = size_t{width} * height * 3;
  double pixels = static_cast<double>(width) * height;
  double jpeg_bytes = static_cast<double>(jpeg.size);
  std::printf("tessera demo: %ux%u test card, %zu bytes as 24-bit RGB\n", width, height, raw);
  std::printf(
      "  compress    quality %d%s%s: %zu bytes, ratio %.1f:1, %.2f bits/pixel, %.1f ms (%.0f "
      "Mpixel/s)\n",
      settings.quality, settings.progressive ? ", progressive" : "",
      settings.optimize ? ", optimized" : "", jpeg.size, static_cast<double>(raw) / jpeg_bytes,
      jpeg_bytes * 8.0 / pixels, compress_seconds * 1000, pixels / compress_seconds / 1e6);
  std::printf("  decompress  %ux%u: %.1f ms (%.0f Mpixel/s)\n", width, height,
              decompress_seconds * 1000, pixels / decompress_seconds / 1e6);
  std::printf("  quality     PSNR %.2f dB against the original\n", psnr);

  if (!settings.output_path.empty()) {
    stream out;
    open_output(out, settings.output_path);
    // A short write ends the run with an error, before the "wrote" line can claim success.
    if (std::fwrite(jpeg.data, 1, jpeg.size, out.file) != jpeg.size)
      throw run_error{about(out.name) + "write error"};
    out.close_output();
    std::printf("  wrote       %s\n", settings.output_path.c_str());
  }
  if (!settings.card_path.empty()) {
    write_card_ppm(settings, card_rows);
    std::printf("  wrote       %s\n", settings.card_path.c_str());
  }
  report_warnings(errors);
  return kExitOk;
}

}  // namespace tessera_tool
