// Decoding speed on the corpus photos, this library beside stb_image in one
// process: source megapixels per second, best and median of several runs,
// at full size and at 1/8 (against stb_image at full size, which cannot
// scale), and the peak memory of one decode measured in a child process.
// Then the extras: replicated chroma (merged upsampling), color
// quantization in one and two passes, and buffered-image display of
// progressive files (one output pass per scan). Last, a 5120x2880 4:2:0
// photo that stb_image_write makes from the 4:2:0 one (scaled up 2x).
//
//   taskset -c 2 build/release/bench/codec_bench decode [runs] [name filter] [photo directory]
//   taskset -c 2 build/release/bench/codec_bench arith [runs] [name filter]  (the arithmetic twins
//   only)
//
// The photo directory defaults to the repository's tests/data/corpus/photo.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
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
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace {

using tessera_bench::buffer_source;

// Reads every row in batches of recommended_rows; returns a checksum so the
// work cannot be dropped.
uint32_t read_rows(jpeg_decompressor& d) {
  const uint32_t batch = static_cast<uint32_t>(std::max(1, d.recommended_rows));
  const size_t row_bytes = static_cast<size_t>(d.output_width) * d.output_channels;
  std::vector<uint8_t> rows(row_bytes * batch);
  std::vector<sample_row> ptrs(batch);
  for (uint32_t i = 0; i < batch; ++i) ptrs[i] = rows.data() + i * row_bytes;
  uint32_t sum = 0;
  while (d.output_row < d.output_height) {
    const uint32_t got = jpeg_read_scanlines(&d, ptrs.data(), batch);
    for (uint32_t i = 0; i < got; ++i) sum += ptrs[i][row_bytes / 2];
  }
  return sum;
}

enum class quantized { no, one_pass, two_pass };

struct decode_options {
  uint32_t scale_denom = 1;
  bool fancy = true;
  bool buffered = false;  // one complete output pass per scan
  quantized quant = quantized::no;
};

// Decodes to BGRX rows (or colormap indexes) with the object `d`; *passes
// receives the output passes of buffered mode.
uint32_t decode_with(jpeg_decompressor& d, const std::vector<uint8_t>& file,
                     const decode_options& o, int32_t* passes = nullptr) {
  buffer_source src(file);
  d.source = &src.base;
  jpeg_read_header(&d, 1);
  d.output_color_space = CS_RGB;
  d.scale_numerator = 1;
  d.scale_denominator = o.scale_denom;
  d.fancy_upsampling = o.fancy;
  d.buffered_mode = o.buffered;
  if (o.quant != quantized::no) {
    d.quantize = 1;
    d.prefer_two_pass = o.quant == quantized::two_pass;
    // The two-pass quantizer serves YCbCr output only.
    if (d.prefer_two_pass) d.output_color_space = CS_YCC;
  }
  jpeg_start_decompress(&d);
  uint32_t sum = 0;
  if (!o.buffered) {
    sum = read_rows(d);
  } else {
    for (int32_t scan = 1;; ++scan) {
      jpeg_start_output(&d, scan);
      sum += read_rows(d);
      jpeg_finish_output(&d);
      if (jpeg_input_complete(&d) && d.output_scan >= d.input_scan) break;
    }
    if (passes != nullptr) *passes = d.output_scan;
  }
  jpeg_finish_decompress(&d);
  return sum;
}

// An object that decodes image after image (a viewer, a server).
struct decoder_object {
  jpeg_error_handler errors;
  jpeg_decompressor d{};
  decoder_object() {
    d.error_handler = jpeg_std_error(&errors);
    jpeg_create_decompress(&d);
  }
  ~decoder_object() { jpeg_destroy_decompress(&d); }
  decoder_object(const decoder_object&) = delete;
  decoder_object& operator=(const decoder_object&) = delete;
};

// Decodes with an object of its own, as a one-off decode does.
uint32_t decode_ours(const std::vector<uint8_t>& file, const decode_options& o,
                     int32_t* passes = nullptr) {
  decoder_object object;
  return decode_with(object.d, file, o, passes);
}

uint32_t decode_stb(const std::vector<uint8_t>& file) {
  int w, h, n;
  unsigned char* p =
      stbi_load_from_memory(file.data(), static_cast<int>(file.size()), &w, &h, &n, 3);
  if (p == nullptr) return 0;
  const uint32_t sum = p[static_cast<size_t>(w) * h * 3 / 2];
  stbi_image_free(p);
  return sum;
}

double seconds_of(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Times of one case over the runs.
struct timing {
  std::vector<double> runs;
  double best() const { return *std::min_element(runs.begin(), runs.end()); }
  double median() const {
    std::vector<double> s = runs;
    std::sort(s.begin(), s.end());
    return s.size() % 2 ? s[s.size() / 2] : (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2;
  }
};

uint32_t sink = 0;  // checksums, so that the work cannot be dropped

// Runs the cases round-robin, one run of each per round, so that a change
// of clock speed during the benchmark touches every case alike.
void time_round_robin(int runs, const std::vector<timing*>& timings,
                      const std::vector<std::function<uint32_t()>>& cases) {
  for (int r = 0; r < runs; ++r)
    for (size_t c = 0; c < cases.size(); ++c) {
      const auto start = std::chrono::steady_clock::now();
      sink += cases[c]();
      timings[c]->runs.push_back(seconds_of(start));
    }
}

long status_kib(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long value = -1;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') value = std::atol(line + n + 1);
  std::fclose(f);
  return value;
}

// Peak resident memory that one call of `f` adds, in KiB, measured in a
// child process: the high-water mark is reset to the resident set at the
// start, large blocks come straight from the system, and the heap's free
// memory goes back to it first, so that pages the parent freed earlier do
// not hide the child's use (reused, they were resident before the call
// already). -1 when unavailable.
template <class F>
long peak_kib(F&& f) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    close(fds[0]);
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    malloc_trim(0);
    long result = -1;
    if (FILE* c = std::fopen("/proc/self/clear_refs", "w")) {
      const bool reset = std::fputs("5", c) >= 0;
      if (std::fclose(c) == 0 && reset) {
        const long before = status_kib("VmRSS");
        sink += f();
        const long peak = status_kib("VmHWM");
        if (before >= 0 && peak >= 0) result = peak - before;
      }
    }
    const ssize_t written = write(fds[1], &result, sizeof result);
    _exit(written == sizeof result ? 0 : 1);
  }
  close(fds[1]);
  long result = -1;
  if (read(fds[0], &result, sizeof result) != sizeof result) result = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return result;
}

// "4:2:0 baseline" and the like, from the frame header.
std::string layout_of(const std::vector<uint8_t>& file) {
  jpeg_error_handler errors;
  jpeg_decompressor d{};
  d.error_handler = jpeg_std_error(&errors);
  jpeg_create_decompress(&d);
  buffer_source src(file);
  d.source = &src.base;
  jpeg_read_header(&d, 1);
  std::string text = "gray";
  if (d.component_count >= 3) {
    const int h = d.components[0].h_factor / d.components[1].h_factor;
    const int v = d.components[0].v_factor / d.components[1].v_factor;
    char buf[16];
    if (h == 2 && v == 2)
      text = "4:2:0";
    else if (h == 2 && v == 1)
      text = "4:2:2";
    else if (h == 1 && v == 1)
      text = "4:4:4";
    else if (h == 1 && v == 2)
      text = "4:4:0";
    else if (h == 4 && v == 1)
      text = "4:1:1";
    else {
      std::snprintf(buf, sizeof buf, "%dx%d", h, v);
      text = buf;
    }
  }
  text += d.progressive ? " progressive" : " baseline";
  jpeg_destroy_decompress(&d);
  return text;
}

void print_row(const char* name, const char* layout, const char* what, double mpix,
               const timing& ours, const timing* stb, double ratio, long peak_ours, long peak_stb) {
  char stb_text[40] = "";
  if (stb != nullptr)
    std::snprintf(stb_text, sizeof stb_text, "%8.1f %8.1f", mpix / stb->best(),
                  mpix / stb->median());
  char ratio_text[16] = "";
  if (ratio > 0) std::snprintf(ratio_text, sizeof ratio_text, "%6.2f", ratio);
  char peak_text[40] = "";
  if (peak_ours >= 0) {
    if (peak_stb >= 0)
      std::snprintf(peak_text, sizeof peak_text, "%7.1f %7.1f", peak_ours / 1024.0,
                    peak_stb / 1024.0);
    else
      std::snprintf(peak_text, sizeof peak_text, "%7.1f", peak_ours / 1024.0);
  }
  std::printf("%-36s %-18s %-14s %8.1f %8.1f  %-17s %6s  %s\n", name, layout, what,
              mpix / ours.best(), mpix / ours.median(), stb_text, ratio_text, peak_text);
}

}  // namespace

