// One image on several threads (tessera_set_threads): every thread count
// must give the bytes, pixels, warnings and errors of one thread. Built into
// the thread test program, so ThreadSanitizer runs these paths too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "decode/decoder_coef_buffer.h"
#include "encode/encoder_coef_buffer.h"
#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/worker_pool.h"
#include "support/decode_runner.h"
#include "support/encode_harness.h"
#include "support/image_oracle.h"
#include "support/memory_sink.h"
#include "support/memory_source.h"
#include "support/test_errors.h"
#include "support/transcode_harness.h"

namespace {

namespace fs = std::filesystem;
using tessera_test::encode_options;
using tessera_test::pixel_image;
using tessera_test::test_error_handler;

const int kThreadCounts[] = {2, 3, 8, 16};
// Pixels of an image large enough for a thread per CPU.
constexpr uint64_t kLargeImage = uint64_t{1} << 40;

jpeg_object_header* header(jpeg_compressor* c) { return reinterpret_cast<jpeg_object_header*>(c); }
jpeg_object_header* header(jpeg_decompressor* d) {
  return reinterpret_cast<jpeg_object_header*>(d);
}

// ---- The worker pool ------------------------------------------------------

struct pool_fixture : ::testing::Test {
  test_error_handler errors;
  jpeg_compressor obj{};
  void SetUp() override {
    obj.error_handler = errors.get();
    jpeg_create_compress(&obj);
  }
  void TearDown() override { jpeg_destroy_compress(&obj); }
};

struct job_log {
  std::vector<uint32_t> done;  // one flag per job, written by its job only
  uint32_t fail_from = UINT32_MAX;
};

// Warns with its index every third job; fails with message 22 carrying its
// index from fail_from on.
void logging_job(jpeg_object_header* view, void* context, uint32_t index) {
  auto* log = static_cast<job_log*>(context);
  log->done[index] = 1;
  if (index % 3 == 0) tessera::warn(view, tessera::msg::bad_huff_code, index);
  if (index >= log->fail_from) tessera::raise_error(view, tessera::msg::bad_virtual_access, index);
}

TEST_F(pool_fixture, RunsEveryJobAndReportsWarningsInJobOrder) {
  for (int threads : {1, 2, 8}) {
    tessera_set_threads(header(&obj), threads);
    tessera::start_workers(header(&obj), kLargeImage);
    EXPECT_EQ(tessera::worker_threads(header(&obj)), threads);
    job_log log{std::vector<uint32_t>(100, 0)};
    errors.clear();
    tessera::run_parallel(header(&obj), 100, logging_job, &log);
    EXPECT_EQ(log.done, std::vector<uint32_t>(100, 1));
    ASSERT_EQ(errors.warnings.size(), 34u) << threads;
    for (size_t i = 0; i < errors.warnings.size(); i++)
      EXPECT_EQ(errors.warnings[i].text, "Corrupt JPEG data: bad Huffman code") << threads;
    tessera::stop_workers(header(&obj));
  }
}

TEST_F(pool_fixture, AnErrorOnAWorkerIsTheLowestFailingJobsRaisedOnTheCaller) {
  // Job 40 fails first in job order; with the warnings of jobs 0..39 before.
  for (int threads : {1, 3, 16}) {
    tessera_set_threads(header(&obj), threads);
    tessera::start_workers(header(&obj), kLargeImage);
    job_log log{std::vector<uint32_t>(200, 0), 40};
    errors.clear();
    TESSERA_EXPECT_RAISED_(tessera::run_parallel(header(&obj), 200, logging_job, &log), 22,
                           EXPECT_EQ(e_.params.i[0], 40));
    EXPECT_EQ(errors.warnings.size(), 14u) << threads;
    // The error joined the workers.
    EXPECT_EQ(tessera::worker_threads(header(&obj)), 1);
  }
}

TEST_F(pool_fixture, SettingIsRefusedOnceTheImageStarted) {
  obj.image_width = 16;
  obj.image_height = 16;
  obj.input_channels = 4;
  obj.input_color_space = CS_RGB;
  jpeg_set_defaults(&obj);
  tessera_test::memory_sink sink(256);
  sink.attach(&obj);
  jpeg_start_compress(&obj, 1);
  EXPECT_JPEG_ERROR(tessera_set_threads(header(&obj), 4), 20);
}

TEST_F(pool_fixture, ZeroMeansTheCpusOfTheAffinityMaskAsFarAsTheImageHasWork) {
  tessera_set_threads(header(&obj), 0);
  tessera::start_workers(header(&obj), kLargeImage);
  EXPECT_EQ(tessera::worker_threads(header(&obj)), tessera::allowed_cpus());
  jpeg_abort_compress(&obj);
  EXPECT_EQ(tessera::worker_threads(header(&obj)), 1);
  // A thumbnail is not worth a thread; an explicit count is taken as asked.
  tessera::start_workers(header(&obj), 64 * 64);
  EXPECT_EQ(tessera::worker_threads(header(&obj)), 1);
  tessera_set_threads(header(&obj), 3);
  tessera::start_workers(header(&obj), 64 * 64);
  EXPECT_EQ(tessera::worker_threads(header(&obj)), 3);
}

// Threads are a speed-up only: with too little room left under the memory
// limit the image runs on one thread, with no error; with room, the
// workers' records are the object's memory.
TEST_F(pool_fixture, WorkerRecordsCountAgainstTheMemoryLimit) {
  tessera_set_threads(header(&obj), 8);
  const size_t before = tessera::allocator_bytes_obtained(header(&obj));
  obj.allocator->memory_limit = static_cast<int32_t>(before + 1000);
  tessera::start_workers(header(&obj), kLargeImage);
  EXPECT_EQ(tessera::worker_threads(header(&obj)), 1);
  EXPECT_EQ(tessera::allocator_bytes_obtained(header(&obj)), before);
  obj.allocator->memory_limit = 0;
  tessera::start_workers(header(&obj), kLargeImage);
  EXPECT_EQ(tessera::worker_threads(header(&obj)), 8);
  EXPECT_GT(tessera::allocator_bytes_obtained(header(&obj)), before);
}

// ---- Compression ----------------------------------------------------------

struct encode_case {
  const char* name;
  uint32_t width, height;
  bool gray;
  int h0, v0;
  bool optimize, progressive;
  int restart_rows;
  uint32_t rows_per_call;
  int smoothing;
  uint32_t restart_interval = 0;
};

const encode_case kEncodeCases[] = {
    {"420 optimized", 301, 203, false, 2, 2, true, false, 0, 0, 0},
    {"420 progressive", 301, 203, false, 2, 2, false, true, 0, 0, 0},
    {"444 progressive optimized", 130, 97, false, 1, 1, true, true, 0, 0, 0},
    {"422 optimized restarts", 200, 120, false, 2, 1, true, false, 1, 0, 0},
    {"gray progressive", 99, 300, true, 1, 1, false, true, 0, 0, 0},
    {"rows one at a time", 301, 203, false, 2, 2, true, false, 0, 1, 0},
    {"rows seven at a time", 301, 203, false, 2, 2, false, true, 0, 7, 0},
    {"one MCU wide", 9, 400, false, 2, 2, true, false, 0, 0, 0},
    {"one MCU high", 700, 13, false, 2, 2, true, true, 0, 0, 0},
    {"one pixel", 1, 1, false, 2, 2, true, true, 0, 0, 0},
    {"optimized, restart every 7 MCUs", 301, 203, false, 2, 2, true, false, 0, 0, 0, 7},
    {"gray optimized, restart every 5 MCUs", 150, 160, true, 1, 1, true, false, 0, 3, 0, 5},
    {"optimized, restart every MCU", 64, 64, false, 2, 1, true, false, 0, 0, 0, 1},
    {"smoothing (one thread)", 120, 90, false, 2, 2, true, false, 0, 0, 30},
    {"fixed tables (a sink that may suspend: one thread)", 120, 90, false, 2, 2, false, false, 0, 3,
     0},
};

TEST(ThreadedEncode, EveryThreadCountWritesTheBytesOfOneThread) {
  for (const encode_case& c : kEncodeCases) {
    const pixel_image img = c.gray ? tessera_test::synthetic_gray(c.width, c.height, 5)
                                   : tessera_test::synthetic_bgrx(c.width, c.height, 5);
    encode_options o;
    o.input_space = c.gray ? CS_GRAY : CS_RGB;
    o.file_space = c.gray ? CS_GRAY : CS_YCC;
    o.quality = 90;
    o.h0 = c.h0;
    o.v0 = c.v0;
    o.optimize = c.optimize;
    o.progressive = c.progressive;
    o.restart_rows = c.restart_rows;
    o.restart_interval = c.restart_interval;
    o.rows_per_call = c.rows_per_call;
    o.smoothing = c.smoothing;
    const std::vector<uint8_t> expected = tessera_test::compress_image(img, o);
    for (int threads : kThreadCounts) {
      o.threads = threads;
      EXPECT_EQ(tessera_test::compress_image(img, o), expected) << c.name << ", " << threads;
    }
  }
}

// An optimized encode records each row's symbols while it counts them and
// codes the output from the records: rows whose records find no room (a
// noisy image at quality 100 records several times what the store holds
// per block; a memory limit leaves room for a few rows or none) are coded
// from their coefficients between recorded ones, which must give the same
// bytes, restarts and DC predictions across the joins included.
TEST(ThreadedEncode, RowsRecordedOrNotWriteTheBytesOfOneThread) {
  pixel_image noise = tessera_test::synthetic_bgrx(256, 240, 4);
  uint32_t state = 12345;
  for (uint32_t y = 0; y < noise.height; y += 2)  // every other row: noise and plain texture
    for (uint8_t* p = noise.row(y); p != noise.row(y) + size_t{noise.width} * 4; p++) {
      state = state * 1103515245u + 12345u;
      *p = static_cast<uint8_t>(state >> 24);
    }
  const pixel_image plain = tessera_test::synthetic_bgrx(256, 240, 4);
  const struct {
    const char* name;
    const pixel_image* img;
    int quality;
    uint32_t restart_interval;
    int32_t memory_limit;
  } cases[] = {
      {"noise at quality 100", &noise, 100, 0, 0},
      {"noise at quality 100, restart every 5 MCUs", &noise, 100, 5, 0},
      // Room for most rows on two threads, some on three, none on more.
      {"limit of 1 MB", &plain, 90, 0, 1000000},
      {"limit of 1.6 MB, restart every MCU", &plain, 90, 1, 1600000},
  };
  for (const auto& c : cases) {
    encode_options o;
    o.quality = c.quality;
    o.optimize = true;
    o.restart_interval = c.restart_interval;
    const int32_t limit = c.memory_limit;
    o.before_start = [limit](jpeg_compressor* obj) { obj->allocator->memory_limit = limit; };
    const std::vector<uint8_t> expected = tessera_test::compress_image(*c.img, o);
    ASSERT_FALSE(expected.empty()) << c.name;
    // The library's sink takes the rows' bytes from the workers at once;
    // the test sink's small buffer has them joined in order.
    for (bool library_sink : {false, true}) {
      o.library_sink = library_sink;
      for (int threads : kThreadCounts) {
        o.threads = threads;
        EXPECT_EQ(tessera_test::compress_image(*c.img, o), expected)
            << c.name << ", " << threads << (library_sink ? ", library sink" : "");
      }
    }
  }
}

// A single optimized scan on several threads keeps no whole-image arrays:
// each row is recorded in its job and coded from its record, or from its
// coefficients kept instead where the record is the larger (noise at
// quality 100). Every sampling, restarts within rows, at every row and
// none, rows fed a few at a time, and images one MCU wide or two high
// (one row alone has no band to go through: the arrays).
TEST(ThreadedEncode, RowsKeptAsRecordsOnlyWriteTheBytesOfOneThread) {
  pixel_image noisy = tessera_test::synthetic_bgrx(203, 150, 6);
  uint32_t state = 99;
  for (uint32_t y = 0; y < noisy.height; y++)
    if (y / 16 % 2 == 1)  // every other iMCU row of 4:2:0
      for (uint8_t* p = noisy.row(y); p != noisy.row(y) + size_t{noisy.width} * 4; p++) {
        state = state * 1103515245u + 12345u;
        *p = static_cast<uint8_t>(state >> 24);
      }
  struct records_case {
    std::string name;
    pixel_image img;
    tessera_test::sampling sampling;
    int quality;
    int restart_rows;
    uint32_t restart_interval;
    uint32_t rows_per_call;
  };
  std::vector<records_case> cases;
  for (const tessera_test::sampling& s : tessera_test::kSamplings) {
    const pixel_image img = s.gray ? tessera_test::synthetic_gray(301, 203, 4)
                                   : tessera_test::synthetic_bgrx(301, 203, 4);
    cases.push_back({std::string(s.name), img, s, 90, 0, 0, 0});
    cases.push_back({std::string(s.name) + ", restart every 3 MCUs", img, s, 90, 0, 3, 0});
    cases.push_back({std::string(s.name) + ", restart every row", img, s, 75, 1, 0, 0});
  }
  const tessera_test::sampling s420 = tessera_test::kSamplings[3];
  cases.push_back({"420 noisy rows at quality 100", noisy, s420, 100, 0, 0, 0});
  cases.push_back({"420 noisy rows, restart every 5 MCUs", noisy, s420, 100, 0, 5, 0});
  cases.push_back(
      {"420 rows five at a time", tessera_test::synthetic_bgrx(301, 203, 4), s420, 90, 0, 0, 5});
  cases.push_back({"420 one MCU wide", tessera_test::synthetic_bgrx(9, 400, 4), s420, 90, 0, 0, 0});
  // More rows than a batch of stretches: the last one is coded alone, in
  // order, from its record.
  const tessera_test::sampling gray = tessera_test::kSamplings[0];
  pixel_image tall{40, 256 * 8 + 3, 1, std::vector<uint8_t>(40 * (256 * 8 + 3))};
  for (uint32_t y = 0; y < tall.height; y++)  // a gentle slope: short records
    for (uint32_t x = 0; x < tall.width; x++) tall.row(y)[x] = static_cast<uint8_t>(x + y / 9);
  cases.push_back({"gray 257 rows", tall, gray, 90, 0, 0, 0});
  cases.push_back({"gray 257 rows, restart every 4 MCUs", tall, gray, 90, 0, 4, 0});
  cases.push_back(
      {"420 two MCUs high", tessera_test::synthetic_bgrx(700, 29, 4), s420, 90, 0, 2, 0});
  for (const records_case& c : cases) {
    encode_options o = tessera_test::options_for_sampling(c.sampling);
    o.quality = c.quality;
    o.optimize = true;
    o.restart_rows = c.restart_rows;
    o.restart_interval = c.restart_interval;
    o.rows_per_call = c.rows_per_call;
    bool records_only = false;
    o.after_start = [&records_only](jpeg_compressor* obj) {
      records_only = obj->coef_buffer->records_only;
    };
    const std::vector<uint8_t> expected = tessera_test::compress_image(c.img, o);
    EXPECT_FALSE(records_only) << c.name;  // one thread keeps the arrays
    // The library's sink takes the rows' bytes from the workers; the test
    // sink's small buffer has them joined in order.
    for (bool library_sink : {false, true}) {
      o.library_sink = library_sink;
      for (int threads : kThreadCounts) {
        o.threads = threads;
        EXPECT_EQ(tessera_test::compress_image(c.img, o), expected)
            << c.name << ", " << threads << (library_sink ? ", library sink" : "");
        EXPECT_TRUE(records_only) << c.name << ", " << threads;
      }
    }
  }
}

// The records-only store holds what the arrays would and its scratches
// take a quarter of what the limit leaves beside it; under tighter limits
// the arrays as before, or one thread. Either way a threaded encode has the
// outcome of one thread (its bytes or its error) under every limit, and
// both ways are taken.
TEST(ThreadedEncode, MemoryLimitsKeepRecordsOrArraysWithTheOutcomeOfOneThread) {
  const pixel_image img = tessera_test::synthetic_bgrx(301, 203, 4);
  bool seen_records = false, seen_arrays = false;
  for (int32_t limit = 150000; limit <= 3000000; limit = limit / 20 * 21) {
    encode_options o;
    o.quality = 90;
    o.optimize = true;
    o.library_sink = true;
    bool records_only = false;
    int threads_run = 1;
    o.before_start = [limit](jpeg_compressor* obj) { obj->allocator->memory_limit = limit; };
    o.after_start = [&](jpeg_compressor* obj) {
      records_only = obj->coef_buffer->records_only;
      threads_run = tessera::worker_threads(header(obj));
    };
    auto outcome = [&](int threads) {
      o.threads = threads;
      try {
        return std::make_pair(tessera_test::compress_image(img, o), 0);
      } catch (const tessera_test::jpeg_error& e) {
        return std::make_pair(std::vector<uint8_t>(), e.code);
      }
    };
    const auto expected = outcome(1);
    for (int threads : {2, 3, 8}) {
      records_only = false;
      threads_run = 1;
      const auto got = outcome(threads);
      const std::string what = "limit " + std::to_string(limit) + ", " + std::to_string(threads);
      EXPECT_EQ(got.second, expected.second) << what;
      EXPECT_EQ(got.first, expected.first) << what;
      if (expected.second != 0 || threads_run == 1) continue;
      (records_only ? seen_records : seen_arrays) = true;
    }
  }
  EXPECT_TRUE(seen_records);
  EXPECT_TRUE(seen_arrays);
}

// Progressive scans are coded and counted in stretches of iMCU rows apart:
// end-of-band runs and buffered correction bits that cross the stretches,
// restarts, DC predictions and every sampling must give the bytes of one
// thread, with the default script and one of many refinements.
const jpeg_scan_entry kRefiningScript[] = {
    {3, {0, 1, 2}, 0, 0, 0, 2}, {3, {0, 1, 2}, 0, 0, 2, 1}, {1, {0}, 1, 2, 0, 3},
    {1, {0}, 3, 63, 0, 3},      {1, {1}, 1, 63, 0, 1},      {1, {2}, 1, 63, 0, 0},
    {1, {0}, 1, 63, 3, 2},      {1, {0}, 1, 63, 2, 1},      {3, {0, 1, 2}, 0, 0, 1, 0},
    {1, {1}, 1, 63, 1, 0},      {1, {0}, 1, 63, 1, 0},
};

// Flat but for a few textured blocks in block rows 0 and 170: end-of-band
// runs far longer than a stretch, and than the longest run one symbol codes
// (32767 blocks).
pixel_image sparse_texture(uint32_t width, uint32_t height) {
  pixel_image img{width, height, 1, std::vector<uint8_t>(size_t{width} * height, 120)};
  for (uint32_t y = 0; y < height; y++)
    for (uint32_t x = 0; x < width; x++)
      if ((y / 8 == 0 || y / 8 == 170) && x / 8 % 23 == 0) img.row(y)[x] = uint8_t(x * 37 + y * 11);
  return img;
}

TEST(ThreadedEncode, ProgressiveScansWriteTheBytesOfOneThread) {
  struct progressive_case {
    const char* name;
    uint32_t width, height;
    tessera_test::sampling sampling;
    bool optimize;
    int restart_rows;
    uint32_t restart_interval;
    bool refining_script;
  };
  std::vector<progressive_case> cases;
  for (const tessera_test::sampling& s : tessera_test::kSamplings)
    cases.push_back({s.name, 301, 203, s, s.h0 != 2, 0, 0, false});
  const tessera_test::sampling s420 = tessera_test::kSamplings[3],
                               s422 = tessera_test::kSamplings[2];
  const progressive_case more[] = {
      {"420 restart every row", 301, 203, s420, true, 1, 0, false},
      {"422 restart every 7 MCUs", 250, 180, s422, false, 0, 7, false},
      {"gray restart every MCU", 120, 100, tessera_test::kSamplings[0], true, 0, 1, false},
      {"420 refining script", 301, 203, s420, true, 0, 0, true},
      {"422 refining script, restart every 5 MCUs", 200, 150, s422, true, 0, 5, true},
      {"one MCU wide", 9, 400, s420, true, 0, 0, true},
      {"one MCU high", 700, 13, s420, true, 0, 0, true},
      {"one pixel", 1, 1, s420, true, 0, 0, true},
  };
  cases.insert(cases.end(), std::begin(more), std::end(more));
  for (const progressive_case& c : cases) {
    const pixel_image img = c.sampling.gray ? tessera_test::synthetic_gray(c.width, c.height, 4)
                                            : tessera_test::synthetic_bgrx(c.width, c.height, 4);
    encode_options o = tessera_test::options_for_sampling(c.sampling);
    o.quality = 90;
    o.progressive = true;
    o.optimize = c.optimize;
    o.restart_rows = c.restart_rows;
    o.restart_interval = c.restart_interval;
    o.library_sink = true;
    if (c.refining_script)
      o.before_start = [](jpeg_compressor* obj) {
        obj->scan_script = kRefiningScript;
        obj->scan_count = static_cast<int32_t>(std::size(kRefiningScript));
      };
    const std::vector<uint8_t> expected = tessera_test::compress_image(img, o);
    for (int threads : kThreadCounts) {
      o.threads = threads;
      EXPECT_EQ(tessera_test::compress_image(img, o), expected) << c.name << ", " << threads;
    }
  }
}

TEST(ThreadedEncode, ProgressiveRunsLongerThanStretchesWriteTheBytesOfOneThread) {
  const pixel_image img = sparse_texture(1600, 1400);
  encode_options o;
  o.input_space = CS_GRAY;
  o.file_space = CS_GRAY;
  o.quality = 95;
  o.progressive = true;
  o.library_sink = true;
  for (uint32_t restart_interval : {0u, 9000u}) {
    o.restart_interval = restart_interval;
    o.threads = 1;
    const std::vector<uint8_t> expected = tessera_test::compress_image(img, o);
    for (int threads : {3, 8}) {
      o.threads = threads;
      EXPECT_EQ(tessera_test::compress_image(img, o), expected) << restart_interval << threads;
    }
  }
}

// A single pass with fixed tables is banded when the sink cannot suspend
// (the library's memory sink): the bytes of one thread row by row.
TEST(ThreadedEncode, SinglePassIntoTheMemorySinkWritesTheBytesOfOneThread) {
  const struct {
    const char* name;
    uint32_t width, height;
    bool gray;
    int h0, v0;
    uint32_t rows_per_call, restart_interval;
    dct_method dct;
  } cases[] = {
      {"420", 301, 203, false, 2, 2, 0, 0, DCT_ACCURATE_INT},
      {"422 restart every 7 MCUs", 200, 120, false, 2, 1, 0, 7, DCT_FAST_INT},
      {"444 rows one at a time", 97, 130, false, 1, 1, 1, 0, DCT_FLOAT},
      {"gray, rows five at a time, restart every MCU", 150, 160, true, 1, 1, 5, 1,
       DCT_ACCURATE_INT},
      {"one MCU wide", 9, 400, false, 2, 2, 0, 3, DCT_ACCURATE_INT},
      {"one MCU high", 700, 13, false, 2, 2, 16, 0, DCT_ACCURATE_INT},
  };
  for (const auto& c : cases) {
    const pixel_image img = c.gray ? tessera_test::synthetic_gray(c.width, c.height, 8)
                                   : tessera_test::synthetic_bgrx(c.width, c.height, 8);
    encode_options o;
    o.input_space = c.gray ? CS_GRAY : CS_RGB;
    o.file_space = c.gray ? CS_GRAY : CS_YCC;
    o.quality = 88;
    o.h0 = c.h0;
    o.v0 = c.v0;
    o.rows_per_call = c.rows_per_call;
    o.restart_interval = c.restart_interval;
    o.dct = c.dct;
    o.library_sink = true;
    const std::vector<uint8_t> expected = tessera_test::compress_image(img, o);
    for (int threads : kThreadCounts) {
      o.threads = threads;
      EXPECT_EQ(tessera_test::compress_image(img, o), expected) << c.name << ", " << threads;
    }
    // The test sink, which could suspend, takes the one-thread road.
    o.library_sink = false;
    EXPECT_EQ(tessera_test::compress_image(img, o), expected) << c.name;
  }
}

// The system refusing any one of the blocks a threaded compression asks
// for (the workers' records, the bands, the stretches among them) ends it
// with the allocator's message through the handler, the workers joined;
// the object then compresses the next image as before.
// Arithmetic coding has no coding apart: its rows go to the encoder in
// order after the band's transforms, sequential or progressive.
TEST(ThreadedEncode, ArithmeticCodingWritesTheBytesOfOneThread) {
  const pixel_image img = tessera_test::synthetic_bgrx(230, 150, 6);
  for (bool progressive : {false, true}) {
    encode_options o;
    o.progressive = progressive;
    o.library_sink = true;
    o.arithmetic = true;
    const std::vector<uint8_t> expected = tessera_test::compress_image(img, o);
    for (int threads : {2, 8}) {
      o.threads = threads;
      EXPECT_EQ(tessera_test::compress_image(img, o), expected) << progressive << threads;
    }
  }
}

void refused_allocation_fails_cleanly(bool progressive) {
  const pixel_image img = tessera_test::synthetic_bgrx(160, 96, 3);
  encode_options o;
  o.optimize = true;
  o.progressive = progressive;
  const std::vector<uint8_t> expected = tessera_test::compress_image(img, o);
  std::vector<sample_row> rows(img.height);
  for (uint32_t y = 0; y < img.height; y++) rows[y] = const_cast<sample_row>(img.row(y));
  int failures = 0;
  for (uint64_t refuse = 1; refuse < 80; refuse++) {
    test_error_handler errors;
    jpeg_compressor c{};
    c.error_handler = errors.get();
    jpeg_create_compress(&c);
    tessera_test::memory_sink sink(4096);
    for (int attempt = 0; attempt < 2; attempt++) {
      sink.data.clear();
      sink.attach(&c);
      c.image_width = img.width;
      c.image_height = img.height;
      c.input_channels = 4;
      c.input_color_space = CS_RGB;
      jpeg_set_defaults(&c);
      jpeg_set_quality(&c, 75, 1);
      c.optimize_huffman = 1;
      if (progressive) jpeg_simple_progression(&c);
      tessera_set_threads(header(&c), 4);
      tessera::allocator_refuse_from(header(&c), attempt == 0 ? refuse : 0);
      try {
        jpeg_start_compress(&c, 1);
        jpeg_write_scanlines(&c, rows.data(), img.height);
        jpeg_finish_compress(&c);
        EXPECT_EQ(sink.data, expected) << refuse;
      } catch (const tessera_test::jpeg_error& e) {
        EXPECT_EQ(attempt, 0);
        EXPECT_EQ(e.code, 54) << e.what();
        EXPECT_EQ(tessera::worker_threads(header(&c)), 1);
        failures++;
        jpeg_abort_compress(&c);
      }
    }
    jpeg_destroy_compress(&c);
  }
  EXPECT_GT(failures, 5);
}

TEST(ThreadedEncode, ARefusedAllocationFailsCleanly) {
  for (bool progressive : {false, true}) {
    SCOPED_TRACE(progressive ? "progressive" : "sequential");
    refused_allocation_fails_cleanly(progressive);
  }
}

// ---- Transcoding ----------------------------------------------------------

std::vector<std::string> corpus_files();

// Coefficients written again (jpeg_write_coefficients), transformed or not,
// go through the encoder's parallel passes: the bytes of one thread for
// every file of the corpus, sequential with the source's tables or
// optimized ones, with restarts, and progressive.
TEST(ThreadedTranscode, EveryThreadCountWritesTheBytesOfOneThread) {
  struct output {
    const char* name;
    void (*configure)(jpeg_compressor*);
  };
  const output outputs[] = {
      {"default tables", [](jpeg_compressor*) {}},
      {"optimized, restart every 3 MCUs",
       [](jpeg_compressor* c) {
         c->optimize_huffman = 1;
         c->restart_interval = 3;
       }},
      {"progressive", [](jpeg_compressor* c) { jpeg_simple_progression(c); }},
  };
  const transform_kind operations[] = {TRANSFORM_NONE, TRANSFORM_ROTATE_90, TRANSFORM_MIRROR_H,
                                       TRANSFORM_ROTATE_180, TRANSFORM_TRANSVERSE};
  int files = 0;
  for (const std::string& name : corpus_files()) {
    if (name.find("truncated") != std::string::npos) continue;
    const std::vector<uint8_t> file = tessera_test::read_corpus_file("jpeg/" + name);
    files++;
    for (size_t k = 0; k < std::size(outputs); k++) {
      // Each file meets one transform per output, all of them over the corpus.
      tessera_test::transcode_request request;
      request.operation = operations[(static_cast<size_t>(files) + k) % std::size(operations)];
      request.trim_edges = k == 1;
      const output& out = outputs[k];
      int threads = 1;
      request.configure_destination = [&](jpeg_compressor* c) {
        out.configure(c);
        tessera_set_threads(header(c), threads);
      };
      const std::vector<uint8_t> expected = tessera_test::transcode_jpeg(file, request);
      for (int n : {2, 3, 8}) {
        threads = n;
        EXPECT_EQ(tessera_test::transcode_jpeg(file, request), expected)
            << name << ", " << out.name << ", transform " << request.operation << ", " << n;
      }
    }
  }
  EXPECT_GT(files, 20);
}

// The system refusing any one of the blocks that writing coefficients on
// threads asks for (the workers' records, the stretches and parts, the
// edge dummies) ends it with the allocator's message, the workers joined;
// the same objects then write the same bytes as one thread.
TEST(ThreadedTranscode, ARefusedAllocationFailsCleanly) {
  const std::vector<uint8_t> file = tessera_test::read_corpus_file("jpeg/video-001.q50.420.jpeg");
  for (bool progressive : {false, true}) {
    SCOPED_TRACE(progressive ? "progressive" : "optimized");
    std::vector<uint8_t> expected;
    int failures = 0;
    for (uint64_t refuse = 0; refuse < 60; refuse++) {
      tessera_test::transcode_pair p;
      tessera_test::memory_source source(file);
      source.attach(&p.src);
      jpeg_read_header(&p.src, 1);
      virt_block_array* arrays = jpeg_read_coefficients(&p.src);
      tessera_test::memory_sink sink(4096);
      // Refusal 0 is the expected output, on one thread.
      for (int attempt = refuse == 0 ? 1 : 0; attempt < 2; attempt++) {
        sink.data.clear();
        sink.attach(&p.dst);
        jpeg_copy_critical_parameters(&p.src, &p.dst);
        p.dst.optimize_huffman = 1;
        if (progressive) jpeg_simple_progression(&p.dst);
        tessera_set_threads(header(&p.dst), refuse == 0 ? 1 : 4);
        tessera::allocator_refuse_from(header(&p.dst), attempt == 0 ? refuse : 0);
        try {
          jpeg_write_coefficients(&p.dst, arrays);
          jpeg_finish_compress(&p.dst);
          if (refuse == 0)
            expected = sink.data;
          else
            EXPECT_EQ(sink.data, expected) << refuse;
        } catch (const tessera_test::jpeg_error& e) {
          EXPECT_EQ(attempt, 0);
          EXPECT_EQ(e.code, static_cast<int>(tessera::msg::out_of_memory)) << e.what();
          EXPECT_EQ(tessera::worker_threads(header(&p.dst)), 1);
          failures++;
          jpeg_abort_compress(&p.dst);
        }
      }
    }
    EXPECT_FALSE(expected.empty());
    EXPECT_GT(failures, 3);
  }
}

// A refinement scan over blocks whose coefficients are all refined, none
// newly nonzero, is one end-of-band run with correction bits from the first
// row to the last: the part that codes the batch's first row carries every
// later row's bits after its own until it runs out of room, and the rest of
// the batch then joins row by row. Both give the bytes of one thread.
TEST(ThreadedTranscode, ARunCarriedPastAPartsRoomWritesTheBytesOfOneThread) {
  const std::vector<uint8_t> file = tessera_test::read_corpus_file("jpeg/tower_grayscale.jpg");
  static const jpeg_scan_entry kScript[] = {
      {1, {0}, 0, 0, 0, 0}, {1, {0}, 1, 63, 0, 1}, {1, {0}, 1, 63, 1, 0}};
  std::vector<uint8_t> expected;
  for (int threads : {1, 8}) {
    tessera_test::transcode_pair p;
    tessera_test::memory_source source(file);
    source.attach(&p.src);
    jpeg_read_header(&p.src, 1);
    virt_block_array* arrays = jpeg_read_coefficients(&p.src);
    const uint32_t rows = p.src.components[0].height_blocks;
    for (uint32_t y = 0; y < rows; y++) {
      block_row row = p.src.allocator->access_block_array(header(&p.src), arrays[0], y, 1, 1)[0];
      for (uint32_t x = 0; x < p.src.components[0].width_blocks; x++)
        for (int k = 1; k < 64; k++)
          row[x][k] = static_cast<coef_t>((k % 2 ? 1 : -1) * (4 + k % 3));
    }
    tessera_test::memory_sink sink(4096);
    sink.attach(&p.dst);
    jpeg_copy_critical_parameters(&p.src, &p.dst);
    p.dst.scan_script = kScript;
    p.dst.scan_count = 3;
    tessera_set_threads(header(&p.dst), threads);
    jpeg_write_coefficients(&p.dst, arrays);
    jpeg_finish_compress(&p.dst);
    if (threads == 1)
      expected = sink.data;
    else
      EXPECT_EQ(sink.data, expected);
  }
  EXPECT_GT(expected.size(), 100000u);
}

// ---- Decompression --------------------------------------------------------

std::vector<std::string> corpus_files() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(fs::path(TESSERA_CORPUS_DIR) / "jpeg"))
    if (entry.path().extension() != ".png") names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The decoded image, or the code and text of the error it raised.
