// Merged upsampling against the general path (replicating upsampler followed by
// the color decoder) on 4:2:2 and 4:2:0 images of odd width and height, fed the
// same decoded planes, and end to end through jpeg_read_scanlines.
#include "decode/merged_upsampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "decode/color_decoder.h"
#include "decode/upsampler.h"
#include "frame/utils.h"
#include "support/decode_harness.h"
#include "support/decode_runner.h"
#include "support/encode_harness.h"
#include "support/image_oracle.h"
#include "support/memory_source.h"
#include "support/test_errors.h"

namespace {

using tessera_test::decode_jpeg;
using tessera_test::decode_request;

std::vector<uint8_t> corpus_file(const std::string& name) {
  std::vector<uint8_t> bytes = tessera_test::read_corpus_file(name);
  EXPECT_FALSE(bytes.empty()) << name;
  return bytes;
}

// The corpus images are 150 x 103. Declaring a slightly smaller size in the
// frame header keeps the same MCU grid (so the coded data stay valid) and
// gives the odd widths and heights the edge cases need.
std::vector<uint8_t> with_size(std::vector<uint8_t> file, uint16_t width, uint16_t height) {
  for (size_t i = 2; i + 9 < file.size();) {
    EXPECT_EQ(file[i], 0xFF);
    const uint8_t marker = file[i + 1];
    const size_t length = static_cast<size_t>(file[i + 2]) << 8 | file[i + 3];
    if (marker >= 0xC0 && marker <= 0xC2) {
      file[i + 5] = static_cast<uint8_t>(height >> 8);
      file[i + 6] = static_cast<uint8_t>(height);
      file[i + 7] = static_cast<uint8_t>(width >> 8);
      file[i + 8] = static_cast<uint8_t>(width);
      return file;
    }
    i += 2 + length;
  }
  ADD_FAILURE() << "no frame header";
  return file;
}

void no_fancy_rgb(jpeg_decompressor* obj) {
  obj->fancy_upsampling = 0;
  obj->output_color_space = CS_RGB;
}

struct fixture_case {
  std::string name;
  std::vector<uint8_t> file;
  int v_factor;
  uint32_t scale_denominator = 1;
};

// Corpus files with a smaller declared size, and files of our own encoder.
std::vector<fixture_case> fixture_cases() {
  std::vector<fixture_case> cases;
  struct patched {
    const char* file;
    uint16_t width, height;
    int v_factor;
  };
  for (const patched& p : {patched{"jpeg/video-001.q50.422.jpeg", 149, 103, 1},
                           patched{"jpeg/video-001.q50.422.progressive.jpeg", 145, 97, 1},
                           patched{"jpeg/video-001.q50.420.jpeg", 149, 103, 2},
                           patched{"jpeg/video-001.q50.420.jpeg", 145, 97, 2},
                           patched{"jpeg/video-001.q50.420.progressive.jpeg", 147, 99, 2}})
    cases.push_back(
        {std::string(p.file) + " as " + std::to_string(p.width) + "x" + std::to_string(p.height),
         with_size(corpus_file(p.file), p.width, p.height), p.v_factor});
  struct encoded {
    uint32_t width, height;
    int v_factor;
  };
  for (const encoded& e : {encoded{37, 23, 1}, encoded{39, 21, 2}, encoded{3, 5, 2}}) {
    tessera_test::encode_options options;
    options.h0 = 2;
    options.v0 = e.v_factor;
    cases.push_back(
        {"encoded " + std::to_string(e.width) + "x" + std::to_string(e.height) + " 2x" +
             std::to_string(e.v_factor),
         tessera_test::compress_image(tessera_test::synthetic_bgrx(e.width, e.height), options),
         e.v_factor});
  }
  // Scaled 4:2:2 output keeps chroma at the luma's block size, so merged
  // upsampling still applies.
  for (uint32_t denominator : {2u, 4u, 8u})
    cases.push_back({"4:2:2 at 1/" + std::to_string(denominator),
                     with_size(corpus_file("jpeg/video-001.q50.422.progressive.jpeg"), 149, 101), 1,
                     denominator});
  return cases;
}

void configure_case(jpeg_decompressor* obj, const fixture_case& c) {
  no_fancy_rgb(obj);
  obj->scale_denominator = c.scale_denominator;
}

// Drives an upsampler over whole-image planes the way the post-processor
// does, asking for at most `chunk` rows per call.
std::vector<uint8_t> run_upsampler(jpeg_decompressor* obj, upsampler* up, sample_planes planes,
                                   uint32_t chunk) {
  const size_t row_bytes = static_cast<size_t>(obj->output_width) * 4;
  std::vector<uint8_t> image(row_bytes * obj->output_height, 0xAB);
  std::vector<sample_row> rows(obj->output_height);
  for (uint32_t r = 0; r < obj->output_height; r++) rows[r] = image.data() + r * row_bytes;
  obj->upsampler = up;
  up->setup_pass(obj);
  uint32_t group = 0, out_row = 0;
  const uint32_t groups =
      tessera::div_round_up(static_cast<int32_t>(obj->output_height), obj->max_v_factor);
  int calls = 0;
  while (out_row < obj->output_height && calls++ < 10000) {
    const uint32_t available = std::min(out_row + chunk, obj->output_height);
    up->upsample_rows(obj, planes, &group, groups, rows.data(), &out_row, available);
  }
  EXPECT_EQ(out_row, obj->output_height);
  return image;
}

TEST(MergedUpsampler, MatchesReplicatingUpsamplerAndColorDecoder) {
  for (const fixture_case& c : fixture_cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t>& file = c.file;

    // Decode to raw planes once, keeping the whole image.
    tessera_test::test_decoder decoder;  // destroyed however the test leaves it
    jpeg_decompressor& obj = decoder.d;
    tessera_test::memory_source src(file);
    src.attach(&obj);
    ASSERT_EQ(jpeg_read_header(&obj, 1), HEADER_IMAGE_FOUND);
    configure_case(&obj, c);
    obj.raw_output = 1;
    ASSERT_TRUE(jpeg_start_decompress(&obj));
    ASSERT_EQ(obj.max_v_factor, c.v_factor);
    std::vector<std::vector<uint8_t>> storage[3];
    std::vector<sample_row> plane_rows[3];
    sample_rows planes[3];
    for (int ci = 0; ci < 3; ci++) {
      const jpeg_component& comp = obj.components[ci];
      const uint32_t size = static_cast<uint32_t>(comp.scaled_block);
      ASSERT_EQ(comp.scaled_block, obj.min_scaled_block);
      const uint32_t rows = obj.imcu_rows * static_cast<uint32_t>(comp.v_factor) * size;
      storage[ci].assign(rows, std::vector<uint8_t>((comp.width_blocks + 1) * size, 0));
      for (auto& row : storage[ci]) plane_rows[ci].push_back(row.data());
      planes[ci] = plane_rows[ci].data();
    }
    const uint32_t imcu_height = static_cast<uint32_t>(obj.max_v_factor * obj.min_scaled_block);
    for (uint32_t imcu = 0; imcu < obj.imcu_rows; imcu++) {
      sample_rows call_planes[3];
      for (int ci = 0; ci < 3; ci++)
        call_planes[ci] =
            planes[ci] + imcu * static_cast<uint32_t>(obj.components[ci].v_factor *
                                                      obj.components[ci].scaled_block);
      ASSERT_EQ(jpeg_read_raw_data(&obj, call_planes, imcu_height), imcu_height);
    }

    // The general path with replication, then the merged upsampler.
    tessera::create_color_decoder(&obj);
    tessera::create_upsampler(&obj);
    upsampler* general = obj.upsampler;
    obj.color_decoder->setup_pass(&obj);
    const std::vector<uint8_t> expected = run_upsampler(&obj, general, planes, 16);
    tessera::create_merged_upsampler(&obj);
    upsampler* merged = obj.upsampler;
    EXPECT_FALSE(merged->needs_context_rows);
    for (uint32_t chunk : {1u, 2u, 5u, 16u}) {
      const std::vector<uint8_t> got = run_upsampler(&obj, merged, planes, chunk);
      ASSERT_EQ(got.size(), expected.size());
      const auto diff = std::mismatch(got.begin(), got.end(), expected.begin());
      EXPECT_TRUE(diff.first == got.end())
          << chunk << " rows per call: first difference at row "
          << (diff.first - got.begin()) / (obj.output_width * 4) << " column "
          << (diff.first - got.begin()) % (obj.output_width * 4) / 4;
    }

    // End to end the master picks the merged upsampler (no color decoder) and
    // delivers the same pixels, one row or several rows per call.
    decode_request request;
    request.configure = [&c](jpeg_decompressor* o) { configure_case(o, c); };
    for (uint32_t rows : {1u, 3u, 0u}) {
      request.rows_per_call = rows;
      const tessera_test::decode_result r = decode_jpeg(file, request);
      EXPECT_EQ(r.recommended_rows, c.v_factor);
      ASSERT_EQ(r.pixels.size(), expected.size());
      // The fourth byte of each pixel is never written: compare the others.
      bool same = true;
      for (size_t i = 0; i < expected.size(); i++)
        if (i % 4 != 3 && r.pixels[i] != expected[i]) same = false;
      EXPECT_TRUE(same) << rows << " rows per call";
    }
  }
}

TEST(MergedUpsampler, LeavesFourthByteAlone) {
  const std::vector<uint8_t> file = corpus_file("jpeg/video-001.q50.420.jpeg");
  tessera_test::test_decoder decoder;  // destroyed however the test leaves it
  jpeg_decompressor& obj = decoder.d;
  tessera_test::memory_source src(file);
  src.attach(&obj);
  ASSERT_EQ(jpeg_read_header(&obj, 1), HEADER_IMAGE_FOUND);
  no_fancy_rgb(&obj);
  ASSERT_TRUE(jpeg_start_decompress(&obj));
  EXPECT_EQ(obj.color_decoder, nullptr);  // merged: no separate color conversion
  EXPECT_EQ(obj.recommended_rows, 2);
  // One row per call, so that every second row comes from the held-back row.
  const size_t row_bytes = obj.output_width * 4;
  std::vector<uint8_t> rows(row_bytes * obj.output_height, 0xAB);
  while (obj.output_row < obj.output_height) {
    sample_row ptr = rows.data() + obj.output_row * row_bytes;
    ASSERT_EQ(jpeg_read_scanlines(&obj, &ptr, 1), 1u);
  }
  for (size_t i = 3; i < rows.size(); i += 4) ASSERT_EQ(rows[i], 0xAB) << i;
}

TEST(MergedUpsampler, ChosenOnlyForReplicatedTwoByOneOrTwoByTwoChromaToRgb) {
  struct choice {
    const char* file;
    bool fancy;
    uint32_t denominator;
    color_space space;
    bool merged;
  };
  for (const choice& c : {choice{"jpeg/video-001.q50.420.jpeg", true, 1, CS_RGB, false},
                          choice{"jpeg/video-001.q50.420.jpeg", false, 1, CS_RGB, true},
                          choice{"jpeg/video-001.q50.420.jpeg", false, 2, CS_RGB, false},
                          choice{"jpeg/video-001.q50.420.jpeg", false, 1, CS_YCC, false},
                          choice{"jpeg/video-001.q50.422.jpeg", false, 8, CS_RGB, true},
                          choice{"jpeg/video-001.q50.444.jpeg", false, 1, CS_RGB, false},
                          choice{"jpeg/video-001.q50.440.jpeg", false, 1, CS_RGB, false},
                          choice{"jpeg/video-001.q50.411.jpeg", false, 1, CS_RGB, false},
                          choice{"jpeg/video-001.221212.jpeg", false, 1, CS_RGB, false}}) {
    SCOPED_TRACE(std::string(c.file) + " fancy " + std::to_string(c.fancy) + " 1/" +
                 std::to_string(c.denominator) + " space " + std::to_string(c.space));
    const std::vector<uint8_t> file = corpus_file(c.file);
    tessera_test::test_decoder decoder;  // destroyed however the test leaves it
    jpeg_decompressor& obj = decoder.d;
    tessera_test::memory_source src(file);
    src.attach(&obj);
    ASSERT_EQ(jpeg_read_header(&obj, 1), HEADER_IMAGE_FOUND);
    obj.fancy_upsampling = c.fancy;
    obj.scale_denominator = c.denominator;
    obj.output_color_space = c.space;
    ASSERT_TRUE(jpeg_start_decompress(&obj));
    EXPECT_EQ(obj.color_decoder == nullptr, c.merged);
    EXPECT_EQ(obj.recommended_rows, c.merged ? obj.max_v_factor : 1);
  }
}

}  // namespace
