// Whole-pipeline compression checked against an independent decoder
// (stb_image): a cross product of sizes, qualities, samplings and coding
// modes, plus equivalences between modes and input paths.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/encode_harness.h"
#include "support/memory_sink.h"
#include "support/memory_source.h"
#include "support/test_errors.h"

namespace {

using namespace tessera_test;

enum class mode { baseline, optimized, progressive };

encode_options options_for(const sampling& s, int quality, mode m, int restart_rows) {
  encode_options o = options_for_sampling(s);
  o.quality = quality;
  o.optimize = m == mode::optimized;
  o.progressive = m == mode::progressive;
  o.restart_rows = restart_rows;
  return o;
}

pixel_image image_for(const sampling& s, uint32_t w, uint32_t h) {
  return s.gray ? synthetic_gray(w, h, w * 31 + h) : synthetic_bgrx(w, h, w * 31 + h);
}

// Our own decoder's output in `space` (`channels` bytes per pixel); empty
// when the datastream is refused.
std::vector<uint8_t> decode_ours(const std::vector<uint8_t>& jpeg, color_space space,
                                 int channels) {
  jpeg_decompressor d{};
  test_error_handler handler;
  d.error_handler = handler.get();
  jpeg_create_decompress(&d);
  memory_source src(jpeg);
  src.attach(&d);
  std::vector<uint8_t> out;
  try {
    jpeg_read_header(&d, 1);
    d.output_color_space = space;
    jpeg_start_decompress(&d);
    if (d.output_channels == channels) {
      const size_t stride = size_t(d.output_width) * size_t(channels);
      out.resize(stride * d.output_height);
      while (d.output_row < d.output_height) {
        sample_row row = out.data() + stride * d.output_row;
        jpeg_read_scanlines(&d, &row, 1);
      }
      jpeg_finish_decompress(&d);
    }
  } catch (const jpeg_error& e) {
    ADD_FAILURE() << "our decoder: " << e.what();
    out.clear();
  }
  jpeg_destroy_decompress(&d);
  return out;
}

// Our decoder's RGB (or gray) pixels, repacked like stb's.
std::vector<uint8_t> decode_ours_like_stb(const std::vector<uint8_t>& jpeg, bool gray) {
  if (gray) return decode_ours(jpeg, CS_GRAY, 1);
  const std::vector<uint8_t> bgrx = decode_ours(jpeg, CS_RGB, 4);
  std::vector<uint8_t> rgb(bgrx.size() / 4 * 3);
  for (size_t i = 0; i < bgrx.size() / 4; i++) {
    rgb[3 * i] = bgrx[4 * i + 2];
    rgb[3 * i + 1] = bgrx[4 * i + 1];
    rgb[3 * i + 2] = bgrx[4 * i];
  }
  return rgb;
}

// PSNR of stb's decoding of `jpeg` against the source image.
double decoded_psnr(const pixel_image& img, const std::vector<uint8_t>& jpeg) {
  const bool gray = img.channels == 1;
  const plain_image d = stb_decode(jpeg, gray ? 1 : 3);
  if (d.width != img.width || d.height != img.height) return -1;
  if (gray) return psnr(img.pixels.data(), d.pixels.data(), img.pixels.size());
  const std::vector<uint8_t> rgb = bgrx_to_rgb(img);
  return psnr(rgb.data(), d.pixels.data(), rgb.size());
}

// Lowest PSNR (dB, against the source pixels) accepted per quality and
// sampling, a little under what the synthetic images reach; chroma
// subsampling of their sharp colored edges caps the subsampled rows.
struct psnr_floor {
  int quality;
  double gray, s444, s422, s420, s411, s440;
};
const psnr_floor kFloors[] = {
    {50, 31.0, 26.5, 24.5, 23.5, 22.5, 24.5},
    {75, 34.0, 30.0, 26.5, 25.5, 23.5, 27.0},
    {90, 37.0, 34.0, 28.0, 27.0, 24.5, 28.5},
    {100, 55.0, 48.0, 29.0, 28.0, 25.0, 29.5},
};

double floor_for(const psnr_floor& f, const sampling& s) {
  const std::string n = s.name;
  return n == "gray"  ? f.gray
         : n == "444" ? f.s444
         : n == "422" ? f.s422
         : n == "420" ? f.s420
         : n == "411" ? f.s411
                      : f.s440;
}

const char* mode_name(mode m) {
  return m == mode::baseline ? "baseline" : m == mode::optimized ? "optimized" : "progressive";
}

// Every size x quality x sampling x mode x restart combination decodes in
// stb_image to the right size and within the quality's PSNR floor.
TEST(CompressRoundTrip, CrossProductDecodesInStb) {
  const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1}, {17, 13}, {33, 65}, {64, 48}};
  for (const psnr_floor& f : kFloors)
    for (const sampling& s : kSamplings)
      for (auto [w, h] : sizes)
        for (mode m : {mode::baseline, mode::optimized, mode::progressive})
          for (int restart : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "q" << f.quality << " " << s.name << " " << w << "x"
                                            << h << " " << mode_name(m) << " restart " << restart);
            const pixel_image img = image_for(s, w, h);
            std::vector<uint8_t> jpeg;
            try {
              jpeg = compress_image(img, options_for(s, f.quality, m, restart));
            } catch (const jpeg_error& e) {
              ADD_FAILURE() << e.what();
              continue;
            }
            EXPECT_GE(decoded_psnr(img, jpeg), floor_for(f, s));
            // Our decoder reads the same file to nearly the same pixels. With
            // 4:4:0 the two decoders enlarge chroma differently (ours repeats
            // rows, stb interpolates them), which alone costs a few dB.
            const plain_image theirs = stb_decode(jpeg, s.gray ? 1 : 3);
            const std::vector<uint8_t> ours = decode_ours_like_stb(jpeg, s.gray);
            ASSERT_EQ(ours.size(), theirs.pixels.size());
            const double agreement = std::string(s.name) == "440" ? 32.0 : 40.0;
            EXPECT_GE(psnr(ours.data(), theirs.pixels.data(), ours.size()), agreement);
          }
}