struct outcome {
  tessera_test::decode_result result;
  int32_t error = 0;
  std::string message;
};

outcome decode_with(const std::vector<uint8_t>& file, int threads, uint32_t scale,
                    bool suspending = false, uint32_t rows_per_call = 0, int32_t memory_limit = 0) {
  tessera_test::decode_request request;
  request.suspending = suspending;
  request.rows_per_call = rows_per_call;
  request.configure = [threads, scale, memory_limit](jpeg_decompressor* d) {
    tessera_set_threads(header(d), threads);
    d->scale_denominator = scale;
    if (memory_limit != 0) d->allocator->memory_limit = memory_limit;
  };
  outcome out;
  try {
    out.result = tessera_test::decode_jpeg(file, request);
  } catch (const tessera_test::jpeg_error& e) {
    out.error = e.code;
    out.message = e.what();
  }
  return out;
}

void expect_same(const outcome& x, const outcome& y, const std::string& what) {
  EXPECT_EQ(x.error, y.error) << what;
  EXPECT_EQ(x.message, y.message) << what;
  const tessera_test::decode_result& a = x.result;
  const tessera_test::decode_result& b = y.result;
  EXPECT_EQ(a.width, b.width) << what;
  EXPECT_EQ(a.height, b.height) << what;
  EXPECT_EQ(a.warnings, b.warnings) << what;
  EXPECT_TRUE(a.pixels == b.pixels) << what;
}