void append_bytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<uint8_t>*>(context);
  const auto* bytes = static_cast<const uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

// A 5120x2880 4:2:0 baseline photo made by another encoder: the photo's
// pixels (decoded by stb_image) scaled up with a bilinear filter, cropped to
// 16:9 and written by stb_image_write at quality 90 (4:2:0 at that quality).
std::vector<uint8_t> large_photo(const std::vector<uint8_t>& source) {
  int w = 0, h = 0, n = 0;
  uint8_t* rgb =
      stbi_load_from_memory(source.data(), static_cast<int>(source.size()), &w, &h, &n, 3);
  std::vector<uint8_t> out;
  if (rgb == nullptr) return out;
  const int big_w = 5120, big_h = 2880;
  std::vector<uint8_t> big(static_cast<size_t>(big_w) * big_h * 3);
  for (int y = 0; y < big_h; ++y) {
    const double sy = (y + 0.5) / 2.0 - 0.5;
    const int y0 = std::clamp(static_cast<int>(sy), 0, h - 1), y1 = std::min(y0 + 1, h - 1);
    const double fy = std::clamp(sy - y0, 0.0, 1.0);
    for (int x = 0; x < big_w; ++x) {
      const double sx = (x + 0.5) / 2.0 - 0.5;
      const int x0 = std::clamp(static_cast<int>(sx), 0, w - 1), x1 = std::min(x0 + 1, w - 1);
      const double fx = std::clamp(sx - x0, 0.0, 1.0);
      for (int c = 0; c < 3; ++c) {
        auto at = [&](int xx, int yy) { return rgb[(static_cast<size_t>(yy) * w + xx) * 3 + c]; };
        const double v = (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x1, y0)) +
                         fy * ((1 - fx) * at(x0, y1) + fx * at(x1, y1));
        big[(static_cast<size_t>(y) * big_w + x) * 3 + c] = static_cast<uint8_t>(v + 0.5);
      }
    }
  }
  stbi_image_free(rgb);
  stbi_write_jpg_to_func(append_bytes, &out, big_w, big_h, 3, big.data(), 90);
  return out;
}