// Four-channel files only our decoder reads back as CMYK.
TEST(CompressRoundTrip, CmykAndYcckThroughOurDecoder) {
  const pixel_image bgrx = synthetic_bgrx(41, 27, 11);
  pixel_image cmyk{41, 27, 4, bgrx.pixels};
  for (size_t i = 0; i < cmyk.pixels.size(); i += 4) cmyk.pixels[i + 3] = uint8_t(i * 7 / 4);
  struct {
    color_space file;
    int h0, v0;
    int quality;
    double floor;
  } cases[] = {
      {CS_CMYK, 1, 1, 90, 36.0},  {CS_YCCK, 1, 1, 90, 36.0},  {CS_YCCK, 2, 2, 75, 27.0},
      {CS_CMYK, 2, 1, 100, 34.0}, {CS_YCCK, 1, 1, 100, 44.0},
  };
  for (const auto& c : cases) {
    for (bool progressive : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << (c.file == CS_CMYK ? "CMYK" : "YCCK") << " " << c.h0 << "x" << c.v0 << " q"
                   << c.quality << " progressive " << progressive);
      encode_options o;
      o.input_space = CS_CMYK;
      o.file_space = c.file;
      o.h0 = c.h0;
      o.v0 = c.v0;
      o.quality = c.quality;
      o.progressive = progressive;
      const std::vector<uint8_t> jpeg = compress_image(cmyk, o);
      const std::vector<uint8_t> back = decode_ours(jpeg, CS_CMYK, 4);
      ASSERT_EQ(back.size(), cmyk.pixels.size());
      EXPECT_GE(psnr(back.data(), cmyk.pixels.data(), back.size()), c.floor);
    }
  }
}