TEST(ThreadedDecode, EveryCorpusFileAndScaleDecodesAsOnOneThread) {
  for (const std::string& name : corpus_files()) {
    const std::vector<uint8_t> file = tessera_test::read_corpus_file("jpeg/" + name);
    for (uint32_t scale : {1u, 2u, 4u, 8u}) {
      const auto expected = decode_with(file, 1, scale);
      for (int threads : kThreadCounts)
        expect_same(decode_with(file, threads, scale), expected,
                    name + " 1/" + std::to_string(scale) + ", " + std::to_string(threads));
    }
  }
}

TEST(ThreadedDecode, DamagedAndSuspendingInputDecodesAsOnOneThread) {
  std::vector<uint8_t> cut = tessera_test::read_corpus_file("jpeg/tower.jpg");
  cut.resize(cut.size() * 2 / 3);
  std::vector<uint8_t> damaged = tessera_test::read_corpus_file("jpeg/video-001.q50.420.jpeg");
  for (size_t i = damaged.size() / 2; i < damaged.size() / 2 + 600; i += 5) damaged[i] ^= 0x5A;
  std::vector<uint8_t> progressive = tessera_test::read_corpus_file("jpeg/tower_progressive.jpg");
  progressive.resize(progressive.size() / 2);
  for (const std::vector<uint8_t>* file : {&cut, &damaged, &progressive}) {
    const auto expected = decode_with(*file, 1, 1);
    EXPECT_TRUE(!expected.result.warnings.empty() || expected.error != 0);
    for (int threads : {3, 8}) {
      expect_same(decode_with(*file, threads, 1), expected, "plain " + std::to_string(threads));
      expect_same(decode_with(*file, threads, 1, true), expected,
                  "suspending " + std::to_string(threads));
    }
  }
}

