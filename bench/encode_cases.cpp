// Compression benchmark: every corpus photo (decoded once by stb_image to
// RGB) through our encoder and through stb_image_write's JPEG writer at the
// same quality, in one process, runs of the two interleaved. Per photo and
// setting: Mpix/s best and median of each, the time ratio, the bytes of each
// and the size ratio, and PSNR against the decoded photo.
//   codec_bench encode [runs (default 9)] [part of a photo name] [part of a setting name]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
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

// One corpus image held in two pixel layouts, both filled before any timing starts, so the layout
// conversion never counts against either encoder.
struct photo {
  std::string name;
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;   // stb_image_write's input and the PSNR reference
  std::vector<uint8_t> bgrx;  // our RGB input layout
};

// Returns the photos whose file name contains `filter`, or all readable ones when it is null. A
// file stb_image cannot decode is reported on stderr and left out.
std::vector<photo> load_photos(const char* filter) {
  std::vector<std::string> paths;
  const std::filesystem::path dir = std::filesystem::path(TESSERA_CORPUS_DIR) / "photo";
  std::error_code ec;
  // With the error_code overload a missing folder gives an empty range instead of an exception, so
  // the caller just sees no photos.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.is_regular_file()) paths.push_back(entry.path().string());
  // Directory order is unspecified; sorting keeps the table in the same order from run to run.
  std::sort(paths.begin(), paths.end());
  std::vector<photo> out;
  for (const std::string& path : paths) {
    photo p;
    p.name = std::filesystem::path(path).filename().string();
    if (filter != nullptr && p.name.find(filter) == std::string::npos) continue;
    int n = 0;
    // The final 3 asks for RGB whatever the file holds, so a gray photo also gets three bytes per
    // pixel; n, the file's own count, is not used.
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
      // Red and blue change places: an RGB triple 10, 20, 30 is stored as 30, 20, 10, 0xEE.
      p.bgrx[4 * i] = p.rgb[3 * i + 2];
      p.bgrx[4 * i + 1] = p.rgb[3 * i + 1];
      p.bgrx[4 * i + 2] = p.rgb[3 * i];
      p.bgrx[4 * i + 3] = 0xEE;  // the caller's byte, never read
    }
    out.push_back(std::move(p));
  }
  return out;
}

// A sink into an uninitialized buffer that doubles when full (memory is
// touched only as it is written, as with stb_image_write's reserved vector);
// the bytes are copied out at the end.
struct growing_sink {
  // Has to stay the first member: the callbacks receive only obj->sink, which points here, and
  // cast it back to growing_sink.
  jpeg_output_sink base;
  std::vector<uint8_t>* out;
  std::unique_ptr<uint8_t[]> buffer;
  size_t capacity;
};
// Starts with 8 MiB, the same amount compress_stb reserves for its vector. Plain new[] leaves the
// bytes uninitialized, where make_unique would write zeros to all of them.
void sink_init(jpeg_compressor* obj) {
  auto* s = reinterpret_cast<growing_sink*>(obj->sink);
  s->capacity = 8 << 20;
  s->buffer.reset(new uint8_t[s->capacity]);
  s->base.next_byte = s->buffer.get();
  s->base.space_left = s->capacity;
}
// Treats the whole buffer as full, whatever space_left says, and doubles it. On the first call 8
// MiB are copied into a 16 MiB block, writing resumes at offset 8 MiB, and 8 MiB are free again.
jpeg_bool sink_flush(jpeg_compressor* obj) {
  auto* s = reinterpret_cast<growing_sink*>(obj->sink);
  std::unique_ptr<uint8_t[]> bigger(new uint8_t[2 * s->capacity]);
  std::memcpy(bigger.get(), s->buffer.get(), s->capacity);
  s->buffer = std::move(bigger);
  s->base.next_byte = s->buffer.get() + s->capacity;
  s->base.space_left = s->capacity;
  // Doubled last, because the copy, the new write position and the free space above all need the
  // old capacity.
  s->capacity *= 2;
  return 1;
}
// next_byte marks the end of the data, so the unused tail of the buffer is not copied.
void sink_term(jpeg_compressor* obj) {
  auto* s = reinterpret_cast<growing_sink*>(obj->sink);
  s->out->assign(s->buffer.get(), s->base.next_byte);
}

