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

struct memory_sink {
  jpeg_output_sink base;
  std::vector<uint8_t>* data;
  uint8_t buffer[65536];
};

void sink_init(jpeg_compressor* obj) {
  auto* s = reinterpret_cast<memory_sink*>(obj->sink);
  s->base.next_byte = s->buffer;
  s->base.space_left = sizeof(s->buffer);
}
jpeg_bool sink_flush(jpeg_compressor* obj) {
  auto* s = reinterpret_cast<memory_sink*>(obj->sink);
  s->data->insert(s->data->end(), s->buffer, s->buffer + sizeof(s->buffer));
  s->base.next_byte = s->buffer;
  s->base.space_left = sizeof(s->buffer);
  return 1;
}
void sink_term(jpeg_compressor* obj) {
  auto* s = reinterpret_cast<memory_sink*>(obj->sink);
  s->data->insert(s->data->end(), s->buffer, s->buffer + (sizeof(s->buffer) - s->base.space_left));
}

struct memory_source {
  jpeg_input_source base;
  const std::vector<uint8_t>* data;
};

void source_init(jpeg_decompressor* obj) {
  auto* s = reinterpret_cast<memory_source*>(obj->source);
  s->base.next_byte = s->data->data();
  s->base.bytes_left = s->data->size();
}
// The whole datastream is in memory: running out means it was cut short,
// so an end-of-image marker is supplied and decoding winds down.
jpeg_bool source_fill(jpeg_decompressor* obj) {
  static const uint8_t eoi[2] = {0xFF, 0xD9};
  obj->source->next_byte = eoi;
  obj->source->bytes_left = 2;
  return 1;
}
void source_skip(jpeg_decompressor* obj, int32_t count) {
  jpeg_input_source* s = obj->source;
  while (count > 0 && static_cast<size_t>(count) > s->bytes_left) {
    count -= static_cast<int32_t>(s->bytes_left);
    s->fill_buffer(obj);
  }
  if (count > 0) {
    s->next_byte += count;
    s->bytes_left -= static_cast<size_t>(count);
  }
}
void source_term(jpeg_decompressor*) {}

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
        {"output", 'o', "FILE", "also write the JPEG to FILE"},
        {"card", 0, "FILE", "also write the test card itself to FILE (PPM)"},
        {"help", 'h', nullptr, "show this help"},
    }};

