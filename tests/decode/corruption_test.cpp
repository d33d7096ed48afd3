// Damaged datastreams: files cut at many points and files with flipped
// bytes give either a clear fatal message (damage in the headers) or a
// complete image with warnings; wrong restart markers are recovered from.
// Run under the sanitizers, these are also memory-safety checks.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/decode_harness.h"
#include "support/encode_harness.h"
#include "support/jpeg_builder.h"

namespace {

using tessera_test::decode_memory;
using tessera_test::sequential_image;
using bytes = std::vector<uint8_t>;

// For every offset: does it lie inside entropy-coded data (after an SOS
// segment, before the next marker that is not a restart marker)?
std::vector<bool> entropy_map(const bytes& d) {
  std::vector<bool> in_data(d.size(), false);
  size_t i = 2;
  while (i + 3 < d.size()) {
    if (d[i] != 0xFF) break;
    const int code = d[i + 1];
    if (code == 0xD9) break;
    const size_t length = static_cast<size_t>(d[i + 2] << 8 | d[i + 3]);
    i += 2 + length;
    if (code != 0xDA) continue;
    while (i + 1 < d.size() &&
           !(d[i] == 0xFF && d[i + 1] != 0 && (d[i + 1] < 0xD0 || d[i + 1] > 0xD7)))
      in_data[i++] = true;
  }
  return in_data;
}

struct outcome {
  bool fatal = false;
  int fatal_code = 0;
  tessera_test::decoded_image image;
};

outcome try_decode(const bytes& data) {
  outcome o;
  try {
    o.image = decode_memory(data);
  } catch (const tessera_test::jpeg_error& e) {
    o.fatal = true;
    o.fatal_code = e.code;
  }
  return o;
}

// Arithmetic-coded files from our encoder: sequential with restarts, and
// progressive (every scan kind, refinements included).
std::vector<bytes> damaged_arithmetic_sources() {
  tessera_test::encode_options o;
  o.arithmetic = true;
  o.restart_interval = 2;
  const tessera_test::pixel_image img = tessera_test::synthetic_bgrx(53, 37, 3);
  bytes sequential = tessera_test::compress_image(img, o);
  o.restart_interval = 0;
  o.progressive = true;
  return {sequential, tessera_test::compress_image(img, o)};
}

std::vector<sequential_image> damaged_sources() {
  sequential_image restarts;
  restarts.width = 53;
  restarts.height = 37;
  restarts.components = {{1, 2, 2}, {2, 1, 1, 1}, {3, 1, 1, 1}};
  restarts.restart_interval = 2;
  sequential_image scans = restarts;
  scans.restart_interval = 0;
  scans.scans = {{0}, {1, 2}};
  return {restarts, scans};
}

std::vector<bytes> damaged_files() {
  std::vector<bytes> files;
  for (const auto& img : damaged_sources())
    files.push_back(tessera_test::make_sequential_jpeg(img));
  for (const auto& file : damaged_arithmetic_sources()) files.push_back(file);
  return files;
}

TEST(Corruption, TruncatedAnywhere) {
  for (const bytes& full : damaged_files()) {
    const auto header = decode_memory(full);
    const std::vector<bool> in_data = entropy_map(full);
    for (size_t cut = 0; cut < full.size() - 2; cut += 1 + cut / 40) {
      SCOPED_TRACE(cut);
      const outcome o = try_decode(bytes(full.begin(), full.begin() + static_cast<long>(cut)));
      if (in_data[cut]) {
        ASSERT_FALSE(o.fatal) << "fatal " << o.fatal_code;
        EXPECT_EQ(o.image.height, header.height);
        EXPECT_EQ(o.image.pixels.size(), header.pixels.size());
        EXPECT_NE(std::find(o.image.warning_codes.begin(), o.image.warning_codes.end(), 120),
                  o.image.warning_codes.end());
      } else if (o.fatal) {
        // Cut inside a marker segment: the segment is read on into the
        // synthetic EOI, which the header checks refuse.
        EXPECT_NE(o.fatal_code, 0);
      }
    }
  }
}

TEST(Corruption, FlippedBytes) {
  for (const bytes& full : damaged_files()) {
    const std::vector<bool> in_data = entropy_map(full);
    int images = 0, with_warnings = 0;
    for (size_t pos = 2; pos < full.size() - 2; pos += 3) {
      for (int mask : {0x01, 0x80, 0xFF}) {
        bytes damaged = full;
        damaged[pos] = static_cast<uint8_t>(damaged[pos] ^ mask);
        const outcome o = try_decode(damaged);
        // Damage inside entropy-coded data never stops decoding, unless the
        // flip forged a marker (an 0xFF, or a code after an 0xFF).
        const bool forged = damaged[pos] == 0xFF || damaged[pos - 1] == 0xFF;
        if (in_data[pos] && !forged) {
          ASSERT_FALSE(o.fatal) << "fatal " << o.fatal_code << " at " << pos;
        }
        if (o.fatal) continue;
        images++;
        with_warnings += !o.image.warning_codes.empty();
        ASSERT_EQ(o.image.pixels.size(), static_cast<size_t>(o.image.width) * o.image.height *
                                             static_cast<size_t>(o.image.channels));
      }
    }
    EXPECT_GT(images, 0);
    EXPECT_GT(with_warnings, 0);
  }
}

// A 64x32 image with a restart marker every `interval` MCUs.
bytes with_restarts(int interval) {
  sequential_image img;
  img.width = 64;
  img.height = 32;
  img.restart_interval = interval;
  return tessera_test::make_sequential_jpeg(img);
}

TEST(Corruption, WrongRestartMarkersAreRecovered) {
  const bytes good = with_restarts(1);
  const auto reference = decode_memory(good);
  // Find the restart markers and damage the third one in several ways.
  std::vector<size_t> rst;
  for (size_t i = 0; i + 1 < good.size(); i++)
    if (good[i] == 0xFF && good[i + 1] >= 0xD0 && good[i + 1] <= 0xD7) rst.push_back(i + 1);
  ASSERT_GT(rst.size(), 8u);
  struct {
    const char* name;
    uint8_t replacement;
  } cases[] = {
      {"ahead by 2", 0xD4}, {"far off", 0xD6}, {"behind by 1", 0xD1}, {"not a marker", 0x55}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bytes damaged = good;
    damaged[rst[2]] = c.replacement;  // this one should be RST2
    const auto out = decode_memory(damaged);
    EXPECT_EQ(out.pixels.size(), reference.pixels.size());
    EXPECT_NE(out.warning_codes.size(), 0u);
    if (c.replacement == 0xD6) {
      // Taken as RST2: nothing is lost.
      EXPECT_EQ(out.pixels, reference.pixels);
      EXPECT_EQ(out.warning_codes, std::vector<int32_t>{121});
    }
  }
}

// What an encoder leaves between a segment's last code and its marker: a
// whole byte of 1 bits (stuffed as FF 00), as motion-JPEG cameras write
// before every restart marker and EOI, is padding and no damage; any other
// byte is counted as extraneous, also where padding comes with it. Whether
// the bytes were already in the bit buffer or are still in the source
// (a source that hands out one byte at a time), the count is the same.
TEST(Corruption, PaddingBeforeMarkersIsNotCountedOtherBytesAre) {
  const bytes good = with_restarts(2);
  const auto reference = decode_memory(good);
  ASSERT_TRUE(reference.warning_codes.empty());
  bytes twelve_padding;
  for (int i = 0; i < 12; i++) twelve_padding.insert(twelve_padding.end(), {0xFF, 0x00});
  bytes with_garbage_first = {0x12};
  with_garbage_first.insert(with_garbage_first.end(), twelve_padding.begin(), twelve_padding.end());
  const struct {
    const char* name;
    bytes inserted;
    const char* warning;  // nullptr: none at all
  } cases[] = {
      {"one padding byte", {0xFF, 0x00}, nullptr},
      {"two padding bytes", {0xFF, 0x00, 0xFF, 0x00}, nullptr},
      {"another byte", {0x12}, "Corrupt JPEG data: 1 extraneous bytes before marker 0xd0"},
      // (A buffered stuffed byte counts as the one data byte it is.)
      {"padding, then another byte",
       {0xFF, 0x00, 0x12},
       "Corrupt JPEG data: 2 extraneous bytes before marker 0xd0"},
      {"another byte, then padding",
       {0x12, 0xFF, 0x00},
       "Corrupt JPEG data: 1 extraneous bytes before marker 0xd0"},
      // More than the bit buffer reads ahead: the marker reader meets the rest.
      {"twelve padding bytes", twelve_padding, nullptr},
      {"another byte, then twelve padding bytes", with_garbage_first,
       "Corrupt JPEG data: 1 extraneous bytes before marker 0xd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bytes go before every restart marker and before EOI.
    bytes padded;
    for (size_t i = 0; i < good.size(); i++) {
      const bool marker = i + 1 < good.size() && good[i] == 0xFF &&
                          ((good[i + 1] >= 0xD0 && good[i + 1] <= 0xD7) || good[i + 1] == 0xD9);
      if (marker) padded.insert(padded.end(), c.inserted.begin(), c.inserted.end());
      padded.push_back(good[i]);
    }
    for (const auto& out : {decode_memory(padded), tessera_test::decode_suspending(padded)}) {
      EXPECT_EQ(out.pixels, reference.pixels);
      if (c.warning == nullptr) {
        EXPECT_TRUE(out.warning_codes.empty()) << out.warning_texts.front();
      } else {
        ASSERT_FALSE(out.warning_texts.empty());
        EXPECT_EQ(out.warning_texts.front(), c.warning);
        for (int32_t code : out.warning_codes) EXPECT_EQ(code, 116);
      }
    }
  }
}

// Every crasher the fuzzer ever found stays decodable without a crash.
TEST(Corruption, FuzzerRegressions) {
  const std::string dir = std::string(TESSERA_TEST_DATA_DIR) + "/crashers";
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << "no crashers at " << dir;
  int files = 0;
  while (dirent* entry = readdir(d)) {
    std::string name = entry->d_name;
    if (name.size() < 5 || name.substr(name.size() - 4) != ".jpg") continue;
    SCOPED_TRACE(name);
    const bytes data = tessera_test::read_file((dir + "/" + name).c_str());
    for (uint32_t den : {1u, 4u}) {
      tessera_test::decode_options o;
      o.scale_denominator = den;
      // Hostile headers declare images of gigabytes: the limits a careful
      // caller sets refuse them (by the memory limit, for a progressive
      // frame whose buffers are refused before they are obtained).
      o.memory_limit = 64 * 1000 * 1000;
      o.max_pixels = 64 * 1000 * 1000;
      try {
        decode_memory(data, o);
      } catch (const tessera_test::jpeg_error& e) {
        EXPECT_NE(e.code, 0);
      }
    }
    files++;
  }
  closedir(d);
  EXPECT_GT(files, 0);
}

}  // namespace