// The settings compared. stb_image_write has one knob, the quality: it
// writes baseline JPEG with the standard Huffman tables, 4:2:0 up to
// quality 90 and 4:4:4 above (so q95 is compared with our 4:4:4).
struct setting {
  const char* name;
  int quality;
  // When full_chroma is false, the sampling from jpeg_set_defaults stays in place.
  bool optimize, progressive, full_chroma;
  int effort = 0;
};
const setting kSettings[] = {
    {"q75 4:2:0 default tables", 75, false, false, false},
    {"q90 4:2:0 optimized", 90, true, false, false},
    {"q75 4:2:0 progressive", 75, false, true, false},
    {"q95 4:4:4 default tables", 95, false, false, true},
    {"q90 4:2:0 effort 1", 90, true, false, false, 1},
    {"q90 4:2:0 effort 2", 90, true, false, false, 2},
    {"q90 4:2:0 effort 3", 90, true, false, false, 3},
    {"q90 4:2:0 progressive", 90, true, true, false},
    {"q90 4:2:0 progressive effort 1", 90, true, true, false, 1},
    {"q90 4:2:0 progressive effort 2", 90, true, true, false, 2},
    {"q90 4:2:0 progressive effort 3", 90, true, true, false, 3},
};

// Encodes one photo in memory with a fresh compressor object, so each timed run also pays for
// setup and teardown. The sink fills `out` through sink_term.
std::vector<uint8_t> compress_ours(const photo& p, const setting& s) {
  jpeg_error_handler errors;
  jpeg_compressor obj{};
  obj.error_handler = jpeg_std_error(&errors);
  jpeg_create_compress(&obj);
  std::vector<uint8_t> out;
  growing_sink sink{{nullptr, 0, sink_init, sink_flush, sink_term}, &out, nullptr, 0};
  obj.sink = &sink.base;
  obj.image_width = uint32_t(p.width);
  obj.image_height = uint32_t(p.height);
  obj.input_channels = 4;
  obj.input_color_space = CS_RGB;
  // Needs input_color_space, set just above. The quality, Huffman, progression and sampling
  // choices follow it because it would overwrite them.
  jpeg_set_defaults(&obj);
  jpeg_set_quality(&obj, s.quality, 1);
  if (s.optimize) obj.optimize_huffman = 1;
  if (s.progressive) jpeg_simple_progression(&obj);
  // Lowers the first component's factors to 1x1, so that it is no longer sampled more densely than
  // the chroma.
  if (s.full_chroma) obj.components[0].h_factor = obj.components[0].v_factor = 1;
  tessera_set_effort(&obj, s.effort);
  jpeg_start_compress(&obj, 1);
  const size_t stride = size_t(p.width) * 4;
  sample_row rows[16];
  while (obj.next_row < obj.image_height) {
    uint32_t n = 0;
    // Up to 16 rows per call, fewer at the bottom edge: a height of 1000 gives 62 full batches and
    // one of 8. The loop relies on jpeg_write_scanlines advancing next_row.
    for (; n < 16 && obj.next_row + n < obj.image_height; n++)
      rows[n] = const_cast<sample_row>(p.bgrx.data() + stride * (obj.next_row + n));
    jpeg_write_scanlines(&obj, rows, n);
  }
  jpeg_finish_compress(&obj);
  jpeg_destroy_compress(&obj);
  return out;
}

// stb_image_write calls this repeatedly with pieces of the file; `context` is the vector
// compress_stb passed in.
void append_bytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<uint8_t>*>(context);
  out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
}

std::vector<uint8_t> compress_stb(const photo& p, const setting& s) {
  std::vector<uint8_t> out;
  out.reserve(8 << 20);
  stbi_write_jpg_to_func(append_bytes, &out, p.width, p.height, 3, p.rgb.data(), s.quality);
  return out;
}

// PSNR in dB over all RGB samples; 0 if the JPEG does not decode or its size differs. A mean
// squared error of 6.5 gives 10 * log10(65025 / 6.5), about 40 dB.
double psnr_against(const photo& p, const std::vector<uint8_t>& jpeg) {
  int w = 0, h = 0, n = 0;
  unsigned char* d = stbi_load_from_memory(jpeg.data(), int(jpeg.size()), &w, &h, &n, 3);
  if (d == nullptr || w != p.width || h != p.height) {
    if (d != nullptr) stbi_image_free(d);
    return 0;
  }
  double sum = 0;
  for (size_t i = 0; i < p.rgb.size(); i++) {
    const double e = double(d[i]) - double(p.rgb[i]);
    sum += e * e;
  }
  stbi_image_free(d);
  // The floor on `sum` keeps the result finite when the pixels match exactly.
  return 10 * std::log10(255.0 * 255.0 * double(p.rgb.size()) / std::max(sum, 1e-9));
}

