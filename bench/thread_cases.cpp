// One image on 1, 2, 4 and 8 threads (tessera_set_threads): for each count
// the process pins itself to that many CPUs of its affinity mask (what
// taskset -c would do) and times the same cases, so the speed-ups compare
// runs of one build in one process. Every output is checked against the
// one-thread output.
//   codec_bench threads [runs (default 7)] [first CPU (default 0)] [words a case's
//   name must contain, such as "encode" (default: every case)]
// Decoded pixels go into rows kept from run to run, as a viewer or a
// server reuses its buffers: a fresh buffer's page faults would be timed
// on the caller's thread otherwise, at every thread count alike.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "tessera/tessera.h"

namespace {

jpeg_object_header* header(jpeg_decompressor* d) {
  // The cast relies on both codec structs beginning with the fields of jpeg_object_header, through
  // which tessera_set_threads takes either of them.
  return reinterpret_cast<jpeg_object_header*>(d);
}
jpeg_object_header* header(jpeg_compressor* c) { return reinterpret_cast<jpeg_object_header*>(c); }

void decode_into(const std::vector<uint8_t>& file, int threads, uint32_t scale,
                 std::vector<uint8_t>& pixels) {
  jpeg_error_handler errors;
  jpeg_decompressor d{};
  d.error_handler = jpeg_std_error(&errors);
  jpeg_create_decompress(&d);
  tessera_bench::buffer_source source(file);
  d.source = &source.base;
  jpeg_read_header(&d, 1);
  tessera_set_threads(header(&d), threads);
  // Threads and scale are set between the header and jpeg_start_decompress, which fixes the output
  // size; the buffer can be sized only after that.
  d.scale_denominator = scale;
  jpeg_start_decompress(&d);
  const size_t stride = size_t{d.output_width} * static_cast<size_t>(d.output_channels);
  // From the second run of a case on, the size stays the same and resize does not allocate. The
  // row pointers are taken after it because a growing vector may move.
  pixels.resize(stride * d.output_height);
  std::vector<sample_row> rows(d.output_height);
  for (uint32_t y = 0; y < d.output_height; y++) rows[y] = pixels.data() + y * stride;
  // One call may deliver fewer rows than asked for, so each pass offers those still left, from
  // output_row on.
  while (d.output_row < d.output_height)
    jpeg_read_scanlines(&d, rows.data() + d.output_row, d.output_height - d.output_row);
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
}

std::vector<uint8_t> decode(const std::vector<uint8_t>& file, int threads, uint32_t scale) {
  std::vector<uint8_t> pixels;
  decode_into(file, threads, scale, pixels);
  return pixels;
}

struct pixels {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> bgrx;
};

pixels decode_bgrx(const std::vector<uint8_t>& file) {
  jpeg_error_handler errors;
  jpeg_decompressor d{};
  d.error_handler = jpeg_std_error(&errors);
  jpeg_create_decompress(&d);
  tessera_bench::buffer_source source(file);
  d.source = &source.base;
  jpeg_read_header(&d, 1);
  // Fills output_width and output_height without starting a decode, so the object can be destroyed
  // right after; decode() then reads the file again with its own.
  jpeg_calc_output_dimensions(&d);
  pixels out{d.output_width, d.output_height, {}};
  jpeg_destroy_decompress(&d);
  out.bgrx = decode(file, 1, 1);
  return out;
}

std::vector<uint8_t> encode(const pixels& p, int threads, bool progressive, bool optimize = true,
                            int quality = 90) {
  jpeg_error_handler errors;
  jpeg_compressor c{};
  c.error_handler = jpeg_std_error(&errors);
  jpeg_create_compress(&c);
  uint8_t* out = nullptr;
  size_t size = 0;
  tessera_memory_sink(&c, &out, &size);
  c.image_width = p.width;
  c.image_height = p.height;
  c.input_channels = 4;
  c.input_color_space = CS_RGB;
  // Chooses its defaults from the input format set above and overwrites earlier settings, so
  // quality, Huffman and progression choices must follow it.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, 1);
  c.optimize_huffman = optimize ? 1 : 0;
  if (progressive) jpeg_simple_progression(&c);
  tessera_set_threads(header(&c), threads);
  jpeg_start_compress(&c, 1);
  std::vector<sample_row> rows(p.height);
  for (uint32_t y = 0; y < p.height; y++)
    rows[y] = const_cast<uint8_t*>(p.bgrx.data()) + size_t{y} * p.width * 4;
  jpeg_write_scanlines(&c, rows.data(), p.height);
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // The sink's buffer outlives the compressor and is freed here with tessera_free once copied.
  // This copy falls within the timed part of the encode cases.
  std::vector<uint8_t> bytes(out, out + size);
  tessera_free(out);
  return bytes;
}

// The same coefficients with a restart marker after every MCU row, in the
// default progression when `progressive`.
std::vector<uint8_t> with_restarts(const std::vector<uint8_t>& file, bool progressive = false) {
  jpeg_error_handler derr, cerr;
  jpeg_decompressor d{};
  d.error_handler = jpeg_std_error(&derr);
  jpeg_create_decompress(&d);
  tessera_bench::buffer_source source(file);
  d.source = &source.base;
  jpeg_read_header(&d, 1);
  // The arrays belong to the decompressor, so it is finished and destroyed only after the
  // compressor has written them. Coefficients pass through without an inverse DCT or new
  // quantization, so no quality is lost.
  virt_block_array* arrays = jpeg_read_coefficients(&d);
  jpeg_compressor c{};
  c.error_handler = jpeg_std_error(&cerr);
  jpeg_create_compress(&c);
  uint8_t* out = nullptr;
  size_t size = 0;
  tessera_memory_sink(&c, &out, &size);
  jpeg_copy_critical_parameters(&d, &c);
  // Set after jpeg_copy_critical_parameters, which first puts the compressor's defaults in place.
  c.restart_rows = 1;
  if (progressive) jpeg_simple_progression(&c);
  jpeg_write_coefficients(&c, arrays);
  jpeg_finish_compress(&c);
  jpeg_finish_decompress(&d);
  jpeg_destroy_compress(&c);
  jpeg_destroy_decompress(&d);
  std::vector<uint8_t> bytes(out, out + size);
  tessera_free(out);
  return bytes;
}

// Pins the process to the first `count` CPUs of `allowed` from `first` on.
bool pin_to(const cpu_set_t& allowed, int first, int count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  int taken = 0;
  // Counts allowed CPUs, not CPU numbers: with 0, 2, 4 and 6 allowed, first = 1 and count = 2 take
  // 2 and 4.
  for (int cpu = first; cpu < CPU_SETSIZE && taken < count; cpu++)
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &set);
      taken++;
    }
  // With too few CPUs the mask stays as it was. Pid 0 means the calling thread: threads it starts
  // later inherit the mask, those already running keep theirs.
  return taken == count && sched_setaffinity(0, sizeof(set), &set) == 0;
}

