// Suspending sources: decoding through a source that suspends before every
// byte gives exactly the pixels of a one-shot decode, in normal and in
// buffered-image mode, with restart markers and with several scans.
#include <gtest/gtest.h>

#include <string>

#include "support/decode_harness.h"
#include "support/image_oracle.h"
#include "support/jpeg_builder.h"

namespace {

using tessera_test::decode_memory;
using tessera_test::decode_options;
using tessera_test::decode_suspending;
using tessera_test::sequential_image;
using bytes = std::vector<uint8_t>;

sequential_image color_image(int width, int height, int h0, int v0) {
  sequential_image img;
  img.width = width;
  img.height = height;
  img.components = {{1, h0, v0}, {2, 1, 1, 1}, {3, 1, 1, 1}};
  return img;
}

void expect_same(const tessera_test::decoded_image& a, const tessera_test::decoded_image& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(a.channels, b.channels);
  ASSERT_EQ(a.pixels.size(), b.pixels.size());
  EXPECT_TRUE(a.pixels == b.pixels) << "pixels differ";
}

TEST(Suspension, RestartMarkersByteAtATime) {
  struct {
    const char* name;
    sequential_image img;
    uint32_t rows_per_call;
  } cases[] = {
      {"4:2:0, interval 3", color_image(61, 45, 2, 2), 1},
      {"4:2:2, interval 1", color_image(40, 17, 2, 1), 5},
  };
  cases[0].img.restart_interval = 3;
  cases[1].img.restart_interval = 1;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bytes data = tessera_test::make_sequential_jpeg(c.img);
    decode_options o;
    o.rows_per_call = c.rows_per_call;
    const auto one_shot = decode_memory(data, o);
    const auto byte_wise = decode_suspending(data, o);
    expect_same(one_shot, byte_wise);
    EXPECT_TRUE(one_shot.warning_codes.empty());
    EXPECT_TRUE(byte_wise.warning_codes.empty());
    // Every byte cost a suspension somewhere (the last bytes may be read
    // by the final call without one).
    EXPECT_GE(byte_wise.suspensions, static_cast<long>(data.size()) - 2);
  }
}

TEST(Suspension, ScaledOutputByteAtATime) {
  sequential_image img = color_image(50, 34, 2, 2);
  img.restart_interval = 2;
  const bytes data = tessera_test::make_sequential_jpeg(img);
  decode_options o;
  o.scale_denominator = 4;
  o.fancy_upsampling = false;
  expect_same(decode_memory(data, o), decode_suspending(data, o));
}

TEST(Suspension, MultiScanSequentialBufferedModeByteAtATime) {
  sequential_image img = color_image(45, 33, 2, 2);
  img.scans = {{0}, {1}, {2}};
  img.restart_interval = 4;
  const bytes data = tessera_test::make_sequential_jpeg(img);
  const auto one_shot = decode_memory(data);  // whole input absorbed first
  decode_options buffered;
  buffered.buffered = true;
  const auto byte_wise = decode_suspending(data, buffered);
  expect_same(one_shot, byte_wise);
  EXPECT_GE(byte_wise.output_passes, 2);
  EXPECT_TRUE(byte_wise.warning_codes.empty());
  // And the same without buffered mode: jpeg_start_decompress suspends
  // until the whole input is in.
  expect_same(one_shot, decode_suspending(data));
}

TEST(Suspension, CorpusBaselineByteAtATime) {
  const std::string path = std::string(TESSERA_CORPUS_DIR) + "/jpeg/video-001.q50.420.jpeg";
  const bytes data = tessera_test::read_file(path.c_str());
  ASSERT_FALSE(data.empty()) << path;
  expect_same(decode_memory(data), decode_suspending(data));
}