struct timing {
  std::vector<double> seconds;
  std::vector<uint8_t> jpeg;
  // Needs at least one recorded run, as median() does; run_encode_cases ensures it by raising
  // `runs` to 1 or more.
  double best() const { return *std::min_element(seconds.begin(), seconds.end()); }
  double median() const {
    std::vector<double> s = seconds;
    std::sort(s.begin(), s.end());
    // The middle of 9 runs is index 4; with an even count this takes the upper of the two middle
    // values.
    return s[s.size() / 2];
  }
};

template <class F>
void time_once(timing& t, F&& compress) {
  const auto start = std::chrono::steady_clock::now();
  // Each run replaces the previous output, so sizes and PSNR come from the last one. Freeing the
  // old vector falls inside the timed span.
  t.jpeg = compress();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  t.seconds.push_back(took.count());
}

}  // namespace

int run_encode_cases(int argc, char** argv) {
  // Text that is not a number reads as 0 and becomes one run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const std::vector<photo> photos = load_photos(argc > 2 ? argv[2] : nullptr);
  const char* only_setting = argc > 3 ? argv[3] : nullptr;
  if (photos.empty()) {
    std::fprintf(stderr, "no photos under %s/photo\n", TESSERA_CORPUS_DIR);
    return 1;
  }
  std::printf("%d runs each, ours and stb_image_write interleaved; Mpix/s best / median\n", runs);
  std::printf("%-36s %-26s %15s %15s %6s %10s %10s %6s %6s %6s\n", "photo", "setting",
              "ours Mpix/s", "stb Mpix/s", "speed", "ours bytes", "stb bytes", "size", "PSNR",
              "stb");
  int status = 0;
  // Sums per setting, indexed like kSettings. Logarithms of the speed ratios are added up so the
  // summary can print a geometric mean: ratios of 2.0 and 0.5 average to 1.0.
  struct total {
    double log_speed = 0;
    int count = 0;
    size_t ours = 0, stb = 0;
  } totals[std::size(kSettings)];
  for (const photo& p : photos) {
    const double mpix = double(p.width) * double(p.height) / 1e6;
    for (size_t k = 0; k < std::size(kSettings); k++) {
      const setting& s = kSettings[k];
      if (only_setting != nullptr && std::strstr(s.name, only_setting) == nullptr) continue;
      timing ours, stb;
      for (int r = 0; r < runs; r++) {
        time_once(ours, [&] { return compress_ours(p, s); });
        time_once(stb, [&] { return compress_stb(p, s); });
      }
      const double speed = stb.best() / ours.best();
      const double size = double(ours.jpeg.size()) / double(stb.jpeg.size());
      // The PSNR decodes happen here, after all timed runs of the case.
      std::printf("%-36s %-26s %7.1f /%6.1f %7.1f /%6.1f %5.2fx %10zu %10zu %6.3f %6.2f %6.2f\n",
                  p.name.c_str(), s.name, mpix / ours.best(), mpix / ours.median(),
                  mpix / stb.best(), mpix / stb.median(), speed, ours.jpeg.size(), stb.jpeg.size(),
                  size, psnr_against(p, ours.jpeg), psnr_against(p, stb.jpeg));
      totals[k].log_speed += std::log(speed);
      totals[k].count++;
      totals[k].ours += ours.jpeg.size();
      totals[k].stb += stb.jpeg.size();
      // An empty output makes the exit status 1, but the remaining cases still run.
      if (ours.jpeg.empty() || stb.jpeg.empty()) status = 1;
    }
  }
  std::printf(
      "\nspeed: stb_image_write's best time / ours (higher is faster); size: our bytes /"
      " stb_image_write's\n");
  for (size_t k = 0; k < std::size(kSettings); k++) {
    const total& t = totals[k];
    // A setting the name filter skipped has no photos, and dividing by its count would be
    // meaningless.
    if (t.count == 0) continue;
    // A ratio of byte totals, so large files weigh more here, while each photo counts equally in
    // the speed mean.
    const double size = double(t.ours) / double(t.stb);
    std::printf("%-26s speed %5.2fx (geometric mean of %d photos), size %6.3f%s\n",
                kSettings[k].name, std::exp(t.log_speed / t.count), t.count, size,
                size > 1.0 ? "  (LARGER than stb_image_write)" : "");
  }
  return status;
}
