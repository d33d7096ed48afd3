// Progressive files end to end: the corpus against stb_image, a truncated file,
// buffered-image passes scan by scan, and decoding with a source that suspends
// after every byte.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/decode_runner.h"
#include "support/encode_harness.h"
#include "support/image_oracle.h"
#include "support/memory_source.h"
#include "support/test_errors.h"

namespace {

using tessera_test::decode_jpeg;
using tessera_test::decode_request;
using tessera_test::decode_result;

std::vector<uint8_t> corpus_file(const std::string& name) {
  std::vector<uint8_t> bytes = tessera_test::read_corpus_file(name);
  EXPECT_FALSE(bytes.empty()) << name;
  return bytes;
}

// Our pixels in the oracle's layout: RGB output as red-green-blue, gray as is.
std::vector<uint8_t> comparable(const decode_result& r) {
  return r.channels == 4 ? tessera_test::bgrx_to_rgb(r.pixels) : r.pixels;
}

const char* const kProgressiveFiles[] = {
    "jpeg/tower_progressive.jpg",
    "jpeg/video-001.progressive.jpeg",
    "jpeg/video-001.q50.410.progressive.jpeg",
    "jpeg/video-001.q50.411.progressive.jpeg",
    "jpeg/video-001.q50.420.progressive.jpeg",
    "jpeg/video-001.q50.422.progressive.jpeg",
    "jpeg/video-001.q50.440.progressive.jpeg",
    "jpeg/video-001.q50.444.progressive.jpeg",
    "jpeg/video-001.separate.dc.progression.jpeg",
    "jpeg/video-001.separate.dc.progression.progressive.jpeg",
    "jpeg/video-005.gray.q50.2x2.progressive.jpeg",
    "jpeg/video-005.gray.q50.progressive.jpeg",
    "photo/cups-2560x1600-422-progressive.jpg",
    "photo/night-2560x1600-444-progressive.jpg",
};

class ProgressiveCorpus : public ::testing::TestWithParam<const char*> {};

TEST_P(ProgressiveCorpus, MatchesIndependentDecoder) {
  const std::vector<uint8_t> file = corpus_file(GetParam());
  const decode_result ours = decode_jpeg(file);
  const tessera_test::plain_image ref =
      tessera_test::stb_decode_jpeg(file, ours.channels == 1 ? 1 : 3);
  ASSERT_FALSE(ref.empty());
  ASSERT_EQ(ours.width, ref.width);
  ASSERT_EQ(ours.height, ref.height);
  EXPECT_GE(tessera_test::sample_psnr(comparable(ours), ref.pixels), 40.0);
  EXPECT_TRUE(ours.warnings.empty()) << "first warning " << ours.warnings.front();
}

INSTANTIATE_TEST_SUITE_P(Files, ProgressiveCorpus, ::testing::ValuesIn(kProgressiveFiles));

// The corpus file called truncated holds only the first four scans of the
// progression (then EOI): a coarse image, and no complaint.
TEST(ProgressiveDecode, FileWithFirstScansOnlyGivesCoarseImage) {
  const std::vector<uint8_t> file = corpus_file("jpeg/video-001.progressive.truncated.jpeg");
  const decode_result ours = decode_jpeg(file);
  ASSERT_EQ(ours.width, 150u);
  ASSERT_EQ(ours.height, 103u);
  EXPECT_TRUE(ours.warnings.empty());
  const tessera_test::plain_image ref = tessera_test::stb_decode_jpeg(file, 3);
  ASSERT_FALSE(ref.empty());
  EXPECT_GE(tessera_test::sample_psnr(comparable(ours), ref.pixels), 40.0);
  const decode_result full = decode_jpeg(corpus_file("jpeg/video-001.progressive.jpeg"));
  EXPECT_LT(tessera_test::sample_psnr(ours.pixels, full.pixels), 40.0);
}

// A file cut off inside a scan's data: the source supplies EOI, the decoder
// warns about the short segment and still delivers every row.
TEST(ProgressiveDecode, FileCutInsideScanWarnsAndStillGivesWholeImage) {
  const std::vector<uint8_t> whole = corpus_file("jpeg/video-001.progressive.jpeg");
  const decode_result full = decode_jpeg(whole);
  const std::vector<uint8_t> file(whole.begin(), whole.begin() + 12000);
  const decode_result ours = decode_jpeg(file);
  EXPECT_TRUE(ours.has_warning(117));  // "Corrupt JPEG data: premature end of data segment"
  EXPECT_TRUE(ours.has_warning(120));  // "Premature end of JPEG file"
  ASSERT_EQ(ours.width, 150u);
  ASSERT_EQ(ours.height, 103u);
  const double quality = tessera_test::sample_psnr(ours.pixels, full.pixels);
  EXPECT_GT(quality, 20.0);
  EXPECT_LT(quality, 60.0);
  // Buffered mode and a suspending source end the same way.
  decode_request buffered;
  buffered.buffered = true;
  buffered.suspending = true;
  const decode_result passes = decode_jpeg(file, buffered);
  EXPECT_EQ(passes.pixels, ours.pixels);
  EXPECT_TRUE(passes.has_warning(117));
}

// The output pass after every scan shows a complete image that comes closer
// to the final one as scans arrive; the last pass is the normal decode.
TEST(ProgressiveDecode, BufferedPassesConvergeToNormalDecode) {
  for (const char* name : {"jpeg/tower_progressive.jpg", "jpeg/video-001.q50.420.progressive.jpeg",
                           "jpeg/video-005.gray.q50.progressive.jpeg"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> file = corpus_file(name);
    const decode_result normal = decode_jpeg(file);
    decode_request request;
    request.buffered = true;
    const decode_result buffered = decode_jpeg(file, request);
    ASSERT_GE(buffered.passes.size(), 6u);
    EXPECT_EQ(buffered.pixels, normal.pixels);
    double previous = 0.0;
    for (size_t i = 0; i < buffered.passes.size(); i++) {
      EXPECT_EQ(buffered.pass_scans[i], static_cast<int32_t>(i + 1));
      ASSERT_EQ(buffered.passes[i].size(), normal.pixels.size());
      const double q = tessera_test::sample_psnr(buffered.passes[i], normal.pixels);
      EXPECT_GE(q, previous - 0.5) << "pass " << i;
      if (i == 0) {
        EXPECT_LT(q, 40.0);
      }
      previous = std::max(previous, q);
    }
    EXPECT_TRUE(std::isinf(previous));
  }
}

// Every byte of input costs a suspension, so each MCU (and in refinement
// scans each block with new coefficients) is abandoned midway and decoded
// again; the result must not change.
TEST(ProgressiveDecode, OneByteSuspensionsGiveIdenticalPixels) {
  for (const char* name : {"jpeg/video-001.progressive.jpeg",
                           "jpeg/video-001.separate.dc.progression.progressive.jpeg",
                           "jpeg/video-001.q50.422.progressive.jpeg",
                           "jpeg/video-005.gray.q50.2x2.progressive.jpeg"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> file = corpus_file(name);
    decode_request request;
    const decode_result normal = decode_jpeg(file, request);
    request.suspending = true;
    EXPECT_EQ(decode_jpeg(file, request).pixels, normal.pixels);
    request.buffered = true;
    const decode_result slow_buffered = decode_jpeg(file, request);
    request.suspending = false;
    const decode_result fast_buffered = decode_jpeg(file, request);
    ASSERT_EQ(slow_buffered.passes.size(), fast_buffered.passes.size());
    for (size_t i = 0; i < fast_buffered.passes.size(); i++)
      EXPECT_EQ(slow_buffered.passes[i], fast_buffered.passes[i]) << "pass " << i;
    EXPECT_EQ(slow_buffered.pixels, normal.pixels);
  }
}

}  // namespace

namespace {

// Our own progressive files (successive approximation, odd sizes, every
// sampling layout, restart intervals that cut EOB runs short) carry the same
// quantized coefficients as the sequential file of the same image, so they
// must decode to exactly the same pixels: in one pass, in buffered passes and
// one byte at a time. stb_image checks the sequential reading as well.
TEST(ProgressiveDecode, EncoderFilesMatchSequentialCodingOfSameImage) {
  struct layout {
    uint32_t width, height;
    int h0, v0;
    uint32_t restart_interval;
  };
  for (const layout& l : {layout{37, 23, 2, 2, 1}, layout{61, 17, 2, 1, 3}, layout{16, 41, 1, 2, 5},
                          layout{45, 29, 1, 1, 0}}) {
    SCOPED_TRACE(std::to_string(l.width) + "x" + std::to_string(l.height) + " " +
                 std::to_string(l.h0) + "x" + std::to_string(l.v0) + " restart " +
                 std::to_string(l.restart_interval));
    const tessera_test::pixel_image image = tessera_test::synthetic_bgrx(l.width, l.height);
    tessera_test::encode_options options;
    options.quality = 90;
    options.h0 = l.h0;
    options.v0 = l.v0;
    options.restart_interval = l.restart_interval;
    const decode_result sequential = decode_jpeg(tessera_test::compress_image(image, options));
    options.progressive = true;
    const std::vector<uint8_t> file = tessera_test::compress_image(image, options);
    const decode_result ours = decode_jpeg(file);
    EXPECT_TRUE(ours.warnings.empty());
    EXPECT_EQ(ours.pixels, sequential.pixels);
    const tessera_test::plain_image ref = tessera_test::stb_decode_jpeg(file, 3);
    ASSERT_FALSE(ref.empty());
    // (stb interpolates 1x2 chroma vertically where we replicate it.)
    EXPECT_GE(tessera_test::sample_psnr(comparable(ours), ref.pixels), l.v0 > l.h0 ? 33.0 : 40.0);
    decode_request request;
    request.suspending = true;
    EXPECT_EQ(decode_jpeg(file, request).pixels, ours.pixels);
    request.buffered = true;
    EXPECT_EQ(decode_jpeg(file, request).pixels, ours.pixels);
    // Reduced sizes and the other inverse DCTs read the same coefficients.
    options.progressive = false;
    const std::vector<uint8_t> sequential_file = tessera_test::compress_image(image, options);
    for (uint32_t denominator : {2u, 4u, 8u}) {
      for (dct_method method : {DCT_FAST_INT, DCT_FLOAT}) {
        decode_request scaled;
        scaled.configure = [=](jpeg_decompressor* obj) {
          obj->scale_denominator = denominator;
          obj->dct_method = method;
        };
        EXPECT_EQ(decode_jpeg(file, scaled).pixels, decode_jpeg(sequential_file, scaled).pixels)
            << "1/" << denominator << " method " << method;
      }
    }
  }
}

}  // namespace

namespace {

// Before the AC scans arrive, block smoothing estimates the low-frequency AC
// terms from neighbouring DC values: the early passes come out closer to the
// final image than with flat blocks; once every coefficient is exact it
// changes nothing.
TEST(ProgressiveDecode, BlockSmoothingImprovesEarlyPasses) {
  struct early_pass {
    const char* name;
    size_t pass;  // the first pass with DC values of every component
  };
  for (const early_pass& e :
       {early_pass{"jpeg/tower_progressive.jpg", 0},
        early_pass{"jpeg/video-001.progressive.jpeg", 0},
        early_pass{"jpeg/video-001.separate.dc.progression.progressive.jpeg", 2}}) {
    SCOPED_TRACE(e.name);
    const std::vector<uint8_t> file = corpus_file(e.name);
    decode_request request;
    request.buffered = true;
    const decode_result smoothed = decode_jpeg(file, request);
    request.configure = [](jpeg_decompressor* obj) { obj->block_smoothing = 0; };
    const decode_result flat = decode_jpeg(file, request);
    ASSERT_EQ(smoothed.passes.size(), flat.passes.size());
    const std::vector<uint8_t>& final_image = flat.pixels;
    EXPECT_EQ(smoothed.pixels, final_image);
    const double with = tessera_test::sample_psnr(smoothed.passes[e.pass], final_image);
    const double without = tessera_test::sample_psnr(flat.passes[e.pass], final_image);
    EXPECT_GT(with, without + 0.2);
    // Before that pass some component has no DC at all: nothing to smooth.
    if (e.pass > 0) {
      EXPECT_EQ(smoothed.passes[0], flat.passes[0]);
    }
  }
}

}  // namespace