// Entropy-coded data never holds 0xFF except as a stuffed 0xFF 0x00 or a
// restart marker; the markers count up from RST0 modulo 8.
TEST(CompressRoundTrip, RestartMarkersAndStuffingInTheStream) {
  const pixel_image img = synthetic_bgrx(160, 48, 5);
  for (mode m : {mode::baseline, mode::progressive}) {
    SCOPED_TRACE(mode_name(m));
    encode_options o = options_for(kSamplings[3], 90, m, 0);
    o.restart_interval = 3;
    const std::vector<uint8_t> jpeg = compress_image(img, o);
    EXPECT_GE(decoded_psnr(img, jpeg), 24.5);
    // 10 x 3 MCUs of 16x16 in the interleaved scans: 9 markers per scan.
    int expected_next = 0, markers = 0;
    bool in_scan = false;
    for (size_t i = 0; i + 1 < jpeg.size(); i++) {
      if (jpeg[i] != 0xFF) continue;
      const uint8_t next = jpeg[i + 1];
      if (next == 0xDA) {
        in_scan = true;
        expected_next = 0;
        i += 1 + (size_t(jpeg[i + 2]) << 8 | jpeg[i + 3]);
        continue;
      }
      if (!in_scan || next == 0x00) continue;
      if (next >= 0xD0 && next <= 0xD7) {
        EXPECT_EQ(next - 0xD0, expected_next);
        expected_next = (expected_next + 1) & 7;
        markers++;
      } else {
        in_scan = false;  // DHT, next SOS or EOI
      }
    }
    if (m == mode::baseline) {
      EXPECT_EQ(markers, 9);
    } else {
      EXPECT_GT(markers, 9);
    }
  }
}

// Same coefficients, different entropy coding: optimized tables make the
// file smaller and progressive files decode to the same pixels.
TEST(CompressRoundTrip, OptimizedAndProgressiveKeepThePixels) {
  for (const sampling& s : {kSamplings[0], kSamplings[1], kSamplings[3], kSamplings[4]})
    for (int quality : {50, 90}) {
      SCOPED_TRACE(testing::Message() << s.name << " q" << quality);
      const pixel_image img = image_for(s, 75, 53);
      const int channels = s.gray ? 1 : 3;
      const auto base = compress_image(img, options_for(s, quality, mode::baseline, 0));
      const auto opt = compress_image(img, options_for(s, quality, mode::optimized, 0));
      const auto prog = compress_image(img, options_for(s, quality, mode::progressive, 0));
      const auto prog_rst = compress_image(img, options_for(s, quality, mode::progressive, 2));
      EXPECT_LT(opt.size(), base.size());
      const plain_image b = stb_decode(base, channels);
      ASSERT_FALSE(b.pixels.empty());
      EXPECT_EQ(stb_decode(opt, channels).pixels, b.pixels);
      EXPECT_EQ(stb_decode(prog, channels).pixels, b.pixels);
      EXPECT_EQ(stb_decode(prog_rst, channels).pixels, b.pixels);
    }
}

// The DCT methods and smoothing all give sound images.
TEST(CompressRoundTrip, DctMethodsAndSmoothing) {
  const pixel_image img = synthetic_bgrx(45, 39, 9);
  struct {
    dct_method dct;
    int smoothing;
    int h0, v0;
    double floor;
  } cases[] = {
      {DCT_ACCURATE_INT, 0, 2, 2, 27.0}, {DCT_FAST_INT, 0, 2, 2, 26.5},
      {DCT_FLOAT, 0, 2, 2, 27.0},        {DCT_ACCURATE_INT, 20, 2, 2, 25.0},
      {DCT_FLOAT, 100, 1, 1, 18.0},      {DCT_FAST_INT, 50, 2, 1, 24.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "dct " << c.dct << " smoothing " << c.smoothing);
    encode_options o = options_for(kSamplings[3], 90, mode::baseline, 0);
    o.dct = c.dct;
    o.smoothing = c.smoothing;
    o.h0 = c.h0;
    o.v0 = c.v0;
    EXPECT_GE(decoded_psnr(img, compress_image(img, o)), c.floor);
    o.progressive = true;
    EXPECT_GE(decoded_psnr(img, compress_image(img, o)), c.floor);
  }
}

