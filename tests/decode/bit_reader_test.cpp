// The wide bit reader of both Huffman decoders against the ways a source can
// hand over its bytes: whole, in chunks of any size, or one byte per refused
// fill, a datastream decodes to the same pixels with the same warnings (texts
// included), for clean files and for files damaged right where the wide
// refill has its edges (markers within the next 8 bytes, stuffed bytes,
// restart markers, data ending in the middle of a code).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support/decode_harness.h"
#include "support/encode_harness.h"
#include "support/memory_source.h"

namespace {

using tessera_test::decode_chunked;
using tessera_test::decode_memory;
using tessera_test::decode_options;
using tessera_test::decode_suspending;
using tessera_test::decoded_image;
using bytes = std::vector<uint8_t>;

bytes corpus(const char* name) {
  return tessera_test::read_file((std::string(TESSERA_CORPUS_DIR) + "/" + name).c_str());
}

// A noisy image at high quality: long codes, large values and many stuffed
// 0xFF bytes.
bytes encoded(bool progressive, uint32_t restart_interval, bool gray = false) {
  tessera_test::encode_options o;
  o.quality = 97;
  o.progressive = progressive;
  o.restart_interval = restart_interval;
  if (gray) {
    o.input_space = CS_GRAY;
    o.file_space = CS_GRAY;
    o.h0 = o.v0 = 1;
    return tessera_test::compress_image(tessera_test::synthetic_gray(64, 48, 5), o);
  }
  return tessera_test::compress_image(tessera_test::synthetic_bgrx(61, 45, 3), o);
}

// Offsets of the restart markers (0xFF 0xD0..0xD7) in a datastream.
std::vector<size_t> restart_markers(const bytes& data) {
  std::vector<size_t> found;
  for (size_t i = 0; i + 1 < data.size(); i++)
    if (data[i] == 0xFF && data[i + 1] >= 0xD0 && data[i + 1] <= 0xD7) found.push_back(i);
  return found;
}

// n bytes that are neither 0xFF nor make a marker.
bytes garbage(size_t n) {
  bytes g;
  for (size_t i = 0; i < n; i++) g.push_back(static_cast<uint8_t>((i * 37 + 11) & 0x7F));
  return g;
}

bytes inserted(bytes data, size_t at, const bytes& extra) {
  data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), extra.begin(), extra.end());
  return data;
}

void expect_same_decode(const decoded_image& want, const decoded_image& got, const char* way) {
  SCOPED_TRACE(way);
  EXPECT_EQ(want.width, got.width);
  EXPECT_EQ(want.height, got.height);
  EXPECT_TRUE(want.pixels == got.pixels) << "pixels differ";
  EXPECT_EQ(want.warning_texts, got.warning_texts);
}

// Every way of handing over the bytes gives the whole-buffer decode.
void expect_source_independent(const bytes& data, const decode_options& o = {}) {
  const decoded_image whole = decode_memory(data, o);
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{7}, size_t{8}, size_t{9}, size_t{61}}) {
    const std::string way = "chunks of " + std::to_string(chunk);
    expect_same_decode(whole, decode_chunked(data, chunk, o), way.c_str());
  }
  expect_same_decode(whole, decode_suspending(data, o), "one byte per refused fill");
}

TEST(BitReaderSources, CleanFilesDecodeAlikeFromEverySource) {
  struct {
    const char* name;
    bytes data;
  } cases[] = {
      {"corpus baseline 4:2:0", corpus("jpeg/video-001.q50.420.jpeg")},
      {"corpus progressive", corpus("jpeg/video-001.progressive.jpeg")},
      {"corpus progressive, truncated", corpus("jpeg/video-001.progressive.truncated.jpeg")},
      {"baseline, restart every MCU", encoded(false, 1)},
      {"baseline, restart every 3 MCUs", encoded(false, 3)},
      {"progressive, restart every MCU", encoded(true, 1)},
      {"progressive, restart every 5 MCUs", encoded(true, 5)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.data.empty());
    expect_source_independent(c.data);
    EXPECT_TRUE(decode_memory(c.data).warning_texts.empty() ||
                std::string(c.name).find("truncated") != std::string::npos);
  }
  // Scaled output takes the decoders' parse-only paths.
  decode_options eighth;
  eighth.scale_denominator = 8;
  expect_source_independent(encoded(false, 3), eighth);
  expect_source_independent(corpus("jpeg/video-001.q50.420.jpeg"), eighth);
}

// Bytes between a scan's last code and the next marker are reported with
// their exact number, however many the bit buffer had already taken in.
TEST(BitReaderSources, TrailingBytesAfterTheLastScanAreCountedExactly) {
  for (bool progressive : {false, true}) {
    const bytes clean = encoded(progressive, 0);
    const decoded_image want = decode_memory(clean);
    ASSERT_TRUE(want.warning_texts.empty());
    for (size_t n = 1; n <= 12; n++) {
      SCOPED_TRACE((progressive ? "progressive, " : "baseline, ") + std::to_string(n) + " bytes");
      const bytes data = inserted(clean, clean.size() - 2, garbage(n));
      const decoded_image got = decode_memory(data);
      EXPECT_TRUE(got.pixels == want.pixels);
      ASSERT_EQ(got.warning_texts.size(), 1u);
      EXPECT_EQ(got.warning_texts[0],
                "Corrupt JPEG data: " + std::to_string(n) + " extraneous bytes before marker 0xd9");
      expect_source_independent(data);
    }
  }
}

