// Decoding, encoding and transcoding on eight threads at once, each with
// its own objects: every result must equal the one made on a single thread.
// Built as its own small program so that it can run under ThreadSanitizer,
// which then reports any table built lazily or other state shared behind
// the objects' backs.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/encode_harness.h"
#include "support/memory_sink.h"
#include "support/memory_source.h"
#include "support/test_errors.h"
#include "support/transcode_harness.h"

namespace {

using tessera_test::memory_sink;
using tessera_test::memory_source;
using tessera_test::test_error_handler;

// One configuration of the whole chain. encode() takes progressive, optimize and dct from it,
// decode() takes dct and the last three fields, and run() picks the transform by progressive.
struct job {
  bool progressive;
  bool optimize;
  dct_method dct;
  uint32_t scale_denominator;
  int quantize;  // 0 none, 1 one pass, 2 two passes
  bool buffered;
};

// Eight entries, as many as there are threads, so each thread starts its walk at a different one.
const job kJobs[] = {
    {false, false, DCT_ACCURATE_INT, 1, 0, false}, {true, false, DCT_FAST_INT, 2, 0, false},
    {false, true, DCT_FLOAT, 4, 1, false},         {true, true, DCT_ACCURATE_INT, 1, 2, false},
    {true, false, DCT_ACCURATE_INT, 8, 0, true},   {false, false, DCT_FAST_INT, 1, 2, false},
    {true, true, DCT_FLOAT, 2, 1, true},           {false, true, DCT_ACCURATE_INT, 1, 0, false},
};

struct result {
  std::vector<uint8_t> jpeg;
  std::vector<uint8_t> pixels;
  std::vector<uint8_t> transcoded;
};

std::vector<uint8_t> encode(const tessera_test::pixel_image& img, const job& j) {
  test_error_handler errors;
  jpeg_compressor c{};
  c.error_handler = errors.get();
  jpeg_create_compress(&c);
  memory_sink sink(1024);
  sink.attach(&c);
  c.image_width = img.width;
  c.image_height = img.height;
  c.input_channels = 4;
  c.input_color_space = CS_RGB;
  // The defaults go in before the quality, Huffman, DCT and progression choices, so that these
  // override them and not the other way round.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 80, 1);
  c.optimize_huffman = j.optimize ? 1 : 0;
  c.dct_method = j.dct;
  if (j.progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, 1);
  while (c.next_row < c.image_height) {
    // The cast only satisfies the row type: all threads share this image, so nothing may write
    // through the pointer.
    sample_row row = const_cast<uint8_t*>(img.row(c.next_row));
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return sink.bytes();
}

std::vector<uint8_t> decode(const std::vector<uint8_t>& jpeg, const job& j) {
  test_error_handler errors;
  jpeg_decompressor d{};
  d.error_handler = errors.get();
  jpeg_create_decompress(&d);
  memory_source src(jpeg, 512);
  src.attach(&d);
  jpeg_read_header(&d, 1);
  d.scale_denominator = j.scale_denominator;
  d.dct_method = j.dct;
  if (j.quantize != 0) {
    d.quantize = 1;
    d.desired_colors = 64;
    d.prefer_two_pass = j.quantize == 2 ? 1 : 0;
    // Two-pass jobs quantize in YCC; one-pass jobs keep the default output space.
    if (j.quantize == 2) d.output_color_space = CS_YCC;
  }
  d.buffered_mode = j.buffered ? 1 : 0;
  jpeg_start_decompress(&d);
  // Taken only after jpeg_start_decompress, when the output size and channel count reflect the
  // scaling and quantizing set above.
  const size_t stride = size_t{d.output_width} * static_cast<size_t>(d.output_channels);
  std::vector<uint8_t> pixels(stride * d.output_height);
  // Each pass fills the same buffer from the top, so after several buffered passes only the last
  // one's pixels remain.
  auto read_pass = [&] {
    while (d.output_row < d.output_height) {
      sample_row row = pixels.data() + size_t{d.output_row} * stride;
      jpeg_read_scanlines(&d, &row, 1);
    }
  };
  if (j.buffered) {
    // Shows whichever scan is being read until the input has ended. A pass in this loop may begin
    // before all scans are in, so one more follows the loop and makes the returned pixels from the
    // complete data.
    while (!jpeg_input_complete(&d)) {
      jpeg_start_output(&d, d.input_scan);
      read_pass();
      jpeg_finish_output(&d);
    }
    jpeg_start_output(&d, d.input_scan);
    read_pass();
    jpeg_finish_output(&d);
  } else {
    read_pass();
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return pixels;
}

result run(const tessera_test::pixel_image& img, const job& j) {
  result r;
  r.jpeg = encode(img, j);
  r.pixels = decode(r.jpeg, j);
  tessera_test::transcode_request request;
  request.operation = j.progressive ? TRANSFORM_ROTATE_90 : TRANSFORM_MIRROR_H;
  r.transcoded = tessera_test::transcode_jpeg(r.jpeg, request);
  return r;
}

TEST(Threads, EightThreadsGiveTheSingleThreadResults) {
  const tessera_test::pixel_image img = tessera_test::synthetic_bgrx(120, 88, 9);
  constexpr int kThreads = 8;
  constexpr int kRounds = 3;
  std::vector<result> expected;
  // Filled before any thread starts and only read afterwards, so the threads share it without a
  // lock.
  for (const job& j : kJobs) expected.push_back(run(img, j));

  // One slot per thread, written by that thread alone; the counts are checked on the main thread
  // after the joins.
  std::vector<int> mismatches(kThreads, 0), failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; round++) {
        // Each thread walks the jobs from its own start, so that different
        // code paths run side by side.
        for (size_t k = 0; k < std::size(kJobs); k++) {
          // Thread 3 begins with job 3 and wraps around: at k = 5, (5 + 3) % 8 gives job 0.
          const size_t which = (k + static_cast<size_t>(t)) % std::size(kJobs);
          try {
            result r = run(img, kJobs[which]);
            const result& e = expected[which];
            if (r.jpeg != e.jpeg || r.pixels != e.pixels || r.transcoded != e.transcoded)
              mismatches[static_cast<size_t>(t)]++;
          } catch (const tessera_test::jpeg_error&) {
            // Counted here because an exception that leaves a thread's function ends the whole
            // program.
            failures[static_cast<size_t>(t)]++;
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; t++) {
    EXPECT_EQ(mismatches[static_cast<size_t>(t)], 0) << "thread " << t;
    EXPECT_EQ(failures[static_cast<size_t>(t)], 0) << "thread " << t;
  }
}

}  // namespace
