// Transcoding speed on the corpus photos: reading the coefficients alone,
// a transcode with the destination's defaults, one to progressive, and the
// lossless transforms (in-place left-right mirror, top-bottom mirror,
// rotations through the workspace), beside a full decode to RGB for scale.
// Figures are source megapixels per second (best of several runs) and the
// memory the source's pools hold once the work is done (the arrays). Run by hand:
// build/release/bench/transcode_bench [runs] [name filter].
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "frame/allocator.h"
#include "tessera/tessera.h"

namespace {

using tessera_bench::buffer_source;

// Counts the bytes and reuses one buffer.
struct counting_sink {
  // Must stay the first member, because of() casts the compressor's sink pointer back to
  // counting_sink.
  jpeg_output_sink base{};
  std::vector<uint8_t> buffer = std::vector<uint8_t>(1 << 16);
  size_t total = 0;
  static counting_sink* of(jpeg_compressor* obj) {
    return reinterpret_cast<counting_sink*>(obj->sink);
  }
  static void init(jpeg_compressor* obj) {
    counting_sink* s = of(obj);
    s->base.next_byte = s->buffer.data();
    s->base.space_left = s->buffer.size();
    s->total = 0;
  }
  // Counts a full buffer and starts over at its beginning; the bytes are discarded, so no file has
  // to be stored or grown during the timing.
  static jpeg_bool flush(jpeg_compressor* obj) {
    counting_sink* s = of(obj);
    s->total += s->buffer.size();
    s->base.next_byte = s->buffer.data();
    s->base.space_left = s->buffer.size();
    return 1;
  }
  // Adds the partly filled last buffer. For 150000 bytes, two flushes count 131072 and the 18928
  // bytes in the buffer complete the total.
  static void term(jpeg_compressor* obj) {
    counting_sink* s = of(obj);
    s->total += s->buffer.size() - s->base.space_left;
  }
  counting_sink() {
    base.init = init;
    base.flush_buffer = flush;
    base.term = term;
  }
};

// The first two jobs return from run() before a compressor is created; the other three write a
// JPEG to the counting sink.
enum class job { read_only, decode, defaults, progressive, transform };

// output_bytes stays 0 for the jobs that write nothing.
struct result {
  size_t output_bytes = 0;
  size_t peak_bytes = 0;
};

// Does one complete job from the bytes in memory, with new objects each time, so that repeated
// runs start alike. The op argument matters only for job::transform.
result run(const std::vector<uint8_t>& file, job what, transform_kind op) {
  jpeg_error_handler src_errors, dst_errors;
  jpeg_decompressor src{};
  jpeg_compressor dst{};
  src.error_handler = jpeg_std_error(&src_errors);
  dst.error_handler = jpeg_std_error(&dst_errors);
  jpeg_create_decompress(&src);
  buffer_source source(file);
  src.source = &source.base;
  jpeg_read_header(&src, 1);
  result r;
  auto* src_h = reinterpret_cast<jpeg_object_header*>(&src);

  if (what == job::decode) {
    jpeg_start_decompress(&src);
    std::vector<uint8_t> row(static_cast<size_t>(src.output_width) * src.output_channels);
    sample_row rows[1] = {row.data()};
    while (src.output_row < src.output_height) jpeg_read_scanlines(&src, rows, 1);
    // Read before the finish and destroy calls, while the object still holds the memory it used
    // for decoding.
    r.peak_bytes = tessera::allocator_bytes_obtained(src_h);
    jpeg_finish_decompress(&src);
    jpeg_destroy_decompress(&src);
    return r;
  }

  jpeg_transform_options options{};
  options.operation = what == job::transform ? op : TRANSFORM_NONE;
  // As in libjpeg, virtual arrays are requested first and allocated when the coefficients are
  // read, so the workspace request has to come before that read.
  jtransform_request_workspace(&src, &options);
  virt_block_array* src_arrays = jpeg_read_coefficients(&src);
  if (what == job::read_only) {
    r.peak_bytes = tessera::allocator_bytes_obtained(src_h);
    jpeg_finish_decompress(&src);
    jpeg_destroy_decompress(&src);
    return r;
  }
  jpeg_create_compress(&dst);
  counting_sink sink;
  dst.sink = &sink.base;
  jpeg_copy_critical_parameters(&src, &dst);
  // The returned arrays are the ones to write, while the transform below still takes the source's
  // own arrays as its input.
  virt_block_array* arrays = jtransform_adjust_parameters(&src, &dst, src_arrays, &options);
  // A progressive scan script depends on the destination's components, so it is set up after the
  // parameters have been copied and adjusted.
  if (what == job::progressive) jpeg_simple_progression(&dst);
  jpeg_write_coefficients(&dst, arrays);
  // As in libjpeg, jpeg_write_coefficients only sets up the output and jpeg_finish_compress
  // encodes the blocks, so the transform has to run between the two.
  jtransform_execute_transformation(&src, &dst, src_arrays, &options);
  jpeg_finish_compress(&dst);
  // The total is complete only after finishing, when term has added the last partial buffer.
  r.output_bytes = sink.total;
  r.peak_bytes = tessera::allocator_bytes_obtained(src_h);
  jpeg_finish_decompress(&src);
  jpeg_destroy_compress(&dst);
  jpeg_destroy_decompress(&src);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string filter = argc > 2 ? argv[2] : "";
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::directory_iterator(TESSERA_CORPUS_DIR "/photo"))
    paths.push_back(entry.path().string());
  std::sort(paths.begin(), paths.end());