// The arithmetic-coded twin of a file: the same coefficients and process
// (sequential or progressive), through the coefficient API.
std::vector<uint8_t> arithmetic_twin(const std::vector<uint8_t>& file) {
  jpeg_error_handler errors;
  jpeg_decompressor src{};
  src.error_handler = jpeg_std_error(&errors);
  jpeg_create_decompress(&src);
  tessera_bench::buffer_source in(file);
  src.source = &in.base;
  jpeg_read_header(&src, 1);
  virt_block_array* arrays = jpeg_read_coefficients(&src);
  jpeg_compressor dst{};
  dst.error_handler = jpeg_std_error(&errors);
  jpeg_create_compress(&dst);
  tessera_bench::vector_sink out;
  dst.sink = &out.base;
  jpeg_copy_critical_parameters(&src, &dst);
  dst.use_arithmetic = 1;
  if (src.progressive) jpeg_simple_progression(&dst);
  jpeg_write_coefficients(&dst, arrays);
  jpeg_finish_compress(&dst);
  jpeg_destroy_compress(&dst);
  jpeg_finish_decompress(&src);
  jpeg_destroy_decompress(&src);
  return out.data;
}

int run_decode_cases(int argc, char** argv, bool twins_only) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const char* filter = argc > 2 ? argv[2] : "";
  namespace fs = std::filesystem;
  const fs::path dir = argc > 3 ? fs::path(argv[3]) : fs::path(TESSERA_CORPUS_DIR) / "photo";
  std::vector<fs::path> files;
  std::error_code missing;
  for (const auto& e : fs::directory_iterator(dir, missing))
    if ((e.path().extension() == ".jpg" || e.path().extension() == ".jpeg") &&
        e.path().filename().string().find(filter) != std::string::npos)
      files.push_back(e.path());
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "no photos in %s\n", dir.c_str());
    return 1;
  }
  std::printf(
      "source Mpix/s, best and median of %d runs; ratio = ours / stb_image (best); "
      "peak = resident MiB one decode adds\n(ours reads rows in batches, stb_image "
      "returns the whole image); pin to one core with taskset\n",
      runs);
  std::printf("%-36s %-18s %-14s %8s %8s  %8s %8s %6s  %7s %7s\n", "photo", "layout", "case",
              "ours", "median", "stb", "median", "ratio", "peak", "stb");
  auto run_photo = [&](const std::string& name, const std::vector<uint8_t>& data) {
    int w = 0, h = 0, n = 0;
    if (!stbi_info_from_memory(data.data(), static_cast<int>(data.size()), &w, &h, &n)) return;
    const double mpix = static_cast<double>(w) * h / 1e6;
    const std::string layout = layout_of(data);
    decode_options full;
    auto run_twin = [&] {
      // The arithmetic twin against this file (progressive ones get the
      // standard progression): ratio = twin's speed / this file's.
      const std::vector<uint8_t> twin = arithmetic_twin(data);
      timing t_huffman, t_arith;
      std::vector<std::function<uint32_t()>> twin_cases = {[&] { return decode_ours(data, full); },
                                                           [&] { return decode_ours(twin, full); }};
      time_round_robin(runs, {&t_huffman, &t_arith}, twin_cases);
      char what[40];
      std::snprintf(what, sizeof what, "arithmetic %.0f%%",
                    100.0 * static_cast<double>(twin.size()) / static_cast<double>(data.size()));
      if (twins_only)
        print_row(name.c_str(), layout.c_str(), "huffman", mpix, t_huffman, nullptr, 1.0, -1, -1);
      print_row("", "", what, mpix, t_arith, nullptr, t_huffman.best() / t_arith.best(), -1, -1);
      if (twins_only)
        std::printf("%-36s %-18s %-14s %8s %8.2f (ratio of medians)\n", "", "", "", "", "",
                    t_huffman.median() / t_arith.median());
    };
    if (twins_only) {
      run_twin();
      return;
    }

    decode_options eighth, replicated, one_pass, two_pass, buffered;
    eighth.scale_denom = 8;
    replicated.fancy = false;
    one_pass.quant = quantized::one_pass;
    two_pass.quant = quantized::two_pass;
    buffered.buffered = true;

    // Memory first, from a parent that has not decoded yet.
    const long peak_full = peak_kib([&] { return decode_ours(data, full); });
    const long peak_eighth = peak_kib([&] { return decode_ours(data, eighth); });
    const long peak_stb = peak_kib([&] { return decode_stb(data); });

    timing t_full, t_eighth, t_stb;
    std::vector<std::function<uint32_t()>> main_cases = {[&] { return decode_ours(data, full); },
                                                         [&] { return decode_ours(data, eighth); },
                                                         [&] { return decode_stb(data); }};
    time_round_robin(runs, {&t_full, &t_eighth, &t_stb}, main_cases);
    print_row(name.c_str(), layout.c_str(), "full", mpix, t_full, &t_stb,
              t_stb.best() / t_full.best(), peak_full, peak_stb);
    print_row("", "", "1/8 (stb full)", mpix, t_eighth, nullptr, t_stb.best() / t_eighth.best(),
              peak_eighth, -1);

    // One object decoding the photo again and again against a fresh object
    // each time: ratio = fresh / one object (the first decode, which finds
    // nothing to reuse, is left out).
    {
      decoder_object object;
      sink += decode_with(object.d, data, full);
      timing t_fresh, t_object;
      std::vector<std::function<uint32_t()>> object_cases = {
          [&] { return decode_ours(data, full); },
          [&] { return decode_with(object.d, data, full); }};
      time_round_robin(runs, {&t_fresh, &t_object}, object_cases);
      print_row("", "", "fresh object", mpix, t_fresh, nullptr, -1, -1, -1);
      print_row("", "", "one object", mpix, t_object, nullptr, t_fresh.best() / t_object.best(), -1,
                -1);
    }

    timing t_repl, t_one, t_two;
    std::vector<std::function<uint32_t()>> extra_cases = {
        [&] { return decode_ours(data, replicated); }, [&] { return decode_ours(data, one_pass); },
        [&] { return decode_ours(data, two_pass); }};
    time_round_robin(runs, {&t_repl, &t_one, &t_two}, extra_cases);
    print_row("", "", "replicated", mpix, t_repl, nullptr, t_stb.best() / t_repl.best(), -1, -1);
    print_row("", "", "1-pass 256", mpix, t_one, nullptr, t_stb.best() / t_one.best(), -1, -1);
    print_row("", "", "2-pass 256", mpix, t_two, nullptr, t_stb.best() / t_two.best(), -1, -1);
    run_twin();
    if (layout.find("progressive") != std::string::npos) {
      int32_t passes = 0;
      timing t_buffered;
      std::vector<std::function<uint32_t()>> buffered_case = {
          [&] { return decode_ours(data, buffered, &passes); }};
      time_round_robin(runs, {&t_buffered}, buffered_case);
      char what[32];
      std::snprintf(what, sizeof what, "buffered x%d", passes);
      print_row("", "", what, mpix, t_buffered, nullptr, -1, -1, -1);
    }
  };
  for (const fs::path& path : files)
    run_photo(path.filename().string(), tessera_bench::read_whole_file(path.string()));
  // Last, so that making it does not disturb the others' memory figures.
  const std::string large_name = "large-5120x2880-420 (stb_image_write q90)";
  if (large_name.find(filter) != std::string::npos) {
    for (const fs::path& path : files)
      if (path.filename().string().find("evening") != std::string::npos)
        run_photo(large_name, large_photo(tessera_bench::read_whole_file(path.string())));
  }
  std::printf("(checksum %u)\n", sink);
  return 0;
}