// The bands are a speed-up only: under a memory limit, a threaded decode
// succeeds or fails as one thread does (it falls back to one thread where
// the bands would not fit), from very tight limits to ample ones.
TEST(ThreadedDecode, MemoryLimitsGiveTheOutcomeOfOneThread) {
  for (const char* name : {"jpeg/tower.jpg", "jpeg/tower_progressive.jpg"}) {
    const std::vector<uint8_t> file = tessera_test::read_corpus_file(name);
    int successes = 0, failures = 0;
    for (int32_t limit = 64000; limit <= 64000000; limit = limit / 2 * 3) {
      auto decode_under = [&](int threads) {
        return decode_with(file, threads, 1, false, 0, limit);
      };
      const outcome expected = decode_under(1);
      (expected.error == 0 ? successes : failures)++;
      for (int threads : {2, 8})
        expect_same(decode_under(threads), expected,
                    std::string(name) + " limit " + std::to_string(limit) + ", " +
                        std::to_string(threads) + " threads");
    }
    // The sweep crosses the image's need: both outcomes were seen.
    EXPECT_GT(successes, 0) << name;
    EXPECT_GT(failures, 0) << name;
  }
}

// Images made to run the output bands through their edges: several bands
// (a last band of one job), runs with the row above for the triangle
// filter, one MCU wide or high, in one pass and from whole-image arrays.
TEST(ThreadedDecode, BandsOfEveryShapeDecodeAsOnOneThread) {
  struct band_case {
    const char* name;
    uint32_t width, height;
    bool gray;
    int h0, v0;
    bool progressive;
    uint32_t restart_interval;
  };
  const band_case cases[] = {
      {"gray, a last band of one job", 64, 65 * 8, true, 1, 1, false, 0},
      {"420 several bands", 301, 1043, false, 2, 2, false, 0},
      {"420 progressive several bands", 301, 1043, false, 2, 2, true, 0},
      {"422 restarts", 200, 333, false, 2, 1, false, 3},
      {"440 progressive", 120, 517, false, 1, 2, true, 0},
      {"one MCU wide", 9, 400, false, 2, 2, false, 0},
      {"one MCU high", 700, 13, false, 2, 2, true, 0},
  };
  for (const band_case& c : cases) {
    const tessera_test::pixel_image img = c.gray ? tessera_test::synthetic_gray(c.width, c.height)
                                                 : tessera_test::synthetic_bgrx(c.width, c.height);
    tessera_test::encode_options o;
    if (c.gray) {
      o.input_space = CS_GRAY;
      o.file_space = CS_GRAY;
    }
    o.h0 = c.h0;
    o.v0 = c.v0;
    o.progressive = c.progressive;
    o.restart_interval = c.restart_interval;
    const std::vector<uint8_t> file = tessera_test::compress_image(img, o);
    for (uint32_t scale : {1u, 2u, 8u}) {
      const auto expected = decode_with(file, 1, scale);
      ASSERT_EQ(expected.error, 0) << c.name;
      // A few rows per call go through the band's rows, all rows at once
      // straight into the caller's.
      for (int threads : {2, 3, 16})
        for (uint32_t rows_per_call : {0u, 5u, 100000u})
          expect_same(decode_with(file, threads, scale, false, rows_per_call), expected,
                      std::string(c.name) + " 1/" + std::to_string(scale) + ", " +
                          std::to_string(threads) + ", rows " + std::to_string(rows_per_call));
    }
  }
}