  struct variant {
    const char* name;
    job what;
    // Passed on for every variant, but used only where the job is transform.
    transform_kind op;
  };
  const variant variants[] = {
      {"decode to RGB", job::decode, TRANSFORM_NONE},
      {"read coefficients", job::read_only, TRANSFORM_NONE},
      {"transcode defaults", job::defaults, TRANSFORM_NONE},
      {"transcode progressive", job::progressive, TRANSFORM_NONE},
      {"mirror left-right", job::transform, TRANSFORM_MIRROR_H},
      {"mirror top-bottom", job::transform, TRANSFORM_MIRROR_V},
      {"rotate 90", job::transform, TRANSFORM_ROTATE_90},
      {"rotate 180", job::transform, TRANSFORM_ROTATE_180},
  };
  for (const std::string& path : paths) {
    if (!filter.empty() && path.find(filter) == std::string::npos) continue;
    const std::vector<uint8_t> file = tessera_bench::read_whole_file(path);
    // A separate object reads just the header, outside the timing, to get the pixel count that the
    // speeds are based on.
    jpeg_error_handler errors;
    jpeg_decompressor probe{};
    probe.error_handler = jpeg_std_error(&errors);
    jpeg_create_decompress(&probe);
    buffer_source source(file);
    probe.source = &source.base;
    jpeg_read_header(&probe, 1);
    const double megapixels = double(probe.image_width) * probe.image_height / 1e6;
    jpeg_destroy_decompress(&probe);
    std::printf("%s (%.1f MP, %zu bytes)\n", std::filesystem::path(path).filename().c_str(),
                megapixels, file.size());
    for (const variant& v : variants) {
      result r;
      // r is overwritten by each run, so the sizes printed come from the last one, while the time
      // is that of the fastest.
      const double best = tessera_bench::best_seconds(runs, [&] { r = run(file, v.what, v.op); });
      // A 12 MP photo done in 0.1 s prints as 120 MP/s and 100 ms; held memory is in units of a
      // million bytes.
      std::printf("  %-22s %7.1f MP/s  %8.1f ms  out %8zu bytes  held %6.1f MB\n", v.name,
                  megapixels / best, best * 1e3, r.output_bytes, double(r.peak_bytes) / 1e6);
    }
  }
  return 0;
}
