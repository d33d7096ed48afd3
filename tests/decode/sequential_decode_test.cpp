// End-to-end sequential decoding of datastreams made by this library's
// encoder with features the corpus lacks: restart intervals, several
// sequential scans (whole-image buffering), and sources that suspend.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/encode_harness.h"
#include "support/image_oracle.h"
#include "support/jpeg_builder.h"
#include "support/memory_sink.h"
#include "support/memory_source.h"
#include "support/test_errors.h"
#include "support/transcode_harness.h"

namespace {

using tessera_test::decode_with_tessera;
using tessera_test::oracle_decode_options;
using tessera_test::plain_image;

plain_image stb_rgb(const std::vector<uint8_t>& jpeg, int channels) {
  return tessera_test::stb_decode_jpeg(jpeg, channels);
}

// Sequential file with one scan per component (Y, then Cb, then Cr), so the
// decoder must buffer the whole image before any output.
std::vector<uint8_t> three_scan_file(const tessera_test::pixel_image& img, int h0, int v0) {
  tessera_test::test_error_handler errors;
  jpeg_compressor c{};
  c.error_handler = errors.get();
  jpeg_create_compress(&c);
  tessera_test::memory_sink sink;
  sink.attach(&c);
  c.image_width = img.width;
  c.image_height = img.height;
  c.input_channels = 4;
  c.input_color_space = CS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 85, 1);
  c.components[0].h_factor = h0;
  c.components[0].v_factor = v0;
  jpeg_scan_entry scans[3] = {};
  for (int i = 0; i < 3; ++i) {
    scans[i].component_count = 1;
    scans[i].component_indices[0] = i;
    scans[i].Se = 63;
  }
  c.scan_script = scans;
  c.scan_count = 3;
  jpeg_start_compress(&c, 1);
  std::vector<sample_row> rows;
  for (uint32_t y = 0; y < img.height; ++y) rows.push_back(const_cast<sample_row>(img.row(y)));
  while (c.next_row < img.height)
    jpeg_write_scanlines(&c, rows.data() + c.next_row, img.height - c.next_row);
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return sink.data;
}

TEST(SequentialDecode, RestartIntervalsDecodeLikeStb) {
  auto img = tessera_test::synthetic_bgrx(61, 47, 3);
  for (uint32_t interval : {1u, 3u, 7u}) {
    tessera_test::encode_options o;
    o.restart_interval = interval;
    auto jpeg = tessera_test::compress_image(img, o);
    auto r = decode_with_tessera(jpeg);
    ASSERT_TRUE(r.ok) << r.error_text;
    EXPECT_TRUE(r.warnings.empty());
    EXPECT_GE(tessera_test::psnr(r.image, stb_rgb(jpeg, 3)), 40.0) << interval;
  }
}

TEST(SequentialDecode, SeveralScansAreBufferedAndMatchStb) {
  auto img = tessera_test::synthetic_bgrx(45, 37, 5);
  for (auto [h0, v0] : {std::pair{1, 1}, std::pair{2, 2}, std::pair{2, 1}}) {
    auto jpeg = three_scan_file(img, h0, v0);
    plain_image ref = stb_rgb(jpeg, 3);
    ASSERT_FALSE(ref.empty());
    for (dct_method m : {DCT_ACCURATE_INT, DCT_FLOAT}) {
      oracle_decode_options o;
      o.method = m;
      auto r = decode_with_tessera(jpeg, o);
      ASSERT_TRUE(r.ok) << r.error_text;
      EXPECT_TRUE(r.warnings.empty());
      EXPECT_GE(tessera_test::psnr(r.image, ref), 40.0) << h0 << "x" << v0;
    }
  }
}

// Decodes through a source that suspends before every byte, retrying each
// call until it makes progress.
plain_image decode_suspending(const std::vector<uint8_t>& jpeg, long* suspensions) {
  tessera_test::test_error_handler errors;
  jpeg_decompressor d{};
  d.error_handler = errors.get();
  jpeg_create_decompress(&d);
  tessera_test::suspending_source src(jpeg);
  src.attach(&d);
  while (jpeg_read_header(&d, 1) == HEADER_SUSPENDED) {
  }
  d.output_color_space = CS_RGB;
  while (!jpeg_start_decompress(&d)) {
  }
  plain_image out;
  out.width = d.output_width;
  out.height = d.output_height;
  out.channels = 3;
  std::vector<uint8_t> row(d.output_width * 4);
  sample_row ptr = row.data();
  while (d.output_row < d.output_height) {
    if (jpeg_read_scanlines(&d, &ptr, 1) == 0) continue;
    for (uint32_t x = 0; x < d.output_width; ++x) {
      out.pixels.push_back(row[x * 4 + 2]);
      out.pixels.push_back(row[x * 4 + 1]);
      out.pixels.push_back(row[x * 4 + 0]);
    }
  }
  while (!jpeg_finish_decompress(&d)) {
  }
  *suspensions = src.suspensions;
  jpeg_destroy_decompress(&d);
  return out;
}