// ---- raw planes against scanlines -------------------------------------

struct plane {
  uint32_t width, height;
  std::vector<uint8_t> samples;
  uint8_t at(uint32_t x, uint32_t y) const { return samples[size_t(y) * width + x]; }
};

// What the preprocessing path should make of a YCbCr image: per component,
// rows widened by replicating the last column, the image extended downward
// with its last row (and upward with its first, as smoothing context), then
// reduced; without smoothing the iMCU row is completed by repeating the last
// reduced row of the image's last row group.
std::vector<plane> reference_planes(const pixel_image& img, int h0, int v0, int smoothing,
                                    std::vector<uint32_t>* widths, std::vector<uint32_t>* heights) {
  const uint32_t W = img.width, H = img.height;
  const int max_h = h0, max_v = v0;
  const uint32_t imcu_rows = (H + uint32_t(max_v) * 8 - 1) / (uint32_t(max_v) * 8);
  std::vector<plane> out;
  for (int c = 0; c < 3; c++) {
    const int h = c == 0 ? h0 : 1, v = c == 0 ? v0 : 1;
    const int he = max_h / h, ve = max_v / v;
    const uint32_t wb = (W * uint32_t(h) + uint32_t(max_h) * 8 - 1) / (uint32_t(max_h) * 8);
    const uint32_t cols = wb * 8, rows = imcu_rows * uint32_t(v) * 8;
    auto src = [&](int64_t x, int64_t y) {
      x = std::min<int64_t>(x, W - 1);
      y = std::max<int64_t>(0, std::min<int64_t>(y, H - 1));
      return int(img.pixels[(size_t(y) * W + size_t(x)) * 3 + size_t(c)]);
    };
    plane p{cols, rows, std::vector<uint8_t>(size_t(cols) * rows)};
    // Rows computed from image data (or its bottom extension) in simple
    // mode: those of the row groups the image touches.
    const uint32_t groups = (H + uint32_t(max_v) - 1) / uint32_t(max_v);
    const uint32_t computed = smoothing == 0 ? groups * uint32_t(v) : rows;
    for (uint32_t y = 0; y < rows; y++)
      for (uint32_t x = 0; x < cols; x++) {
        int value;
        if (y >= computed) {
          value = p.at(x, computed - 1);
        } else if (smoothing != 0 && he == 1 && ve == 1) {
          int neighbors = 0;
          for (int dy = -1; dy <= 1; dy++)
            for (int dx = -1; dx <= 1; dx++)
              if (dy != 0 || dx != 0)
                neighbors +=
                    src(std::clamp<int64_t>(int64_t(x) + dx, 0, cols - 1), int64_t(y) + dy);
          value = (src(x, y) * (128 - smoothing) * 512 + neighbors * 64 * smoothing + 32768) >> 16;
        } else if (smoothing != 0 && he == 2 && ve == 2) {
          const int64_t c0 = 2 * int64_t(x), r0 = 2 * int64_t(y);
          const int64_t l = x == 0 ? c0 : c0 - 1, r = x + 1 == cols ? c0 + 1 : c0 + 2;
          const int members = src(c0, r0) + src(c0 + 1, r0) + src(c0, r0 + 1) + src(c0 + 1, r0 + 1);
          const int edges = src(c0, r0 - 1) + src(c0 + 1, r0 - 1) + src(c0, r0 + 2) +
                            src(c0 + 1, r0 + 2) + src(l, r0) + src(r, r0) + src(l, r0 + 1) +
                            src(r, r0 + 1);
          const int corners = src(l, r0 - 1) + src(r, r0 - 1) + src(l, r0 + 2) + src(r, r0 + 2);
          value = (members * (16384 - 80 * smoothing) + (2 * edges + corners) * 16 * smoothing +
                   32768) >>
                  16;
        } else {
          int sum = 0;
          for (int dy = 0; dy < ve; dy++)
            for (int dx = 0; dx < he; dx++) sum += src(int64_t(x) * he + dx, int64_t(y) * ve + dy);
          const int n = he * ve;
          if (he == 2 && ve == 1)
            value = (sum + int(x % 2)) >> 1;
          else if (he == 2 && ve == 2)
            value = (sum + 1 + int(x % 2)) >> 2;
          else
            value = (sum + n / 2) / n;
        }
        p.samples[size_t(y) * cols + x] = uint8_t(value);
      }
    widths->push_back(cols);
    heights->push_back(rows);
    out.push_back(std::move(p));
  }
  return out;
}