// Entropy-coded data decoded in parallel: cut at restart markers, or into
// chunks whose decoders start at guessed places and must be shown to meet
// the true decode. Photos of noise make long data, so that every band has
// several chunks; the damaged forms must leave the chunk or band where the
// damage is to the sequential decoder (same warnings, same pixels).
std::vector<uint8_t> noise_photo(uint32_t width, uint32_t height, bool gray, int h0, int v0,
                                 uint32_t restart_interval, int restart_rows = 0,
                                 bool progressive = false) {
  const tessera_test::pixel_image img = gray ? tessera_test::synthetic_gray(width, height, 7)
                                             : tessera_test::synthetic_bgrx(width, height, 7);
  tessera_test::encode_options o;
  if (gray) {
    o.input_space = CS_GRAY;
    o.file_space = CS_GRAY;
  }
  o.quality = 95;
  o.h0 = h0;
  o.v0 = v0;
  o.restart_interval = restart_interval;
  o.restart_rows = restart_rows;
  o.progressive = progressive;
  return tessera_test::compress_image(img, o);
}

// Each scan's data: from right after its header to the marker that ends it.
struct scan_data {
  size_t start, end;
};
std::vector<scan_data> scan_data_ranges(const std::vector<uint8_t>& file) {
  std::vector<scan_data> scans;
  for (size_t i = 2; i + 4 <= file.size();) {
    const uint8_t marker = file[i + 1];
    if (marker == 0xD9) break;
    const size_t length = size_t{file[i + 2]} << 8 | file[i + 3];
    i += 2 + length;
    if (marker != 0xDA) continue;
    const size_t start = i;
    while (i + 1 < file.size() &&
           !(file[i] == 0xFF && file[i + 1] != 0 && (file[i + 1] < 0xD0 || file[i + 1] > 0xD7)))
      i++;
    scans.push_back({start, i});
  }
  return scans;
}

// Offsets of the restart markers' 0xFF bytes.
std::vector<size_t> restart_markers(const std::vector<uint8_t>& file) {
  std::vector<size_t> found;
  for (size_t i = scan_data_ranges(file)[0].start; i + 1 < file.size(); i++)
    if (file[i] == 0xFF && file[i + 1] >= 0xD0 && file[i + 1] <= 0xD7) found.push_back(i);
  return found;
}

