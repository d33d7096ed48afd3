// Differential decoding: every sequential corpus file through this library
// against stb_image, per DCT method; scaled output sizes and quality against
// the box-averaged full-size decode; odd-sized fixtures made by an
// independent encoder (stb_image_write).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/image_oracle.h"

namespace {

using tessera_test::oracle_decode_options;
using tessera_test::decode_with_tessera;
using tessera_test::plain_image;
using tessera_test::psnr;

namespace fs = std::filesystem;

// The frame type from the first SOFn marker (0xC0.. 0xCF), or 0.
int frame_marker(const std::vector<uint8_t>& data) {
  size_t i = 2;
  while (i + 4 <= data.size()) {
    if (data[i] != 0xFF) return 0;
    uint8_t m = data[i + 1];
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) return m;
    i += 2 + (static_cast<size_t>(data[i + 2]) << 8 | data[i + 3]);
  }
  return 0;
}

// Number of components of the frame (byte 9 of the SOF segment).
int frame_components(const std::vector<uint8_t>& data) {
  size_t i = 2;
  while (i + 10 <= data.size()) {
    uint8_t m = data[i + 1];
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) return data[i + 9];
    i += 2 + (static_cast<size_t>(data[i + 2]) << 8 | data[i + 3]);
  }
  return 0;
}

bool has_adobe_rgb_transform(const std::string& name) {
  return name.find(".rgb.") != std::string::npos;
}