pixel_image synthetic_ycc(uint32_t w, uint32_t h, uint32_t seed) {
  pixel_image bgrx = synthetic_bgrx(w, h, seed);
  pixel_image out{w, h, 3, std::vector<uint8_t>(size_t(w) * h * 3)};
  for (size_t i = 0; i < size_t(w) * h; i++)
    for (int c = 0; c < 3; c++) out.pixels[i * 3 + size_t(c)] = bgrx.pixels[i * 4 + size_t(c)];
  return out;
}

TEST(CompressRoundTrip, RawPlanesGiveTheSameBytesAsScanlines) {
  struct {
    uint32_t w, h;
    int h0, v0, smoothing;
  } cases[] = {
      {17, 13, 2, 2, 0}, {33, 65, 2, 1, 0},  {1, 1, 2, 2, 0},     {40, 32, 1, 1, 0},
      {23, 31, 4, 1, 0}, {17, 13, 2, 2, 10}, {30, 47, 2, 2, 100}, {29, 9, 1, 1, 35},
      {19, 40, 1, 2, 0}, {33, 32, 2, 2, 0},  {33, 31, 2, 2, 0},   {33, 33, 2, 2, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " " << c.h0 << "x" << c.v0
                                    << " smoothing " << c.smoothing);
    const pixel_image img = synthetic_ycc(c.w, c.h, c.w + c.h);
    encode_options o;
    o.input_space = CS_YCC;
    o.file_space = CS_YCC;
    o.h0 = c.h0;
    o.v0 = c.v0;
    o.smoothing = c.smoothing;
    o.quality = 95;
    std::vector<uint32_t> widths, heights;
    const std::vector<plane> planes =
        reference_planes(img, c.h0, c.v0, c.smoothing, &widths, &heights);
    std::vector<std::vector<uint8_t>> samples;
    for (const plane& p : planes) samples.push_back(p.samples);
    encode_options raw = o;
    raw.smoothing = 0;
    const auto from_raw = compress_raw_planes(c.w, c.h, samples, widths, heights, raw);
    EXPECT_EQ(compress_image(img, o), from_raw);
    o.rows_per_call = 1;  // one row at a time through the same buffers
    EXPECT_EQ(compress_image(img, o), from_raw);
    o.rows_per_call = 3;
    o.optimize = raw.optimize = true;
    EXPECT_EQ(compress_image(img, o), compress_raw_planes(c.w, c.h, samples, widths, heights, raw));
  }
}

// A sink that suspends while the first iMCU row is encoded makes the row
// call report one row fewer than it consumed; the caller presents that row
// again, and it is counted without being read a second time.
TEST(CompressRoundTrip, SuspendedImcuRowHoldsBackOneRow) {
  pixel_image img = synthetic_bgrx(24, 32, 4);
  const std::vector<uint8_t> expected = compress_image(img, encode_options{});

  jpeg_compressor obj{};
  test_error_handler handler;
  obj.error_handler = handler.get();
  jpeg_create_compress(&obj);
  suspending_sink sink;
  sink.attach(&obj);
  obj.image_width = img.width;
  obj.image_height = img.height;
  obj.input_channels = 4;
  obj.input_color_space = CS_RGB;
  jpeg_set_defaults(&obj);
  jpeg_set_quality(&obj, 75, 1);
  sink.suspend = false;  // headers cannot suspend
  jpeg_start_compress(&obj, 1);
  jpeg_write_scanlines(&obj, nullptr, 0);
  sink.suspend = true;
  std::vector<sample_row> rows(img.height);
  for (uint32_t y = 0; y < img.height; y++) rows[y] = img.row(y);
  EXPECT_EQ(jpeg_write_scanlines(&obj, rows.data(), 16), 15u);
  EXPECT_TRUE(sink.suspended);
  std::vector<uint8_t> garbage(size_t(img.width) * 4, 0x33);
  rows[15] = garbage.data();  // must not be read again
  int calls = 0;
  while (obj.next_row < img.height) {
    const uint32_t before = obj.next_row;
    const uint32_t n = jpeg_write_scanlines(&obj, rows.data() + before, img.height - before);
    if (before == 15 && n > 0) rows[15] = img.row(15);
    if (sink.suspended) sink.drain();
    ASSERT_LT(++calls, 10000);
  }
  sink.suspend = false;
  jpeg_finish_compress(&obj);
  EXPECT_EQ(sink.data, expected);
  jpeg_destroy_compress(&obj);
}

