// Motion-JPEG frames: a frame without Huffman tables, or with only some of
// them, decodes exactly like the same frame with the standard tables written
// out, with one notice (not a warning: nothing is damaged); a table slot the
// standard tables do not fill stays an error.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "frame/standard_huff_tables.h"
#include "support/decode_harness.h"
#include "support/encode_harness.h"
#include "support/memory_source.h"
#include "support/segment_edit.h"
#include "support/transcode_harness.h"

namespace tessera_test {
namespace {

constexpr int32_t kStandardTables = 125;
constexpr int32_t kHuffTableUndefined = 50;

// The frame as a camera writes it: every DHT segment removed.
std::vector<uint8_t> without_tables(const std::vector<uint8_t>& jpeg) {
  split_jpeg parts = split_segments(jpeg);
  std::erase_if(parts.segments, [](const jpeg_segment& s) { return s.marker == 0xC4; });
  return join_segments(parts);
}

// The DHT segment that players insert into such frames, built from the
// standard tables: DC then AC, luminance (slot 0) then chrominance (slot 1).
jpeg_segment standard_dht() {
  jpeg_segment s{0xC4, {}};
  const struct {
    uint8_t index;
    const tessera::standard_huff_table* table;
  } tables[] = {{0x00, &tessera::std_dc_luma},
                {0x10, &tessera::std_ac_luma},
                {0x01, &tessera::std_dc_chroma},
                {0x11, &tessera::std_ac_chroma}};
  for (const auto& t : tables) {
    s.payload.push_back(t.index);
    int count = 0;
    for (int len = 1; len <= 16; len++) {
      s.payload.push_back(t.table->bits[len]);
      count += t.table->bits[len];
    }
    s.payload.insert(s.payload.end(), t.table->values, t.table->values + count);
  }
  return s;
}

std::vector<uint8_t> with_standard_dht(const std::vector<uint8_t>& frame) {
  split_jpeg parts = split_segments(frame);
  parts.segments.push_back(standard_dht());  // just before SOS
  return join_segments(parts);
}

struct frame_case {
  const char* name;
  color_space input;
  int h0, v0;
  uint32_t restart_interval;
  uint32_t width, height;
};
void PrintTo(const frame_case& c, std::ostream* os) { *os << c.name; }

const frame_case kFrames[] = {
    {"ycc_422", CS_RGB, 2, 1, 0, 320, 240},  // what cameras and AVI files use
    {"ycc_420_restarts", CS_RGB, 2, 2, 4, 97, 61},
    {"ycc_444", CS_RGB, 1, 1, 0, 40, 24},
    {"gray", CS_GRAY, 1, 1, 0, 33, 17},
};

class MotionJpeg : public ::testing::TestWithParam<frame_case> {};

TEST_P(MotionJpeg, FrameWithoutTablesDecodesLikeTheFrameWithStandardTables) {
  const frame_case c = GetParam();
  encode_options o;
  o.input_space = c.input;
  o.file_space = c.input == CS_GRAY ? CS_GRAY : CS_YCC;
  o.h0 = c.h0;
  o.v0 = c.v0;
  o.restart_interval = c.restart_interval;
  const pixel_image img =
      c.input == CS_GRAY ? synthetic_gray(c.width, c.height) : synthetic_bgrx(c.width, c.height);
  const std::vector<uint8_t> frame = without_tables(compress_image(img, o));
  for (const jpeg_segment& s : split_segments(frame).segments) ASSERT_NE(s.marker, 0xC4);

  const decoded_image bare = decode_memory(frame);
  const decoded_image filled = decode_memory(with_standard_dht(frame));
  EXPECT_EQ(bare.width, c.width);
  EXPECT_EQ(bare.pixels, filled.pixels);
  EXPECT_EQ(bare.notice_codes, std::vector<int32_t>{kStandardTables});
  EXPECT_TRUE(bare.warning_codes.empty());
  EXPECT_TRUE(filled.warning_codes.empty());
  EXPECT_TRUE(filled.notice_codes.empty());
  // Through a source that suspends at every byte, too.
  EXPECT_EQ(decode_suspending(frame).pixels, filled.pixels);
  // And at the coefficient level, as transcoding reads it.
  const coef_image a = read_coefficient_image(frame);
  const coef_image b = read_coefficient_image(with_standard_dht(frame));
  ASSERT_EQ(a.components.size(), b.components.size());
  for (size_t k = 0; k < a.components.size(); k++)
    EXPECT_EQ(a.components[k].coefs, b.components[k].coefs);
}

INSTANTIATE_TEST_SUITE_P(Frames, MotionJpeg, ::testing::ValuesIn(kFrames),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(MotionJpegFrames, NoticeTextSaysWhatHappened) {
  const std::vector<uint8_t> frame = without_tables(compress_image(synthetic_bgrx(16, 16), {}));
  test_decoder d;
  memory_source src(frame);
  src.attach(d.get());
  jpeg_read_header(d.get(), 1);
  jpeg_start_decompress(d.get());
  EXPECT_TRUE(d.errors.warnings.empty());
  ASSERT_EQ(d.errors.traces.size(), 1u);
  EXPECT_EQ(d.errors.traces[0].level, 0);
  EXPECT_EQ(d.errors.traces[0].text,
            "Motion-JPEG frame without Huffman tables: decoding with the standard tables");
  jpeg_abort_decompress(d.get());
}

TEST(MotionJpegFrames, SecondFrameOnTheSameObjectReusesTheTables) {
  const std::vector<uint8_t> a = without_tables(compress_image(synthetic_bgrx(48, 32, 1), {}));
  const std::vector<uint8_t> b = without_tables(compress_image(synthetic_bgrx(48, 32, 2), {}));
  test_decoder d;
  std::vector<std::vector<uint8_t>> out;
  for (const std::vector<uint8_t>* frame : {&a, &b}) {
    memory_source src(*frame);
    src.attach(d.get());
    jpeg_read_header(d.get(), 1);
    jpeg_start_decompress(d.get());
    std::vector<uint8_t> pixels(size_t(d->output_width) * 4 * d->output_height);
    while (d->output_row < d->output_height) {
      sample_row row = pixels.data() + size_t(d->output_row) * d->output_width * 4;
      jpeg_read_scanlines(d.get(), &row, 1);
    }
    jpeg_finish_decompress(d.get());
    out.push_back(pixels);
  }
  EXPECT_EQ(out[0], decode_memory(with_standard_dht(a)).pixels);
  EXPECT_EQ(out[1], decode_memory(with_standard_dht(b)).pixels);
}

// Encoders that write only the luminance tables (or leave out any of the
// four): each missing table is the standard one, with the same notice.
TEST(MotionJpegFrames, MissingTablesInAFrameWithTablesAreTheStandardOnes) {
  const std::vector<uint8_t> full = compress_image(synthetic_bgrx(48, 32, 4), {});
  const decoded_image reference = decode_memory(with_standard_dht(without_tables(full)));
  // Keep the DHT's tables of the given indexes (class << 4 | slot) only.
  auto keeping = [](const std::vector<uint8_t>& frame, std::vector<int> kept) {
    split_jpeg parts = split_segments(without_tables(frame));
    jpeg_segment dht = standard_dht();
    jpeg_segment out{0xC4, {}};
    for (size_t at = 0; at < dht.payload.size();) {
      int count = 0;
      for (int i = 1; i <= 16; i++) count += dht.payload[at + size_t(i)];
      const size_t end = at + 17 + size_t(count);
      if (std::find(kept.begin(), kept.end(), dht.payload[at]) != kept.end())
        out.payload.insert(out.payload.end(), dht.payload.begin() + std::ptrdiff_t(at),
                           dht.payload.begin() + std::ptrdiff_t(end));
      at = end;
    }
    parts.segments.push_back(out);
    return join_segments(parts);
  };
  for (const std::vector<int>& kept :
       {std::vector<int>{0x00, 0x10}, std::vector<int>{0x00, 0x10, 0x01}, std::vector<int>{0x11}}) {
    SCOPED_TRACE(::testing::Message() << kept.size() << " tables kept");
    const decoded_image partial = decode_memory(keeping(full, kept));
    EXPECT_EQ(partial.pixels, reference.pixels);
    EXPECT_EQ(partial.notice_codes, std::vector<int32_t>{kStandardTables});
    EXPECT_TRUE(partial.warning_codes.empty());
  }
}

TEST(MotionJpegFrames, TableSlotsBeyondTheStandardOnesStayAnError) {
  split_jpeg parts = split_segments(without_tables(compress_image(synthetic_bgrx(16, 16), {})));
  // SOS: length (2), count (1), then id and table byte per component.
  ASSERT_EQ(parts.rest[1], 0xDA);
  parts.rest[2 + 2 + 1 + 1 + 2] = 0x22;  // second component: DC 2, AC 2
  EXPECT_JPEG_ERROR(decode_memory(join_segments(parts)), kHuffTableUndefined);
}

}  // namespace
}  // namespace tessera_test