TEST(SequentialDecode, SuspendingSourceGivesTheSameImage) {
  auto img = tessera_test::synthetic_bgrx(40, 24, 9);
  tessera_test::encode_options o;
  o.restart_interval = 2;
  std::vector<std::vector<uint8_t>> files = {tessera_test::compress_image(img, o),
                                             three_scan_file(img, 2, 2)};
  for (const auto& jpeg : files) {
    auto whole = decode_with_tessera(jpeg);
    ASSERT_TRUE(whole.ok) << whole.error_text;
    long suspensions = 0;
    plain_image trickled = decode_suspending(jpeg, &suspensions);
    EXPECT_EQ(trickled.pixels, whole.image.pixels);
    EXPECT_GE(suspensions, static_cast<long>(jpeg.size()) - 2);
  }
}

TEST(SequentialDecode, TruncatedScanWarnsOnceAndStillDeliversEveryRow) {
  auto img = tessera_test::synthetic_bgrx(64, 64, 4);
  auto jpeg = tessera_test::compress_image(img, {});
  jpeg.resize(jpeg.size() * 2 / 3);
  auto r = decode_with_tessera(jpeg);
  ASSERT_TRUE(r.ok) << r.error_text;
  EXPECT_EQ(r.image.height, 64u);
  // The source reports the missing end of file, the decoder the end of the
  // segment; nothing else.
  int premature_segment = 0;
  for (int32_t w : r.warnings) premature_segment += w == 117;
  EXPECT_EQ(premature_segment, 1);
  // The bottom rows decode as flat gray-ish blocks: compare only the top.
  plain_image ref = stb_rgb(jpeg, 3);
  if (!ref.empty()) {
    ref.height = r.image.height = 16;
    ref.pixels.resize(64 * 16 * 3);
    r.image.pixels.resize(64 * 16 * 3);
    EXPECT_GE(tessera_test::psnr(r.image, ref), 40.0);
  }
}

}  // namespace

namespace {

TEST(SequentialDecode, CorruptedDataNeverCrashes) {
  // Random byte damage in the entropy-coded data and the headers: each decode
  // either completes (with warnings) or stops with a message; under the
  // sanitizers it must never read or write out of bounds.
  std::mt19937 rng(77);
  for (const char* rel : {"jpeg/video-001.q50.420.jpeg", "jpeg/video-001.q50.411.jpeg",
                          "jpeg/video-005.gray.q50.jpeg", "jpeg/video-001.cmyk.jpeg"}) {
    const auto original = tessera_test::read_corpus_file(rel);
    ASSERT_FALSE(original.empty()) << rel;
    int completed = 0;
    for (int trial = 0; trial < 40; ++trial) {
      auto data = original;
      std::uniform_int_distribution<size_t> where(trial < 8 ? 2 : original.size() / 3,
                                                  original.size() - 1);
      std::uniform_int_distribution<int> byte(0, 255);
      for (int i = 0; i < 1 + trial % 6; ++i) data[where(rng)] = static_cast<uint8_t>(byte(rng));
      for (dct_method m : {DCT_ACCURATE_INT, DCT_FAST_INT, DCT_FLOAT}) {
        oracle_decode_options o;
        o.method = m;
        const std::string name = rel;
        o.out_space = name.find("gray") != std::string::npos   ? CS_GRAY
                      : name.find("cmyk") != std::string::npos ? CS_CMYK
                                                               : CS_RGB;
        o.scale_denom = 1u << (trial % 4);
        auto r = decode_with_tessera(data, o);
        if (r.ok) {
          ++completed;
          EXPECT_EQ(r.image.pixels.size(),
                    static_cast<size_t>(r.image.width) * r.image.height * r.image.channels);
        } else {
          EXPECT_GT(r.error_code, 0) << rel << " trial " << trial;
        }
      }
    }
    // Damage in the entropy-coded data is recovered from, not fatal.
    EXPECT_GT(completed, 60) << rel;
  }
}

}  // namespace