// ---- a real photo --------------------------------------------------------

pixel_image photo_crop(uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
  static const plain_image photo =
      stb_decode(read_corpus_file("photo/evening-2560x1600-420.jpg"), 3);
  pixel_image out{w, h, 4, std::vector<uint8_t>(size_t(w) * h * 4)};
  if (photo.pixels.empty()) return pixel_image{};
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < w; x++) {
      const uint8_t* s = &photo.pixels[(size_t(y0 + y) * size_t(photo.width) + x0 + x) * 3];
      uint8_t* d = out.row(y) + size_t(x) * 4;
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      d[3] = 0x5A;
    }
  return out;
}

TEST(CompressRoundTrip, PhotoAtCommonSettings) {
  const pixel_image img = photo_crop(1000, 600, 403, 301);
  ASSERT_FALSE(img.pixels.empty()) << "corpus photo missing";
  struct {
    int quality;
    int h0, v0;
    mode m;
    double floor;
  } cases[] = {
      {50, 2, 2, mode::baseline, 34.5},  {75, 2, 2, mode::baseline, 40.0},
      {75, 2, 2, mode::optimized, 40.0}, {75, 2, 2, mode::progressive, 40.0},
      {90, 2, 1, mode::optimized, 45.0}, {100, 1, 1, mode::baseline, 55.0},
  };
  size_t previous = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "q" << c.quality << " " << mode_name(c.m));
    encode_options o = options_for(kSamplings[1], c.quality, c.m, 0);
    o.h0 = c.h0;
    o.v0 = c.v0;
    const auto jpeg = compress_image(img, o);
    const double p = decoded_psnr(img, jpeg);
    EXPECT_GE(p, c.floor);
    if (c.quality == 50) previous = jpeg.size();
    if (c.quality == 75 && c.m == mode::baseline) {
      EXPECT_GT(jpeg.size(), previous);
    }
    RecordProperty(std::string("psnr_q") + std::to_string(c.quality) + mode_name(c.m),
                   std::to_string(p));
  }
}

// Beside an independent encoder using the same standard tables at the same
// quality (stb_image_write: baseline 4:2:0), ours is as good and as small.
TEST(CompressRoundTrip, PhotoMatchesAnIndependentEncoder) {
  const pixel_image img = photo_crop(200, 900, 320, 240);
  ASSERT_FALSE(img.pixels.empty()) << "corpus photo missing";
  plain_image rgb{img.width, img.height, 3, bgrx_to_rgb(img)};
  for (int quality : {50, 75, 90}) {
    SCOPED_TRACE(quality);
    const std::vector<uint8_t> theirs = stb_encode_jpeg(rgb, quality);
    const std::vector<uint8_t> ours =
        compress_image(img, options_for(kSamplings[3], quality, mode::baseline, 0));
    EXPECT_LE(double(ours.size()), 1.02 * double(theirs.size()));
    EXPECT_GE(decoded_psnr(img, ours), decoded_psnr(img, theirs) - 0.3);
  }
}

}  // namespace