TEST(ThreadedDecode, EntropyDecodedInParallelGivesTheOutcomeOfOneThread) {
  struct photo_case {
    const char* name;
    std::vector<uint8_t> file;
    bool damaged = false;  // one thread warns or fails
  };
  std::vector<photo_case> cases = {
      {"420 without restarts", noise_photo(640, 480, false, 2, 2, 0)},
      {"444 without restarts", noise_photo(400, 300, false, 1, 1, 0)},
      {"gray without restarts", noise_photo(512, 512, true, 1, 1, 0)},
      {"one MCU wide", noise_photo(16, 2400, false, 2, 2, 0)},
      {"one MCU high", noise_photo(4000, 16, false, 2, 2, 0)},
      {"restart every MCU", noise_photo(320, 240, false, 2, 2, 1)},
      {"restart every 7 MCUs", noise_photo(640, 480, false, 2, 1, 7)},
      {"restart every row", noise_photo(640, 480, false, 2, 2, 0, 1)},
      // Many bands: the chunks' decoders keep what they decode for the
      // bands to take.
      {"tall 420 without restarts", noise_photo(96, 3200, false, 2, 2, 0)},
  };
  // Damage inside the data: bytes changed mid-scan (a chunk whose decode
  // goes astray), the data cut short, a marker in the middle, and for
  // restart files a marker out of order and bytes before a marker.
  const std::vector<uint8_t> plain = cases[0].file;
  const size_t start = scan_data_ranges(plain)[0].start;
  std::vector<uint8_t> flipped = plain;
  for (size_t i = 0; i < 40; i++) flipped[start + (plain.size() - start) * 3 / 5 + i * 3] ^= 0x21;
  std::vector<uint8_t> cut = plain;
  cut.resize(start + (plain.size() - start) * 2 / 3);
  std::vector<uint8_t> marker_inside = plain;
  const size_t middle = start + (plain.size() - start) / 2;
  marker_inside[middle] = 0xFF;
  marker_inside[middle + 1] = 0xD9;
  // Damage all over: chunk decoders and the walk through them meet it too
  // (and one thread fails on a marker the damage made).
  std::vector<uint8_t> flipped_throughout = plain;
  for (size_t i = start + 2000; i + 2 < plain.size(); i += 997) flipped_throughout[i] ^= 0x5C;
  cases.push_back({"bytes changed mid-scan", flipped, true});
  cases.push_back({"bytes changed throughout", flipped_throughout, true});
  cases.push_back({"cut short", cut, true});
  cases.push_back({"a marker mid-scan", marker_inside, true});
  std::vector<uint8_t> tall_flipped = cases[8].file;
  const size_t tall_start = scan_data_ranges(tall_flipped)[0].start;
  for (size_t i = tall_start + 5000; i + 2 < tall_flipped.size(); i += 7919)
    tall_flipped[i] ^= 0x21;
  cases.push_back({"tall, bytes changed throughout", tall_flipped, true});
  const std::vector<uint8_t> rows = cases[7].file;
  const std::vector<size_t> markers = restart_markers(rows);
  ASSERT_GT(markers.size(), 20u);
  std::vector<uint8_t> out_of_order = rows;
  out_of_order[markers[markers.size() / 2] + 1] ^= 0x02;
  std::vector<uint8_t> extra_bytes = rows;
  extra_bytes.insert(extra_bytes.begin() + static_cast<std::ptrdiff_t>(markers[markers.size() / 3]),
                     {0x12, 0x34, 0x56});
  std::vector<uint8_t> interval_damaged = rows;
  for (size_t i = markers[10] + 40; i < markers[11]; i += 7) interval_damaged[i] ^= 0x44;
  // Fill bytes before a marker are allowed: no warning, the same pixels.
  std::vector<uint8_t> filled = rows;
  filled.insert(filled.begin() + static_cast<std::ptrdiff_t>(markers[5]), {0xFF, 0xFF});
  std::vector<uint8_t> filled_end = plain;
  filled_end.insert(filled_end.end() - 2, {0xFF, 0xFF, 0xFF});
  cases.push_back({"fill bytes before a restart marker", filled});
  cases.push_back({"fill bytes before the end", filled_end});
  cases.push_back({"restart marker out of order", out_of_order, true});
  cases.push_back({"bytes before a restart marker", extra_bytes, true});
  cases.push_back({"an interval damaged", interval_damaged, true});

  for (const photo_case& c : cases) {
    for (uint32_t scale : {1u, 2u, 8u}) {
      const auto expected = decode_with(c.file, 1, scale);
      for (int threads : kThreadCounts)
        expect_same(
            decode_with(c.file, threads, scale), expected,
            std::string(c.name) + " 1/" + std::to_string(scale) + ", " + std::to_string(threads));
    }
  }
  // The damaged files do warn or fail (so the comparison above covered
  // warnings and errors); the others decode cleanly.
  for (const photo_case& c : cases) {
    const outcome one = decode_with(c.file, 1, 1);
    EXPECT_EQ(!one.result.warnings.empty() || one.error != 0, c.damaged) << c.name;
  }
  // A source that hands out a byte at a time never holds a scan: one
  // thread's way, the same result.
  const std::vector<uint8_t> small = noise_photo(96, 80, false, 2, 2, 0, 1);
  for (bool suspending : {false, true})
    expect_same(decode_with(small, 8, 1, suspending), decode_with(small, 1, 1),
                suspending ? "suspending" : "plain");
}

// A refused allocation anywhere on the threaded path (the workers, the
// bands, the parallel entropy decoding's records) fails with the
// out-of-memory error, or the image decodes as on one thread.
TEST(ThreadedDecode, ARefusedAllocationFailsCleanly) {
  for (uint32_t interval : {0u, 3u}) {
    const std::vector<uint8_t> file = noise_photo(640, 480, false, 2, 2, interval);
    const outcome expected = decode_with(file, 1, 1);
    ASSERT_EQ(expected.error, 0);
    int failures = 0, successes = 0;
    for (uint64_t refuse = 1; refuse < 120; refuse++) {
      tessera_test::decode_request request;
      request.configure = [refuse](jpeg_decompressor* d) {
        tessera_set_threads(header(d), 8);
        tessera::allocator_refuse_from(header(d), refuse);
      };
      try {
        const tessera_test::decode_result got = tessera_test::decode_jpeg(file, request);
        EXPECT_TRUE(got.pixels == expected.result.pixels) << refuse;
        successes++;
      } catch (const tessera_test::jpeg_error& e) {
        EXPECT_EQ(e.code, 54) << e.what();
        failures++;
      }
    }
    EXPECT_GT(failures, 5) << interval;
    EXPECT_GT(successes, 0) << interval;
  }
}

// ---- Progressive scans decoded ahead --------------------------------------

// A 4:2:2 progressive file of many scans: the DC values, then four bands of
// each component, each band's first scan and two refinements, with the DC
// refinement in between; optimized tables put a DHT before every scan.
std::vector<uint8_t> many_scans_file(uint32_t restart_interval, bool optimize, uint32_t width = 384,
                                     uint32_t height = 256) {
  const tessera_test::pixel_image img = tessera_test::synthetic_bgrx(width, height, 7);
  tessera_test::encode_options o;
  o.h0 = 2;
  o.v0 = 1;
  o.quality = 92;
  o.progressive = true;
  o.optimize = optimize;
  o.restart_interval = restart_interval;
  std::vector<jpeg_scan_entry> script;
  script.push_back({3, {0, 1, 2}, 0, 0, 0, 1});
  const int32_t bands[][2] = {{1, 2}, {3, 9}, {10, 25}, {26, 63}};
  for (int32_t pass : {0, 1, 2}) {
    if (pass == 2) script.push_back({3, {0, 1, 2}, 0, 0, 1, 0});
    for (int32_t c : {0, 2, 1})
      for (const auto& band : bands)
        script.push_back({1, {c}, band[0], band[1], pass == 0 ? 0 : 3 - pass, 2 - pass});
  }
  o.before_start = [&script](jpeg_compressor* c) {
    c->scan_script = script.data();
    c->scan_count = static_cast<int32_t>(script.size());
  };
  return tessera_test::compress_image(img, o);
}

// In how many jobs decoding the file on `threads` threads took its scans
// decoded ahead, 0 when it did not (decoded on the full API from memory, as
// the one-call API does).
uint32_t jobs_ahead(const std::vector<uint8_t>& file, int threads) {
  test_error_handler errors;
  jpeg_decompressor d{};
  d.error_handler = errors.get();
  jpeg_create_decompress(&d);
  uint32_t jobs = 0;
  try {
    tessera_memory_source(&d, file.data(), file.size());
    jpeg_read_header(&d, 1);
    tessera_set_threads(header(&d), threads);
    jpeg_read_coefficients(&d);
    jobs = d.coef_buffer->scans_decoded_ahead;
  } catch (const tessera_test::jpeg_error&) {
  }
  jpeg_destroy_decompress(&d);
  return jobs;
}

bool decoded_ahead(const std::vector<uint8_t>& file, int threads) {
  return jobs_ahead(file, threads) != 0;
}

// A file one thread decodes without a word, at 1/1 and 1/8, on every
// thread count.
void expect_clean_decodes_as_on_one_thread(const std::vector<uint8_t>& file,
                                           const std::string& what) {
  for (uint32_t scale : {1u, 8u}) {
    const auto expected = decode_with(file, 1, scale);
    ASSERT_EQ(expected.error, 0) << what;
    EXPECT_TRUE(expected.result.warnings.empty()) << what;
    for (int threads : kThreadCounts)
      expect_same(decode_with(file, threads, scale), expected,
                  what + " 1/" + std::to_string(scale) + ", " + std::to_string(threads));
  }
}

TEST(ThreadedDecode, ManyScansWithChangingTablesAndRestartsDecodeAheadAsOnOneThread) {
  for (uint32_t restarts : {0u, 1u, 7u}) {
    for (bool optimize : {true, false}) {
      const std::vector<uint8_t> file = many_scans_file(restarts, optimize);
      const std::string what =
          "restarts " + std::to_string(restarts) + (optimize ? ", optimized" : ", default tables");
      ASSERT_EQ(scan_data_ranges(file).size(), 38u) << what;
      EXPECT_TRUE(decoded_ahead(file, 8)) << what;
      EXPECT_FALSE(decoded_ahead(file, 1)) << what;
      expect_clean_decodes_as_on_one_thread(file, what);
    }
  }
}