int run_demo(int argc, char** argv) {
  int verbosity = 0;
  parsed_command args;
  if (!parse_run(kDemo, argc, argv, &args, &verbosity)) return kExitOk;
  if (!args.operands.empty()) throw usage_error{"demo takes no input file"};
  uint32_t width = 1024, height = 768;
  int quality = 75;
  bool progressive = false, optimize = false;
  std::string output_path, card_path;
  for (const parsed_option& o : args.options) {
    std::string name = o.def->name;
    if (name == "size") {
      unsigned w = 0, h = 0;
      char extra = 0;
      if (std::sscanf(o.value.c_str(), "%ux%u%c", &w, &h, &extra) != 2 || w < 1 || h < 1 ||
          w > 8192 || h > 8192)
        throw usage_error{"--size needs WxH with sides 1..8192, not '" + o.value + "'"};
      width = w;
      height = h;
    } else if (name == "quality") {
      quality = static_cast<int>(parse_number(o.value, 1, 100, "quality"));
    } else if (name == "progressive") {
      progressive = true;
    } else if (name == "optimize") {
      optimize = true;
    } else if (name == "output") {
      output_path = o.value;
    } else if (name == "card") {
      card_path = o.value;
    }
  }

  std::vector<uint8_t> card = tessera_tool::make_test_card(width, height);
  std::vector<sample_row> card_rows(height);
  for (uint32_t y = 0; y < height; y++) card_rows[y] = card.data() + size_t{y} * width * 4;

  tool_handler errors;
  init_handler(errors, "test card", 0);
  std::vector<uint8_t> jpeg;
  double compress_seconds;
  {
    jpeg_compressor obj{};
    obj.error_handler = &errors.base;
    jpeg_create_compress(&obj);
    compressor_owner owner{&obj};
    memory_sink sink;
    sink.base = {};
    sink.base.init = sink_init;
    sink.base.flush_buffer = sink_flush;
    sink.base.term = sink_term;
    sink.data = &jpeg;
    obj.image_width = width;
    obj.image_height = height;
    obj.input_color_space = CS_RGB;
    obj.input_channels = 4;
    jpeg_set_defaults(&obj);
    jpeg_set_quality(&obj, quality, 1);
    obj.optimize_huffman = optimize ? 1 : 0;
    if (progressive) jpeg_simple_progression(&obj);
    obj.sink = &sink.base;
    auto start = std::chrono::steady_clock::now();
    jpeg_start_compress(&obj, 1);
    jpeg_write_scanlines(&obj, card_rows.data(), height);
    jpeg_finish_compress(&obj);
    compress_seconds = seconds_since(start);
  }

  std::vector<uint8_t> decoded(card.size());
  double decompress_seconds;
  uint32_t out_width, out_height;
  {
    jpeg_decompressor obj{};
    errors.file = "compressed test card";
    obj.error_handler = &errors.base;
    jpeg_create_decompress(&obj);
    decompressor_owner owner{&obj};
    memory_source source;
    source.base = {};
    source.base.init = source_init;
    source.base.fill_buffer = source_fill;
    source.base.skip_bytes = source_skip;
    source.base.resync = jpeg_resync_to_restart;
    source.base.term = source_term;
    source.data = &jpeg;
    obj.source = &source.base;
    auto start = std::chrono::steady_clock::now();
    jpeg_read_header(&obj, 1);
    jpeg_start_decompress(&obj);
    out_width = obj.output_width;
    out_height = obj.output_height;
    if (out_width != width || out_height != height || obj.output_channels != 4)
      throw run_error{"tessera: demo: decoded image has the wrong shape"};
    std::vector<sample_row> rows(height);
    for (uint32_t y = 0; y < height; y++) rows[y] = decoded.data() + size_t{y} * width * 4;
    while (obj.output_row < obj.output_height)
      jpeg_read_scanlines(&obj, rows.data() + obj.output_row, obj.output_height - obj.output_row);
    jpeg_finish_decompress(&obj);
    decompress_seconds = seconds_since(start);
  }

  double squared = 0;
  for (size_t i = 0; i < card.size(); i++) {
    if (i % 4 == 3) continue;  // the unused fourth byte
    double d = static_cast<double>(card[i]) - decoded[i];
    squared += d * d;
  }
  double mse = squared / (static_cast<double>(width) * height * 3);
  double psnr = mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
  size_t raw = size_t{width} * height * 3;
  double pixels = static_cast<double>(width) * height;
  double jpeg_bytes = static_cast<double>(jpeg.size());

  std::printf("tessera demo: %ux%u test card, %zu bytes as 24-bit RGB\n", width, height, raw);
  std::printf(
      "  compress    quality %d%s%s: %zu bytes, ratio %.1f:1, %.2f bits/pixel, %.1f ms (%.0f "
      "Mpixel/s)\n",
      quality, progressive ? ", progressive" : "", optimize ? ", optimized" : "", jpeg.size(),
      static_cast<double>(raw) / jpeg_bytes, jpeg_bytes * 8.0 / pixels, compress_seconds * 1000,
      pixels / compress_seconds / 1e6);
  std::printf("  decompress  %ux%u: %.1f ms (%.0f Mpixel/s)\n", out_width, out_height,
              decompress_seconds * 1000, pixels / decompress_seconds / 1e6);
  std::printf("  quality     PSNR %.2f dB against the original\n", psnr);

  if (!output_path.empty()) {
    stream out;
    open_output(out, output_path);
    if (std::fwrite(jpeg.data(), 1, jpeg.size(), out.file) != jpeg.size())
      throw run_error{about(out.name) + "write error"};
    out.close_output();
    std::printf("  wrote       %s\n", output_path.c_str());
  }
  if (!card_path.empty()) {
    stream out;
    open_output(out, card_path);
    std::fprintf(out.file, "P6\n%u %u\n255\n", width, height);
    std::vector<uint8_t> rgb(size_t{width} * 3);
    for (uint32_t y = 0; y < height; y++) {
      const uint8_t* p = card_rows[y];
      for (uint32_t x = 0; x < width; x++) {
        rgb[3 * x] = p[4 * x + 2];
        rgb[3 * x + 1] = p[4 * x + 1];
        rgb[3 * x + 2] = p[4 * x];
      }
      std::fwrite(rgb.data(), 1, rgb.size(), out.file);
    }
    out.close_output();
    std::printf("  wrote       %s\n", card_path.c_str());
  }
  report_warnings(errors);
  return kExitOk;
}

}  // namespace tessera_tool
