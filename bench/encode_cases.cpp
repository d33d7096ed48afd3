// Compression benchmark: the corpus photos (decoded once up front) through
// our encoder at common settings, beside stb_image_write's JPEG encoder at
// the same quality, with speed, size and PSNR of both (decoded by stb_image).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tessera/tessera.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#endif
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace {

struct photo {
  std::string name;
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;   // for stb_image_write and PSNR
  std::vector<uint8_t> bgrx;  // our RGB input layout
};

std::vector<photo>& photos() {
  static std::vector<photo> list = [] {
    std::vector<photo> out;
    for (const char* name : {"evening-2560x1600-420.jpg", "night-2560x1600-444-progressive.jpg",
                             "cups-2560x1600-422-progressive.jpg"}) {
      photo p;
      p.name = name;
      int n = 0;
      const std::string path = std::string(TESSERA_CORPUS_DIR) + "/photo/" + name;
      unsigned char* data = stbi_load(path.c_str(), &p.width, &p.height, &n, 3);
      if (data == nullptr) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        continue;
      }
      const size_t pixels = size_t(p.width) * size_t(p.height);
      p.rgb.assign(data, data + pixels * 3);
      stbi_image_free(data);
      p.bgrx.resize(pixels * 4);
      for (size_t i = 0; i < pixels; i++) {
        p.bgrx[4 * i] = p.rgb[3 * i + 2];
        p.bgrx[4 * i + 1] = p.rgb[3 * i + 1];
        p.bgrx[4 * i + 2] = p.rgb[3 * i];
        p.bgrx[4 * i + 3] = 0;
      }
      out.push_back(std::move(p));
    }
    return out;
  }();
  return list;
}

struct growing_sink {
  jpeg_output_sink base;
  std::vector<uint8_t>* out;
  size_t used;
};
void sink_init(jpeg_compressor* obj) {
  auto* s = reinterpret_cast<growing_sink*>(obj->sink);
  s->out->resize(1 << 20);
  s->used = 0;
  s->base.next_byte = s->out->data();
  s->base.space_left = s->out->size();
}
jpeg_bool sink_flush(jpeg_compressor* obj) {
  auto* s = reinterpret_cast<growing_sink*>(obj->sink);
  const size_t used = s->out->size();
  s->out->resize(used * 2);
  s->base.next_byte = s->out->data() + used;
  s->base.space_left = s->out->size() - used;
  return 1;
}
void sink_term(jpeg_compressor* obj) {
  auto* s = reinterpret_cast<growing_sink*>(obj->sink);
  s->out->resize(size_t(s->base.next_byte - s->out->data()));
}

enum class setting { q75_420, q90_420_optimized, q75_420_progressive };

const char* setting_name(setting s) {
  return s == setting::q75_420             ? "q75 4:2:0 baseline"
         : s == setting::q90_420_optimized ? "q90 4:2:0 optimized"
                                           : "q75 4:2:0 progressive";
}
int setting_quality(setting s) { return s == setting::q90_420_optimized ? 90 : 75; }

std::vector<uint8_t> compress_ours(const photo& p, setting s) {
  jpeg_error_handler errors;
  jpeg_compressor obj{};
  obj.error_handler = jpeg_std_error(&errors);
  jpeg_create_compress(&obj);
  std::vector<uint8_t> out;
  growing_sink sink{{nullptr, 0, sink_init, sink_flush, sink_term}, &out, 0};
  obj.sink = &sink.base;
  obj.image_width = uint32_t(p.width);
  obj.image_height = uint32_t(p.height);
  obj.input_channels = 4;
  obj.input_color_space = CS_RGB;
  jpeg_set_defaults(&obj);
  jpeg_set_quality(&obj, setting_quality(s), 1);
  if (s == setting::q90_420_optimized) obj.optimize_huffman = 1;
  if (s == setting::q75_420_progressive) jpeg_simple_progression(&obj);
  jpeg_start_compress(&obj, 1);
  const size_t stride = size_t(p.width) * 4;
  sample_row rows[16];
  while (obj.next_row < obj.image_height) {
    uint32_t n = 0;
    for (; n < 16 && obj.next_row + n < obj.image_height; n++)
      rows[n] = const_cast<sample_row>(p.bgrx.data() + stride * (obj.next_row + n));
    jpeg_write_scanlines(&obj, rows, n);
  }
  jpeg_finish_compress(&obj);
  jpeg_destroy_compress(&obj);
  return out;
}

void append_bytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<uint8_t>*>(context);
  out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
}