// A middle scan damaged (its warnings, in their place among the others',
// and what the damage does to the later scans) or cut short: the threaded
// decode reports what one thread reports, going back to one thread where
// the scans' data do not end where they should.
TEST(ThreadedDecode, DamagedOrTruncatedMiddleScansDecodeAsOnOneThread) {
  for (uint32_t restarts : {0u, 5u}) {
    const std::vector<uint8_t> file = many_scans_file(restarts, true);
    const std::vector<scan_data> scans = scan_data_ranges(file);
    struct variant {
      std::string name;
      std::vector<uint8_t> bytes;
    };
    std::vector<variant> variants;
    for (size_t scan : {size_t{5}, size_t{20}, scans.size() - 1}) {
      const size_t at = scans[scan].start, end = scans[scan].end;
      ASSERT_GT(end - at, 100u) << scan;
      std::vector<uint8_t> damaged = file;
      for (size_t i = at + 20; i + 10 < end; i += 37) damaged[i] ^= 0x81;
      variants.push_back({"damaged scan " + std::to_string(scan), damaged});
      std::vector<uint8_t> cut(file.begin(), file.begin() + static_cast<ptrdiff_t>((at + end) / 2));
      variants.push_back({"cut in scan " + std::to_string(scan), cut});
      // A stray marker in the middle of the scan's data.
      std::vector<uint8_t> marked = file;
      marked[(at + end) / 2] = 0xFF;
      marked[(at + end) / 2 + 1] = 0xD3;
      variants.push_back({"marker in scan " + std::to_string(scan), marked});
    }
    for (const variant& v : variants) {
      const std::string what = v.name + ", restarts " + std::to_string(restarts);
      const auto expected = decode_with(v.bytes, 1, 1);
      EXPECT_FALSE(expected.result.warnings.empty()) << what;
      // Data that end early are never decoded ahead; damage that only
      // leaves bytes before the scan's closing marker may be, those bytes
      // being reported by the marker reader as on one thread.
      if (v.name.rfind("cut", 0) == 0) {
        EXPECT_FALSE(decoded_ahead(v.bytes, 8)) << what;
      }
      for (int threads : {2, 8})
        expect_same(decode_with(v.bytes, threads, 1), expected,
                    what + ", " + std::to_string(threads));
    }
  }
}

// A progressive file of the default progression with restart markers, large
// enough for its scans to be split at them.
std::vector<uint8_t> restart_progressive_file(int h0, int v0, uint32_t interval, int rows) {
  return noise_photo(640, 480, false, h0, v0, interval, rows, true);
}

// The restart markers in a scan's data: where each code byte is.
std::vector<size_t> restart_markers(const std::vector<uint8_t>& file, const scan_data& scan) {
  std::vector<size_t> at;
  for (size_t ff : restart_markers(file))
    if (ff >= scan.start && ff < scan.end) at.push_back(ff + 1);
  return at;
}

// The largest scan of a file (the one most surely split).
scan_data largest_scan(const std::vector<uint8_t>& file) {
  scan_data best{0, 0};
  for (const scan_data& s : scan_data_ranges(file))
    if (s.end - s.start > best.end - best.start) best = s;
  return best;
}

// Scans with restart intervals are split at their restart markers into
// several jobs, and the image is the one of one thread, at every interval
// (one MCU, 7, a row) and sampling.
TEST(ThreadedDecode, ScansSplitAtRestartMarkersDecodeAsOnOneThread) {
  struct sampling {
    int h0, v0;
  };
  struct interval {
    uint32_t mcus;
    int rows;
  };
  for (const sampling& s : {sampling{1, 1}, sampling{2, 1}, sampling{2, 2}}) {
    for (const interval& r : {interval{1, 0}, interval{7, 0}, interval{0, 1}}) {
      const std::vector<uint8_t> file = restart_progressive_file(s.h0, s.v0, r.mcus, r.rows);
      const std::string what = std::to_string(s.h0) + "x" + std::to_string(s.v0) + ", every " +
                               (r.rows != 0 ? "row" : std::to_string(r.mcus) + " MCUs");
      const size_t scans = scan_data_ranges(file).size();
      ASSERT_FALSE(restart_markers(file, largest_scan(file)).empty()) << what;
      // More jobs than scans: some were split.
      EXPECT_GT(jobs_ahead(file, 8), scans) << what;
      EXPECT_EQ(jobs_ahead(file, 1), 0u) << what;
      expect_clean_decodes_as_on_one_thread(file, what);
    }
  }
}

// Scans without restart intervals are cut by a scout into parts decoded at
// once, each from the reader's state where the part starts (its bit, its
// end-of-band run): the image is the one of one thread, at every sampling
// and in grayscale (one MCU row of blocks per block row, or two).
TEST(ThreadedDecode, ScansWithoutRestartsCutIntoPartsDecodeAsOnOneThread) {
  struct shape {
    bool gray;
    int h0, v0;
  };
  for (const shape& s :
       {shape{false, 1, 1}, shape{false, 2, 1}, shape{false, 2, 2}, shape{true, 1, 1}}) {
    const std::vector<uint8_t> file = noise_photo(640, 480, s.gray, s.h0, s.v0, 0, 0, true);
    const std::string what = (s.gray ? std::string("gray") : std::string("color")) + " " +
                             std::to_string(s.h0) + "x" + std::to_string(s.v0);
    ASSERT_TRUE(restart_markers(file).empty()) << what;
    // More jobs than scans: some were cut.
    EXPECT_GT(jobs_ahead(file, 8), scan_data_ranges(file).size()) << what;
    expect_clean_decodes_as_on_one_thread(file, what);
  }
}

// A scan without restarts that would be cut, damaged where a later part
// starts, cut short there, or with a stray marker in it: the image, its
// warnings and their order are those of one thread (the parts' ends do not
// meet the scout's starts, or the scout meets what one thread meets, and
// the image is then decoded on one thread).
TEST(ThreadedDecode, DamagedOrCutScansWithoutRestartsDecodeAsOnOneThread) {
  const std::vector<uint8_t> file = noise_photo(640, 480, false, 2, 1, 0, 0, true);
  const scan_data scan = largest_scan(file);
  struct variant {
    std::string name;
    std::vector<uint8_t> bytes;
  };
  std::vector<variant> variants;
  for (size_t quarter : {size_t{1}, size_t{3}}) {
    const size_t at = scan.start + (scan.end - scan.start) * quarter / 4;
    const std::string where = " at " + std::to_string(quarter) + "/4";
    std::vector<uint8_t> damaged = file;
    for (size_t i = at; i < at + 400; i += 13) damaged[i] ^= 0x24;
    variants.push_back({"damaged" + where, damaged});
    variants.push_back(
        {"cut" + where,
         std::vector<uint8_t>(file.begin(), file.begin() + static_cast<ptrdiff_t>(at))});
    std::vector<uint8_t> marked = file;
    marked[at] = 0xFF;
    marked[at + 1] = 0xD5;
    variants.push_back({"marker" + where, marked});
  }
  for (const variant& v : variants) {
    const auto expected = decode_with(v.bytes, 1, 1);
    EXPECT_FALSE(expected.result.warnings.empty() && expected.error == 0) << v.name;
    for (int threads : kThreadCounts)
      expect_same(decode_with(v.bytes, threads, 1), expected,
                  v.name + ", " + std::to_string(threads));
    expect_same(decode_with(v.bytes, 8, 1, true), expected, v.name + ", suspending");
  }
}

// A damaged restart interval, a restart marker of the wrong number, one
// missing or one too many in a scan that would be split: the image, its
// warnings and their order are those of one thread, which resynchronizes
// at the markers; the scans are then not taken as decoded ahead.
TEST(ThreadedDecode, DamagedIntervalsAndMisnumberedRestartsDecodeAsOnOneThread) {
  const std::vector<uint8_t> file = restart_progressive_file(2, 2, 0, 1);
  const scan_data scan = largest_scan(file);
  const std::vector<size_t> markers = restart_markers(file, scan);
  ASSERT_GT(markers.size(), 8u);
  const size_t middle = markers[markers.size() / 2];
  struct variant {
    std::string name;
    std::vector<uint8_t> bytes;
  };
  std::vector<variant> variants;
  std::vector<uint8_t> damaged = file;
  for (size_t i = middle + 8; i + 4 < markers[markers.size() / 2 + 1]; i += 11) damaged[i] ^= 0x5A;
  variants.push_back({"damaged interval", damaged});
  std::vector<uint8_t> misnumbered = file;
  misnumbered[middle] = static_cast<uint8_t>(0xD0 + ((misnumbered[middle] - 0xD0 + 3) & 7));
  variants.push_back({"wrong restart number", misnumbered});
  std::vector<uint8_t> missing = file;  // the marker's two bytes taken out
  missing.erase(missing.begin() + static_cast<ptrdiff_t>(middle) - 1,
                missing.begin() + static_cast<ptrdiff_t>(middle) + 1);
  variants.push_back({"missing restart marker", missing});
  std::vector<uint8_t> repeated = file;  // the marker written twice
  repeated.insert(repeated.begin() + static_cast<ptrdiff_t>(middle) + 1, {0xFF, file[middle]});
  variants.push_back({"repeated restart marker", repeated});
  for (const variant& v : variants) {
    for (uint32_t scale : {1u, 8u}) {
      const std::string what = v.name + " 1/" + std::to_string(scale);
      const auto expected = decode_with(v.bytes, 1, scale);
      EXPECT_FALSE(expected.result.warnings.empty()) << what;
      for (int threads : kThreadCounts)
        expect_same(decode_with(v.bytes, threads, scale), expected,
                    what + ", " + std::to_string(threads));
    }
    EXPECT_FALSE(decoded_ahead(v.bytes, 8)) << v.name;
  }
}