// jpeg_finish_decompress reads on to EOI; garbage after the last scan is
// skipped with one warning, also when the source suspends.
TEST(Suspension, FinishSkipsTrailingGarbage) {
  sequential_image img;
  bytes data = tessera_test::make_sequential_jpeg(img);
  data.insert(data.end() - 2, {'t', 'r', 'a', 'i', 'l'});
  for (bool suspend : {false, true}) {
    auto out = suspend ? decode_suspending(data) : decode_memory(data);
    ASSERT_EQ(out.warning_codes.size(), 1u);
    EXPECT_EQ(out.warning_codes[0], 116);
  }
}

}  // namespace

namespace {

// The suspended results of the calls themselves: false until enough input
// has arrived, with the state unchanged, and then success.
TEST(Suspension, CallsReportSuspensionAndResume) {
  sequential_image img = color_image(24, 24, 1, 1);
  img.scans = {{0}, {1}, {2}};
  const bytes data = tessera_test::make_sequential_jpeg(img);
  {
    tessera_test::test_decoder dec;
    tessera_test::suspending_source src(data);
    src.attach(dec.get());
    while (jpeg_read_header(dec.get(), 1) == HEADER_SUSPENDED)
      EXPECT_EQ(dec->lifecycle_state, DEC_IN_HEADER);
    int refusals = 0;
    while (!jpeg_start_decompress(dec.get())) {
      refusals++;
      ASSERT_EQ(dec->lifecycle_state, DEC_PRELOAD);
    }
    EXPECT_GT(refusals, 100);  // the whole input is absorbed first
    EXPECT_TRUE(jpeg_input_complete(dec.get()));
    EXPECT_EQ(dec->lifecycle_state, DEC_SCANNING);
  }
  {
    tessera_test::test_decoder dec;
    tessera_test::suspending_source src(data);
    src.attach(dec.get());
    while (jpeg_read_header(dec.get(), 1) == HEADER_SUSPENDED) {
    }
    dec->buffered_mode = 1;
    ASSERT_TRUE(jpeg_start_decompress(dec.get()));
    while (!jpeg_start_output(dec.get(), 1)) ASSERT_EQ(dec->lifecycle_state, DEC_PRESCAN);
    std::vector<uint8_t> row(24 * 4);
    sample_row rows[1] = {row.data()};
    while (dec->output_row < dec->output_height) jpeg_read_scanlines(dec.get(), rows, 1);
    EXPECT_EQ(dec->input_scan, 1);
    int refusals = 0;
    while (!jpeg_finish_output(dec.get())) {
      refusals++;
      ASSERT_EQ(dec->lifecycle_state, DEC_BUFFERED_POST);
    }
    EXPECT_GT(refusals, 0);
    EXPECT_EQ(dec->input_scan, 2);  // stopped at the next SOS
    EXPECT_EQ(dec->lifecycle_state, DEC_BUFFERED_IMAGE);
    refusals = 0;
    while (!jpeg_finish_decompress(dec.get())) {
      refusals++;
      ASSERT_EQ(dec->lifecycle_state, DEC_STOPPING);
    }
    EXPECT_GT(refusals, 0);
    EXPECT_EQ(dec->lifecycle_state, DEC_IDLE);
    EXPECT_EQ(src.term_calls, 1);
  }
}

}  // namespace

namespace {

bytes corpus(const char* name) {
  return tessera_test::read_corpus_file(std::string("jpeg/") + name);
}

// Progressive files: the whole input is absorbed byte by byte before any
// output, or shown pass by pass in buffered mode; the final pixels match a
// one-shot decode either way.
TEST(Suspension, ProgressiveByteAtATime) {
  for (const char* name :
       {"video-001.q50.420.progressive.jpeg", "video-005.gray.q50.progressive.jpeg"}) {
    SCOPED_TRACE(name);
    const bytes data = corpus(name);
    ASSERT_FALSE(data.empty());
    const auto one_shot = decode_memory(data);
    expect_same(one_shot, decode_suspending(data));
    decode_options buffered;
    buffered.buffered = true;
    const auto passes = decode_suspending(data, buffered);
    expect_same(one_shot, passes);
    EXPECT_GE(passes.output_passes, 2);
  }
}

}  // namespace