struct bench_case {
  std::string name;
  // Millions of source pixels per run, also for the 1/8 decode, whose output is far smaller.
  double mpix;
  // Writes the output into `out`, which is kept from run to run.
  std::function<void(int threads, std::vector<uint8_t>& out)> run;
};

}  // namespace

int run_thread_cases(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const int first_cpu = argc > 2 ? std::max(0, std::atoi(argv[2])) : 0;
  const std::string only = argc > 3 ? argv[3] : "";
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(TESSERA_CORPUS_DIR) / "photo";
  // Takes the first match in directory order, which is unspecified, so `part` should fit one file
  // name only. Without a match the result is an empty vector.
  auto photo = [&](const char* part) {
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().find(part) != std::string::npos)
        return tessera_bench::read_whole_file(e.path().string());
    return std::vector<uint8_t>();
  };
  const std::vector<uint8_t> evening = photo("evening"), cups = photo("cups"),
                             night = photo("night");
  const std::vector<uint8_t> large = large_photo(evening);
  const std::vector<uint8_t> large_rst = with_restarts(large);
  const std::vector<uint8_t> large_prog_rst = with_restarts(large, true);
  const std::vector<uint8_t> cups_rst = with_restarts(cups, true);
  const pixels large_pixels = decode_bgrx(large);
  // 14.7456 and 4.096 million pixels. They are written by hand and not read from the files, so
  // they must change along with the images.
  const double large_mpix = 5120.0 * 2880 / 1e6, photo_mpix = 2560.0 * 1600 / 1e6;

  // The lambdas hold references to the images above, which therefore have to outlive this list.
  const std::vector<bench_case> cases = {
      {"decode 5120x2880 420 baseline", large_mpix,
       [&](int t, auto& out) { decode_into(large, t, 1, out); }},
      {"decode same, restart every row", large_mpix,
       [&](int t, auto& out) { decode_into(large_rst, t, 1, out); }},
      {"decode cups 422 progressive", photo_mpix,
       [&](int t, auto& out) { decode_into(cups, t, 1, out); }},
      {"decode night 444 progressive", photo_mpix,
       [&](int t, auto& out) { decode_into(night, t, 1, out); }},
      {"decode 5120x2880 prog, rst/row", large_mpix,
       [&](int t, auto& out) { decode_into(large_prog_rst, t, 1, out); }},
      {"decode cups progressive, rst/row", photo_mpix,
       [&](int t, auto& out) { decode_into(cups_rst, t, 1, out); }},
      {"decode evening 1/8", photo_mpix,
       [&](int t, auto& out) { decode_into(evening, t, 8, out); }},
      {"encode 5120x2880 q90 optimized", large_mpix,
       [&](int t, auto& out) { out = encode(large_pixels, t, false); }},
      {"encode 5120x2880 q90 progressive", large_mpix,
       [&](int t, auto& out) { out = encode(large_pixels, t, true); }},
      {"encode 5120x2880 q75 default tables", large_mpix,
       [&](int t, auto& out) { out = encode(large_pixels, t, false, false, 75); }},
  };

  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // Saved before the first pinning: pin_to chooses from this mask and not from the current one, so
  // a larger count can widen the mask again.
  sched_getaffinity(0, sizeof(allowed), &allowed);
  // 1 has to come first: its first run gives the reference output and its best time the base of
  // the speed-ups. When not even one CPU is found, the larger counts find too few as well.
  const int counts[] = {1, 2, 4, 8};
  std::printf(
      "Mpix/s best and median of %d runs; speed-up = best against 1 thread;\n"
      "each count pinned to that many CPUs from CPU %d (the machine may be shared)\n",
      runs, first_cpu);
  std::printf("%-34s", "case");
  for (int n : counts) std::printf("  %3d: best  med   x  ", n);
  std::printf("\n");
  int status = 0;
  for (const bench_case& c : cases) {
    if (c.name.find(only) == std::string::npos) continue;
    std::printf("%-34s", c.name.c_str());
    std::fflush(stdout);
    std::vector<uint8_t> expected, out;
    double one = 0;
    for (int n : counts) {
      if (!pin_to(allowed, first_cpu, n)) {
        std::printf("  (fewer than %d CPUs)   ", n);
        continue;
      }
      std::vector<double> times;
      for (int r = 0; r < runs; r++) {
        const auto start = std::chrono::steady_clock::now();
        c.run(n, out);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        times.push_back(took.count());
        if (n == 1 && r == 0) expected = out;
        // Checked after the time is taken, and for repeated one-thread runs too. A difference sets
        // the exit status, but the timing goes on.
        if (out != expected) {
          std::fprintf(stderr, "%s: %d threads differ from one\n", c.name.c_str(), n);
          status = 1;
        }
      }
      std::sort(times.begin(), times.end());
      if (n == 1) one = times[0];
      // After sorting, 7 runs have their median at times[3]; an even count takes the upper of the
      // middle two. 14.7456 Mpix in 0.05 s print as 294.9, and against a one-thread best of 0.15 s
      // the speed-up is 3.00.
      std::printf("  %7.1f %5.1f %4.2f", c.mpix / times[0], c.mpix / times[times.size() / 2],
                  one / times[0]);
      std::fflush(stdout);
    }
    sched_setaffinity(0, sizeof(allowed), &allowed);
    std::printf("\n");
  }
  return status;
}