// Garbage after a restart interval's padding: one warning with the exact
// count before that restart marker, and the image decodes as if it were not
// there, whether the marker lies inside the bit buffer's reach or beyond it.
TEST(BitReaderSources, GarbageBeforeARestartMarkerIsCountedExactly) {
  for (bool progressive : {false, true}) {
    const bytes clean = encoded(progressive, 2);
    const decoded_image want = decode_memory(clean);
    const std::vector<size_t> markers = restart_markers(clean);
    ASSERT_GE(markers.size(), 3u);
    const size_t at = markers[1];
    char code[8];
    std::snprintf(code, sizeof code, "0x%02x", clean[at + 1]);
    for (size_t n = 1; n <= 12; n++) {
      SCOPED_TRACE((progressive ? "progressive, " : "baseline, ") + std::to_string(n) + " bytes");
      const bytes data = inserted(clean, at, garbage(n));
      const decoded_image got = decode_memory(data);
      EXPECT_TRUE(got.pixels == want.pixels);
      ASSERT_EQ(got.warning_texts.size(), 1u);
      EXPECT_EQ(got.warning_texts[0], "Corrupt JPEG data: " + std::to_string(n) +
                                          " extraneous bytes before marker " + code);
      expect_source_independent(data);
    }
  }
}

// A restart interval cut short: one premature-end warning, zero blocks for
// the rest of the interval, and the next interval decodes as in the clean
// file. Intervals are rows of 8x8 gray blocks, so later rows are untouched.
TEST(BitReaderSources, IntervalCutShortWarnsOnceAndTheNextIntervalRecovers) {
  const uint32_t mcus_per_row = 8;  // 64 pixels wide
  const bytes clean = encoded(false, mcus_per_row, true);
  const decoded_image want = decode_memory(clean);
  const std::vector<size_t> markers = restart_markers(clean);
  ASSERT_GE(markers.size(), 3u);
  for (size_t cut : {size_t{1}, size_t{3}, size_t{7}, size_t{8}, size_t{9}, size_t{20}}) {
    SCOPED_TRACE("cut " + std::to_string(cut));
    bytes data = clean;
    // The second interval (pixel rows 8..15) loses its last bytes.
    data.erase(data.begin() + static_cast<std::ptrdiff_t>(markers[1] - cut),
               data.begin() + static_cast<std::ptrdiff_t>(markers[1]));
    const decoded_image got = decode_memory(data);
    ASSERT_FALSE(got.warning_codes.empty());
    EXPECT_EQ(got.warning_codes[0], 117);
    EXPECT_EQ(std::count(got.warning_codes.begin(), got.warning_codes.end(), 117), 1);
    const size_t row = want.width * static_cast<size_t>(want.channels);
    ASSERT_EQ(got.pixels.size(), want.pixels.size());
    // Rows before the damage and after the next restart are the clean ones.
    EXPECT_TRUE(std::equal(want.pixels.begin(), want.pixels.begin() + 8 * row, got.pixels.begin()));
    EXPECT_TRUE(std::equal(want.pixels.begin() + 16 * row, want.pixels.end(),
                           got.pixels.begin() + 16 * row));
    expect_source_independent(data);
  }
}

// The zero bits supplied after an interval ran out are no bytes of the
// datastream: garbage before a later restart marker is counted exactly, and
// a source that hands over one byte at a time (the next marker not yet seen
// when an interval ends) reports no bytes of its own.
TEST(BitReaderSources, ZeroBitsAfterAnIntervalCutShortAreNotCountedAsExtraneous) {
  const bytes clean = encoded(false, 1, true);  // a restart after every block
  const std::vector<size_t> markers = restart_markers(clean);
  ASSERT_GE(markers.size(), 4u);
  char code[8];
  std::snprintf(code, sizeof code, "0x%02x", clean[markers[3] + 1]);
  for (size_t cut : {size_t{1}, size_t{2}, size_t{5}, size_t{8}, size_t{9}}) {
    SCOPED_TRACE("cut " + std::to_string(cut));
    // Three bytes of garbage before the fourth restart marker, and the
    // second interval loses its last bytes.
    bytes data = inserted(clean, markers[3], garbage(3));
    data.erase(data.begin() + static_cast<std::ptrdiff_t>(markers[1] - cut),
               data.begin() + static_cast<std::ptrdiff_t>(markers[1]));
    const decoded_image got = decode_memory(data);
    const std::vector<std::string> want = {
        "Corrupt JPEG data: premature end of data segment",
        std::string("Corrupt JPEG data: 3 extraneous bytes before marker ") + code};
    EXPECT_EQ(got.warning_texts, want);
    expect_source_independent(data);
  }
}

// Files that end in the middle of the entropy-coded data, at every kind of
// place (inside a code, right after a 0xFF, a few bytes before a marker):
// the same pixels and warnings from every source.
TEST(BitReaderSources, DataEndingMidCodeDecodesAlikeFromEverySource) {
  for (bool progressive : {false, true}) {
    const bytes clean = encoded(progressive, progressive ? 0 : 4);
    std::vector<size_t> ends;
    for (size_t i = clean.size() / 3; i + 2 < clean.size(); i += clean.size() / 7)
      ends.push_back(i);
    for (size_t i = clean.size() / 2; i + 1 < clean.size(); i++) {
      if (clean[i] == 0xFF) {
        ends.push_back(i + 1);  // right after a 0xFF
        break;
      }
    }
    for (size_t m : restart_markers(clean))
      for (size_t back : {size_t{1}, size_t{5}, size_t{8}}) ends.push_back(m - back);
    for (size_t end : ends) {
      SCOPED_TRACE((progressive ? "progressive, end at " : "baseline, end at ") +
                   std::to_string(end));
      const bytes data(clean.begin(), clean.begin() + static_cast<std::ptrdiff_t>(end));
      expect_source_independent(data);
      EXPECT_FALSE(decode_memory(data).warning_codes.empty());
    }
  }
}

}  // namespace