std::vector<std::string> sequential_corpus_files() {
  std::vector<std::string> out;
  for (const char* dir : {"jpeg", "photo"}) {
    fs::path base = fs::path(TESSERA_CORPUS_DIR) / dir;
    if (!fs::exists(base)) continue;
    for (const auto& entry : fs::directory_iterator(base)) {
      std::string ext = entry.path().extension().string();
      if (ext != ".jpg" && ext != ".jpeg") continue;
      std::string rel = std::string(dir) + "/" + entry.path().filename().string();
      int sof = frame_marker(tessera_test::read_corpus_file(rel));
      if (sof == 0xC0 || sof == 0xC1) out.push_back(rel);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// stb's rendering of CMYK: each of C, M, Y scaled by K (Adobe's inverted
// convention), which is what our CMYK bytes become under the same rule.
plain_image cmyk_as_stb_rgb(const plain_image& cmyk) {
  plain_image rgb;
  rgb.width = cmyk.width;
  rgb.height = cmyk.height;
  rgb.channels = 3;
  for (size_t i = 0; i < cmyk.pixels.size(); i += 4) {
    for (int c = 0; c < 3; ++c) {
      unsigned t = cmyk.pixels[i + c] * cmyk.pixels[i + 3] + 128u;
      rgb.pixels.push_back(static_cast<uint8_t>((t + (t >> 8)) >> 8));
    }
  }
  return rgb;
}

struct method_bound {
  dct_method method;
  double min_db;
  const char* name;
};
const method_bound kMethods[] = {{DCT_ACCURATE_INT, 40.0, "accurate-int"},
                                 {DCT_FLOAT, 40.0, "float"},
                                 {DCT_FAST_INT, 35.0, "fast-int"}};

TEST(CorpusDecode, EverySequentialFileMatchesStbImage) {
  std::vector<std::string> files = sequential_corpus_files();
  ASSERT_GE(files.size(), 10u) << "corpus missing at " << TESSERA_CORPUS_DIR;
  for (const std::string& rel : files) {
    SCOPED_TRACE(rel);
    std::vector<uint8_t> data = tessera_test::read_corpus_file(rel);
    const int components = frame_components(data);
    const bool big = data.size() > 200000;

    if (has_adobe_rgb_transform(rel)) {
      // Coded as RGB: it cannot be decoded to RGB pixels.
      oracle_decode_options o;
      auto r = decode_with_tessera(data, o);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error_code, 27);
      continue;
    }
    const int stb_channels = components == 1 ? 1 : 3;
    plain_image reference = tessera_test::stb_decode_jpeg(data, stb_channels);
    ASSERT_FALSE(reference.empty());

    for (const method_bound& m : kMethods) {
      // The large photo is checked with one method, to keep the suite fast.
      if (big && m.method != DCT_ACCURATE_INT) continue;
      oracle_decode_options o;
      o.method = m.method;
      o.out_space = components == 1 ? CS_GRAY : components == 4 ? CS_CMYK : CS_RGB;
      auto r = decode_with_tessera(data, o);
      ASSERT_TRUE(r.ok) << m.name << ": " << r.error_text;
      EXPECT_TRUE(r.warnings.empty()) << m.name << ": first warning " << r.warnings[0];
      plain_image ours = components == 4 ? cmyk_as_stb_rgb(r.image) : r.image;
      double db = psnr(ours, reference);
      std::printf("  %-45s %-12s %6.2f dB\n", rel.c_str(), m.name, db);
      EXPECT_GE(db, m.min_db) << m.name;
    }
  }
}

TEST(CorpusDecode, RowsAtATimeGiveTheSameImage) {
  // One row per call makes the context-row buffer and the upsampler stop and
  // resume inside every row group.
  for (const char* rel : {"jpeg/video-001.q50.420.jpeg", "jpeg/video-001.221212.jpeg",
                          "jpeg/video-001.q50.440.jpeg"}) {
    SCOPED_TRACE(rel);
    auto data = tessera_test::read_corpus_file(rel);
    oracle_decode_options bulk, single;
    bulk.rows_per_call = 16;
    single.rows_per_call = 1;
    auto a = decode_with_tessera(data, bulk), b = decode_with_tessera(data, single);
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_EQ(a.image.pixels, b.image.pixels);
  }
}

TEST(CorpusDecode, GrayOutputOfAColorFileIsItsLuminance) {
  auto data = tessera_test::read_corpus_file("jpeg/video-001.q50.420.jpeg");
  oracle_decode_options o;
  o.out_space = CS_GRAY;
  auto r = decode_with_tessera(data, o);
  ASSERT_TRUE(r.ok) << r.error_text;
  ASSERT_EQ(r.image.channels, 1);
  plain_image reference = tessera_test::stb_decode_jpeg(data, 1);
  // stb derives gray from its RGB; ours is the decoded Y plane itself.
  EXPECT_GE(psnr(r.image, reference), 38.0);
}

// ---- Scaling ----

struct scale_case {
  uint32_t num, denom;
  uint32_t factor;  // expected reduction
};
const scale_case kScales[] = {{1, 1, 1}, {3, 4, 1}, {1, 2, 2}, {3, 8, 2}, {1, 3, 2},
                              {1, 4, 4}, {1, 5, 4}, {1, 8, 8}, {1, 9, 8}, {1, 100, 8}};

TEST(CorpusDecode, ScaledOutputSizes) {
  auto data = tessera_test::read_corpus_file("jpeg/video-001.q50.420.jpeg");  // 150 x 103
  for (const scale_case& s : kScales) {
    oracle_decode_options o;
    o.scale_num = s.num;
    o.scale_denom = s.denom;
    auto r = decode_with_tessera(data, o);
    ASSERT_TRUE(r.ok) << s.num << "/" << s.denom << ": " << r.error_text;
    EXPECT_EQ(r.image.width, (150 + s.factor - 1) / s.factor) << s.num << "/" << s.denom;
    EXPECT_EQ(r.image.height, (103 + s.factor - 1) / s.factor) << s.num << "/" << s.denom;
  }
}

TEST(CorpusDecode, ScaledDecodeIsCloseToTheBoxAveragedFullDecode) {
  // A reduced inverse DCT reconstructs the block's low frequencies on the
  // coarser grid, so against box-averaging the full-size decode the residue
  // is the aliasing of the dropped high frequencies, the rounding of each
  // path, and chroma that was upsampled before averaging in one path but
  // not in the other. At 1/8 the sample is the exact block mean. On these
  // files that residue stays near 40 dB or better (lowest seen 39.9 dB, the
  // 4:2:0 file at 1/8); a broken kernel or a misplaced block drops far
  // below, so the bound sits a few dB under the lowest seen.
  struct bound {
    uint32_t factor;
    double min_db;
  } bounds[] = {{2, 36.0}, {4, 36.0}, {8, 36.0}};
  for (const char* rel : {"jpeg/video-001.q50.420.jpeg", "jpeg/video-001.jpeg",
                          "jpeg/tower_grayscale.jpg", "jpeg/video-001.q50.444.jpeg"}) {
    auto data = tessera_test::read_corpus_file(rel);
    oracle_decode_options full;
    full.out_space = frame_components(data) == 1 ? CS_GRAY : CS_RGB;
    auto big = decode_with_tessera(data, full);
    ASSERT_TRUE(big.ok) << rel;
    for (const bound& b : bounds) {
      oracle_decode_options o = full;
      o.scale_denom = b.factor;
      auto small = decode_with_tessera(data, o);
      ASSERT_TRUE(small.ok) << rel;
      double db = psnr(small.image, tessera_test::box_downscale(big.image, b.factor));
      std::printf("  %-32s 1/%u %6.2f dB\n", rel, b.factor, db);
      EXPECT_GE(db, b.min_db) << rel << " at 1/" << b.factor;
    }
  }
}

// ---- Odd sizes from an independent encoder ----

plain_image pattern(uint32_t w, uint32_t h, int channels) {
  plain_image img;
  img.width = w;
  img.height = h;
  img.channels = channels;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c)
        img.pixels.push_back(static_cast<uint8_t>(
            (x * 37 + y * 23 + static_cast<uint32_t>(c) * 80 + (x * y) % 17) % 256));
  return img;
}

TEST(CorpusDecode, OddSizedImagesFromAnIndependentEncoder) {
  struct kase {
    uint32_t w, h;
    int channels, quality;  // stb: 4:2:0 below quality 90, 4:4:4 from 90
  } cases[] = {{1, 1, 3, 90},  {1, 1, 3, 50}, {17, 17, 3, 75}, {8, 40, 3, 75}, {5, 33, 3, 60},
               {33, 5, 3, 60}, {7, 9, 1, 80}, {1, 30, 1, 95},  {200, 3, 3, 92}};
  for (const kase& k : cases) {
    SCOPED_TRACE(testing::Message() << k.w << "x" << k.h << "x" << k.channels << " q" << k.quality);
    auto jpeg = tessera_test::stb_encode_jpeg(pattern(k.w, k.h, k.channels), k.quality);
    ASSERT_FALSE(jpeg.empty());
    plain_image reference = tessera_test::stb_decode_jpeg(jpeg, k.channels);
    for (uint32_t rows : {0u, 1u}) {
      oracle_decode_options o;
      o.out_space = k.channels == 1 ? CS_GRAY : CS_RGB;
      o.rows_per_call = rows;
      auto r = decode_with_tessera(jpeg, o);
      ASSERT_TRUE(r.ok) << r.error_text;
      ASSERT_EQ(r.image.width, k.w);
      ASSERT_EQ(r.image.height, k.h);
      EXPECT_GE(psnr(r.image, reference), 40.0);
    }
  }
}

}  // namespace
