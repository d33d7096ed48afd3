// What the benchmark programs share: reading a corpus file whole, a source
// that hands the decompressor one buffer, a sink that collects the output,
// and the best time of several runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tessera/tessera.h"

namespace tessera_bench {

// The file's bytes; empty when it cannot be read.
inline std::vector<uint8_t> read_whole_file(const std::string& path) {
  std::vector<uint8_t> out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    uint8_t chunk[1 << 16];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
    std::fclose(f);
  }
  return out;
}

// The whole file in one buffer; a second fill supplies EOI (never needed
// for a complete file).
struct buffer_source {
  jpeg_input_source base{};
  static void init(jpeg_decompressor*) {}
  static jpeg_bool fill(jpeg_decompressor* obj) {
    static const uint8_t eoi[2] = {0xFF, 0xD9};
    obj->source->next_byte = eoi;
    obj->source->bytes_left = 2;
    return 1;
  }
  static void skip(jpeg_decompressor* obj, int32_t count) {
    size_t n = std::min(static_cast<size_t>(count < 0 ? 0 : count), obj->source->bytes_left);
    obj->source->next_byte += n;
    obj->source->bytes_left -= n;
  }
  static void term(jpeg_decompressor*) {}
  explicit buffer_source(const std::vector<uint8_t>& bytes) {
    base.next_byte = bytes.data();
    base.bytes_left = bytes.size();
    base.init = init;
    base.fill_buffer = fill;
    base.skip_bytes = skip;
    base.resync = jpeg_resync_to_restart;
    base.term = term;
  }
};

// Collects a compressed datastream in a vector.
struct vector_sink {
  jpeg_output_sink base{};
  std::vector<uint8_t> data;
  uint8_t buffer[65536];
  static vector_sink* of(jpeg_compressor* obj) { return reinterpret_cast<vector_sink*>(obj->sink); }
  static void init(jpeg_compressor* obj) {
    obj->sink->next_byte = of(obj)->buffer;
    obj->sink->space_left = sizeof buffer;
  }
  static jpeg_bool flush(jpeg_compressor* obj) {
    vector_sink* s = of(obj);
    s->data.insert(s->data.end(), s->buffer, s->buffer + sizeof s->buffer);
    init(obj);
    return 1;
  }
  static void term(jpeg_compressor* obj) {
    vector_sink* s = of(obj);
    s->data.insert(s->data.end(), s->buffer,
                   s->buffer + (sizeof s->buffer - obj->sink->space_left));
  }
  vector_sink() {
    base.init = init;
    base.flush_buffer = flush;
    base.term = term;
  }
};

// The shortest of `runs` timed calls of `f`, in seconds.
template <class F>
double best_seconds(int runs, F&& f) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

// The best and the median of `runs` timings of one call of `f`, in seconds.
struct run_times {
  double best, median;
};
template <class F>
run_times time_runs(int runs, F&& f) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) times.push_back(best_seconds(1, f));
  std::sort(times.begin(), times.end());
  return {times.front(), times[times.size() / 2]};
}

// Every row of a started decompressor into `out` (rows of `channels` x
// output_width samples), 16 at a time through `read` (jpeg_read_scanlines
// or tessera_read_scanlines16).
template <class T, class Read>
void read_all_rows(jpeg_decompressor* obj, std::vector<T>& out, uint32_t channels, Read read) {
  const uint32_t w = obj->output_width * channels;
  out.resize(size_t(w) * obj->output_height);
  while (obj->output_row < obj->output_height) {
    T* rows[16];
    for (uint32_t i = 0; i < 16; ++i)
      rows[i] = out.data() + size_t(std::min(obj->output_row + i, obj->output_height - 1)) * w;
    read(obj, rows, 16);
  }
}

// The corpus photos (tests/data/corpus/photo/*.jpg) in name order; none,
// with a message, when the folder has none.
inline std::vector<std::filesystem::path> corpus_photos() {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(TESSERA_CORPUS_DIR) / "photo";
  std::vector<fs::path> photos;
  std::error_code missing;
  for (const auto& e : fs::directory_iterator(dir, missing))
    if (e.path().extension() == ".jpg") photos.push_back(e.path());
  std::sort(photos.begin(), photos.end());
  if (photos.empty()) std::fprintf(stderr, "no photos in %s\n", dir.c_str());
  return photos;
}

}  // namespace tessera_bench

// The two halves of codec_bench, each in its own file; argv[0] is the
// half's name, the rest its own arguments.
// twins_only: only the arithmetic twins against their Huffman files.
int run_decode_cases(int argc, char** argv, bool twins_only = false);
int run_encode_cases(int argc, char** argv);
int run_thread_cases(int argc, char** argv);

// The 5120x2880 4:2:0 baseline photo the decode half builds from `source`
// (decode_cases.cpp).
std::vector<uint8_t> large_photo(const std::vector<uint8_t>& source);
int run_kernel_cases(int argc, char** argv);
int run_lossless_cases(int argc, char** argv);
int run_twelve_bit_cases(int argc, char** argv);