std::vector<uint8_t> compress_stb(const photo& p, int quality) {
  std::vector<uint8_t> out;
  stbi_write_jpg_to_func(append_bytes, &out, p.width, p.height, 3, p.rgb.data(), quality);
  return out;
}

double psnr_against(const photo& p, const std::vector<uint8_t>& jpeg) {
  int w = 0, h = 0, n = 0;
  unsigned char* d = stbi_load_from_memory(jpeg.data(), int(jpeg.size()), &w, &h, &n, 3);
  if (d == nullptr || w != p.width || h != p.height) return 0;
  double sum = 0;
  for (size_t i = 0; i < p.rgb.size(); i++) {
    const double e = double(d[i]) - double(p.rgb[i]);
    sum += e * e;
  }
  stbi_image_free(d);
  return 10 * std::log10(255.0 * 255.0 * double(p.rgb.size()) / sum);
}

struct result {
  double seconds = 1e30;  // best time of one compression
  size_t bytes = 0;
  double psnr = 0;
};
std::map<std::string, result>& results() {
  static std::map<std::string, result> r;
  return r;
}

void record(benchmark::State& state, const photo& p, const std::string& key,
            const std::vector<uint8_t>& jpeg) {
  result& r = results()[key];
  r.bytes = jpeg.size();
  if (r.psnr == 0) r.psnr = psnr_against(p, jpeg);
  const double pixels = double(p.width) * double(p.height);
  state.counters["MP/s"] =
      benchmark::Counter(pixels / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bytes/px"] = double(jpeg.size()) / pixels;
  state.counters["PSNR"] = r.psnr;
}

// Times `compress(p)` on photo `index`, keeping the best time under `key`
// (the photo's name followed by `what`).
template <class Compress>
void bench_one(benchmark::State& state, size_t index, const std::string& what, Compress compress) {
  if (index >= photos().size()) {
    state.SkipWithError("photo missing");
    return;
  }
  const photo& p = photos()[index];
  std::vector<uint8_t> jpeg;
  const std::string key = p.name + what;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    jpeg = compress(p);
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(jpeg.data());
    results()[key].seconds = std::min(results()[key].seconds, dt);
  }
  record(state, p, key, jpeg);
}

void bench_ours(benchmark::State& state, size_t index, setting s) {
  bench_one(state, index, std::string("|ours|") + setting_name(s),
            [s](const photo& p) { return compress_ours(p, s); });
}

void bench_stb(benchmark::State& state, size_t index, int quality) {
  bench_one(state, index, "|stb|q" + std::to_string(quality),
            [quality](const photo& p) { return compress_stb(p, quality); });
}

void print_summary() {
  std::printf("\n%-38s %-24s %8s %8s %7s | %8s %8s %7s | %6s %6s\n", "photo", "setting",
              "ours MP/s", "bytes/px", "PSNR", "stb MP/s", "bytes/px", "PSNR", "time", "size");
  for (const photo& p : photos()) {
    const double mp = double(p.width) * double(p.height) / 1e6;
    const double px = double(p.width) * double(p.height);
    for (setting s : {setting::q75_420, setting::q90_420_optimized, setting::q75_420_progressive}) {
      const result& o = results()[p.name + "|ours|" + setting_name(s)];
      const result& t = results()[p.name + "|stb|q" + std::to_string(setting_quality(s))];
      if (o.bytes == 0 || t.bytes == 0) continue;
      std::printf("%-38s %-24s %8.1f %8.3f %7.2f | %8.1f %8.3f %7.2f | %6.2f %6.3f\n",
                  p.name.c_str(), setting_name(s), mp / o.seconds, double(o.bytes) / px, o.psnr,
                  mp / t.seconds, double(t.bytes) / px, t.psnr, o.seconds / t.seconds,
                  double(o.bytes) / double(t.bytes));
    }
  }
  std::printf(
      "time and size: ours / stb_image_write at the same quality (stb writes baseline "
      "4:2:0 with the standard tables up to q90)\n");
}

}  // namespace

int run_encode_cases(int argc, char** argv) {
  for (size_t i = 0; i < photos().size(); i++) {
    const std::string n = photos()[i].name;
    for (setting s : {setting::q75_420, setting::q90_420_optimized, setting::q75_420_progressive})
      benchmark::RegisterBenchmark(("ours/" + n + "/" + setting_name(s)).c_str(), bench_ours, i, s)
          ->Unit(benchmark::kMillisecond);
    for (int q : {75, 90})
      benchmark::RegisterBenchmark(("stb/" + n + "/q" + std::to_string(q)).c_str(), bench_stb, i, q)
          ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  return 0;
}