// The work budget stops a threaded decode where it stops one thread: in the
// same scan, after the same block, with the same message.
TEST(ThreadedDecode, WorkBudgetOfScansDecodedAheadCountsAsOneThread) {
  const std::vector<uint8_t> file = many_scans_file(0, true);
  auto decode_within = [&](int threads, uint64_t budget) {
    tessera_test::decode_request request;
    request.configure = [threads, budget](jpeg_decompressor* d) {
      tessera_set_threads(header(d), threads);
      tessera_set_max_work(d, budget);
    };
    try {
      tessera_test::decode_jpeg(file, request);
    } catch (const tessera_test::jpeg_error& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  int refused = 0;
  for (uint64_t budget : {uint64_t{1}, uint64_t{1000}, uint64_t{5000}, uint64_t{12345},
                          uint64_t{25000}, uint64_t{1} << 40}) {
    const std::string expected = decode_within(1, budget);
    refused += !expected.empty();
    for (int threads : {2, 8}) EXPECT_EQ(decode_within(threads, budget), expected) << budget;
  }
  EXPECT_GE(refused, 4);
}

// The coefficients of every component as jpeg_read_coefficients gives
// them, or the code of the error it raised.
struct coefficients {
  std::vector<coef_t> values;
  int32_t error = 0;
  std::string message;
  bool ahead = false;
};

coefficients read_coefficients_with(const std::vector<uint8_t>& file, int threads,
                                    int32_t memory_limit) {
  test_error_handler errors;
  jpeg_decompressor d{};
  d.error_handler = errors.get();
  jpeg_create_decompress(&d);
  coefficients out;
  try {
    tessera_memory_source(&d, file.data(), file.size());
    jpeg_read_header(&d, 1);
    tessera_set_threads(header(&d), threads);
    d.allocator->memory_limit = memory_limit;
    virt_block_array* arrays = jpeg_read_coefficients(&d);
    out.ahead = d.coef_buffer->scans_decoded_ahead != 0;
    for (int32_t c = 0; c < d.component_count; c++) {
      const jpeg_component& comp = d.components[c];
      for (uint32_t y = 0; y < comp.height_blocks; y++) {
        block_row row = d.allocator->access_block_array(header(&d), arrays[c], y, 1, 0)[0];
        for (uint32_t x = 0; x < comp.width_blocks; x++)
          out.values.insert(out.values.end(), row[x], row[x] + BLOCK_AREA);
      }
    }
  } catch (const tessera_test::jpeg_error& e) {
    out.error = e.code;
    out.message = e.what();
  }
  jpeg_destroy_decompress(&d);
  return out;
}

// Under a memory limit the scans decoded ahead, their tables and decoders
// never make a threaded read fail where one thread succeeds, nor the other
// way round; where they do not fit, the scans are decoded on one thread.
TEST(ThreadedDecode, MemoryLimitsOfScansDecodedAheadGiveTheOutcomeOfOneThread) {
  const std::vector<uint8_t> file = many_scans_file(0, true);
  int successes = 0, failures = 0, ahead = 0, not_ahead = 0;
  for (int32_t limit = 100000; limit <= 20000000; limit = limit / 4 * 5) {
    const coefficients expected = read_coefficients_with(file, 1, limit);
    (expected.error == 0 ? successes : failures)++;
    for (int threads : {2, 8}) {
      const coefficients got = read_coefficients_with(file, threads, limit);
      const std::string what = "limit " + std::to_string(limit) + ", " + std::to_string(threads);
      EXPECT_EQ(got.error, expected.error) << what;
      EXPECT_EQ(got.message, expected.message) << what;
      EXPECT_TRUE(got.values == expected.values) << what;
      if (got.error == 0) (got.ahead ? ahead : not_ahead)++;
    }
  }
  EXPECT_GT(successes, 0);
  EXPECT_GT(failures, 0);
  // The sweep crosses the plan's need too.
  EXPECT_GT(ahead, 0);
  EXPECT_GT(not_ahead, 0);
}

// Around the least limit one thread decodes under, in fine steps and then
// wider ones up to past the workers' records and bands, threads decode as
// one thread does: a stage that goes parallel leaves room for all that one
// thread still needs, or runs on one thread. Baseline single-scan (its ring
// and parallel entropy decoding), the many scans (whole-image arrays taken
// after the bands are planned) and the coefficients read for transcoding.
TEST(ThreadedDecode, LimitsAroundTheOneThreadNeedGiveTheOutcomeOfOneThread) {
  const std::vector<uint8_t> baseline = noise_photo(512, 384, false, 2, 2, 0);
  const std::vector<uint8_t> progressive = many_scans_file(0, true);
  struct limit_case {
    const char* name;
    const std::vector<uint8_t>* file;
    bool coefficients;
  };
  const limit_case cases[] = {{"baseline", &baseline, false},
                              {"progressive", &progressive, false},
                              {"coefficients", &progressive, true}};
  for (const limit_case& c : cases) {
    // The decoded image, or the coefficients read, or the error.
    struct result {
      outcome decoded;
      std::vector<coef_t> values;
      bool ahead = false;
    };
    auto under = [&](int threads, int32_t limit) {
      if (!c.coefficients) return result{decode_with(*c.file, threads, 1, false, 0, limit), {}};
      coefficients got = read_coefficients_with(*c.file, threads, limit);
      return result{outcome{{}, got.error, got.message}, std::move(got.values), got.ahead};
    };
    // The least limit one thread succeeds under.
    int32_t fails = 1000, fits = 64000000;
    ASSERT_NE(under(1, fails).decoded.error, 0) << c.name;
    ASSERT_EQ(under(1, fits).decoded.error, 0) << c.name;
    while (fits - fails > 1) {
      const int32_t mid = fails + (fits - fails) / 2;
      (under(1, mid).decoded.error == 0 ? fits : fails) = mid;
    }
    int successes = 0, failures = 0, ahead = 0;
    for (int32_t offset = -1024; offset < 8000000; offset += std::max(97, std::abs(offset) / 4)) {
      const int32_t limit = fits + offset;
      const result expected = under(1, limit);
      (expected.decoded.error == 0 ? successes : failures)++;
      for (int threads : {2, 8}) {
        const std::string what = std::string(c.name) + " limit " + std::to_string(limit) + " (" +
                                 std::to_string(offset) + "), " + std::to_string(threads);
        const result got = under(threads, limit);
        expect_same(got.decoded, expected.decoded, what);
        EXPECT_TRUE(got.values == expected.values) << what;
        ahead += got.ahead;
      }
    }
    EXPECT_GT(successes, 0) << c.name;
    EXPECT_GT(failures, 0) << c.name;
    // The sweep reaches limits where the scans are decoded ahead on threads.
    if (c.coefficients) {
      EXPECT_GT(ahead, 0);
    }
  }
}

// Buffered-image mode: every output pass, the last on complete input
// through the bands, is the one of one thread.
TEST(ThreadedDecode, BufferedImagePassesAreThoseOfOneThread) {
  const std::vector<uint8_t> file = tessera_test::read_corpus_file("jpeg/tower_progressive.jpg");
  auto passes = [&](int threads, bool suspending) {
    tessera_test::decode_request request;
    request.buffered = true;
    request.suspending = suspending;
    request.configure = [threads](jpeg_decompressor* d) {
      tessera_set_threads(header(d), threads);
    };
    return tessera_test::decode_jpeg(file, request);
  };
  const tessera_test::decode_result expected = passes(1, false);
  ASSERT_GT(expected.passes.size(), 0u);
  for (int threads : {2, 8}) {
    for (bool suspending : {false, true}) {
      const tessera_test::decode_result got = passes(threads, suspending);
      EXPECT_EQ(got.pass_scans, expected.pass_scans) << threads << suspending;
      EXPECT_TRUE(got.passes == expected.passes) << threads << suspending;
      EXPECT_EQ(got.warnings, expected.warnings) << threads << suspending;
    }
  }
}

}  // namespace
