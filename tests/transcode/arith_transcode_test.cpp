// Huffman to arithmetic coding and back through the coefficient API: every
// coefficient survives both ways, the arithmetic twin of a file decodes to
// exactly the pixels of its Huffman twin (sequential and progressive, every
// sampling of the corpus, with and without restarts), and it is smaller
// than the optimized Huffman file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/decode_runner.h"
#include "support/image_oracle.h"
#include "support/transcode_harness.h"
#include "tessera/tessera.h"

namespace {

using namespace tessera_test;
using bytes = std::vector<uint8_t>;

bool has_marker(const bytes& jpeg, uint8_t code) {
  for (size_t i = 2; i + 1 < jpeg.size(); i++)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == code) return true;
  return false;
}

std::vector<uint8_t> pixels_of(const bytes& jpeg) {
  decode_request request;
  request.configure = [](jpeg_decompressor* d) { d->block_smoothing = 0; };
  return decode_jpeg(jpeg, request).pixels;
}

struct coding {
  bool arithmetic;
  bool progressive;
  uint32_t restart_interval;
};

bytes transcode_as(const bytes& jpeg, const coding& c) {
  transcode_request request;
  request.configure_destination = [c](jpeg_compressor* dst) {
    dst->use_arithmetic = c.arithmetic;
    dst->optimize_huffman = 1;
    dst->restart_interval = c.restart_interval;
    if (c.progressive) jpeg_simple_progression(dst);
  };
  return transcode_jpeg(jpeg, request);
}

TEST(ArithTranscode, CorpusTwinsAndRoundTrips) {
  const char* files[] = {
      "jpeg/video-001.q50.444.jpeg",
      "jpeg/video-001.q50.422.progressive.jpeg",
      "jpeg/video-001.q50.420.jpeg",
      "jpeg/video-001.q50.440.jpeg",
      "jpeg/video-001.q50.411.progressive.jpeg",
      "jpeg/video-001.q50.410.jpeg",
      "jpeg/video-001.221212.jpeg",
      "jpeg/video-001.cmyk.jpeg",
      "jpeg/video-005.gray.jpeg",
      "jpeg/video-001.separate.dc.progression.progressive.jpeg",
  };
  const coding codings[] = {{true, false, 0}, {true, true, 0}, {true, false, 3}, {true, true, 7}};
  for (const char* file : files) {
    const bytes source = read_corpus_file(file);
    const coef_image original = read_coefficient_image(source);
    for (const coding& c : codings) {
      SCOPED_TRACE(std::string(file) + (c.progressive ? " progressive" : " sequential") +
                   " restart " + std::to_string(c.restart_interval));
      const bytes arith = transcode_as(source, c);
      EXPECT_TRUE(has_marker(arith, c.progressive ? 0xCA : 0xC9));
      EXPECT_FALSE(has_marker(arith, 0xC4));  // no Huffman tables
      EXPECT_EQ(has_marker(arith, 0xD0), c.restart_interval != 0);
      expect_same_coefficients(original, read_coefficient_image(arith));

      coding twin = c;
      twin.arithmetic = false;
      const bytes huffman = transcode_as(source, twin);
      EXPECT_TRUE(pixels_of(arith) == pixels_of(huffman)) << "twins decode differently";

      const bytes back = transcode_as(arith, coding{false, false, 0});
      EXPECT_TRUE(has_marker(back, 0xC4));
      expect_same_coefficients(original, read_coefficient_image(back));
    }
  }
}

// Photos, large enough for the adaptive estimates to settle (a thumbnail of
// 150 x 103 gains about 1%).
TEST(ArithTranscode, SmallerThanOptimizedHuffman) {
  for (const char* file : {"jpeg/tower.jpg", "photo/evening-2560x1600-420.jpg"}) {
    SCOPED_TRACE(file);
    const bytes source = read_corpus_file(file);
    for (bool progressive : {false, true}) {
      const size_t huffman = transcode_as(source, {false, progressive, 0}).size();
      const size_t arith = transcode_as(source, {true, progressive, 0}).size();
      EXPECT_LT(static_cast<double>(arith), 0.95 * static_cast<double>(huffman))
          << arith << " bytes against " << huffman;
    }
  }
}

}  // namespace