namespace {

// Buffered-image output of a three-scan sequential file: a pass that shows
// scan 1 has the luma only (chroma still zero, so neutral), and the pass that
// shows the last scan equals the ordinary decode.
TEST(SequentialDecode, BufferedPassesShowTheImageAsOfEachScan) {
  auto img = tessera_test::synthetic_bgrx(33, 21, 6);
  auto jpeg = three_scan_file(img, 2, 2);
  auto reference = decode_with_tessera(jpeg);
  ASSERT_TRUE(reference.ok) << reference.error_text;

  tessera_test::test_error_handler errors;
  jpeg_decompressor d{};
  d.error_handler = errors.get();
  jpeg_create_decompress(&d);
  tessera_test::memory_source src(jpeg);
  src.attach(&d);
  jpeg_read_header(&d, 1);
  EXPECT_TRUE(jpeg_has_multiple_scans(&d));
  d.buffered_mode = 1;
  d.output_color_space = CS_RGB;
  ASSERT_TRUE(jpeg_start_decompress(&d));
  std::vector<uint8_t> row(d.output_width * 4);
  sample_row ptr = row.data();
  for (int scan : {1, 3}) {
    // A component's dequantization table is known from its first scan's
    // header on, so a pass is started once that header has been read.
    while (d.input_scan < scan && !jpeg_input_complete(&d)) jpeg_consume_input(&d);
    ASSERT_TRUE(jpeg_start_output(&d, scan));
    plain_image shown;
    shown.width = d.output_width;
    shown.height = d.output_height;
    shown.channels = 3;
    bool neutral = true;
    while (d.output_row < d.output_height) {
      ASSERT_EQ(jpeg_read_scanlines(&d, &ptr, 1), 1u);
      for (uint32_t x = 0; x < d.output_width; ++x) {
        neutral = neutral && row[x * 4] == row[x * 4 + 1] && row[x * 4 + 1] == row[x * 4 + 2];
        for (int c : {2, 1, 0}) shown.pixels.push_back(row[x * 4 + c]);
      }
    }
    ASSERT_TRUE(jpeg_finish_output(&d));
    if (scan == 1) {
      EXPECT_TRUE(neutral) << "only luma known after the first scan";
    } else {
      EXPECT_EQ(shown.pixels, reference.image.pixels);
    }
  }
  EXPECT_TRUE(jpeg_finish_decompress(&d));
  jpeg_destroy_decompress(&d);
}

}  // namespace

namespace {

TEST(SequentialDecode, OverfullHuffmanTableFailsAtTheFirstScanThatUsesIt) {
  // The first DHT (DC table 0) holds lengths 0 1 5 1 ...; moving codes to
  // length 1 keeps the segment's size but gives three 1-bit codes, which no
  // prefix code can have.
  auto data = tessera_test::read_corpus_file("jpeg/video-001.q50.420.jpeg");
  size_t dht = 0;
  for (size_t i = 2; i + 1 < data.size(); ++i)
    if (data[i] == 0xFF && data[i + 1] == 0xC4) {
      dht = i;
      break;
    }
  ASSERT_GT(dht, 0u);
  ASSERT_EQ(data[dht + 4], 0x00);  // class DC, slot 0
  ASSERT_EQ(data[dht + 6], 1);
  ASSERT_EQ(data[dht + 7], 5);
  data[dht + 5] = 3;  // three codes of length 1
  data[dht + 6] = 0;
  data[dht + 7] = 3;
  auto r = decode_with_tessera(data);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error_code, 8) << r.error_text;
}

}  // namespace

namespace {

// A frame whose scans never code one of its components (legal in a
// multi-scan datastream): that component's coefficients read as zeros,
// never as whatever memory held, and the other two keep what was coded.
TEST(SequentialDecode, ComponentNoScanCodesReadsAsZeros) {
  tessera_test::sequential_image img;
  img.width = 40;
  img.height = 24;
  img.components = {{1}, {2}, {3}};
  img.scans = {{0}, {1}};
  const tessera_test::coef_image coefs =
      tessera_test::read_coefficient_image(tessera_test::make_sequential_jpeg(img));
  ASSERT_EQ(coefs.components.size(), 3u);
  for (size_t c = 0; c < 3; c++) {
    bool any = false;
    for (int16_t v : coefs.components[c].coefs) any |= v != 0;
    EXPECT_EQ(any, c != 2) << "component " << c;
  }
}

}  // namespace
