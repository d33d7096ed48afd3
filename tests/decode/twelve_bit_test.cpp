// 12-bit DCT images: files of an independent encoder (pvrg-jpeg) decode
// within the rounding of its own decoder; our 12-bit encodes decode back
// within the rounding of the transforms at every sampling, process and
// entropy coding, and the twins that code the same coefficients (Huffman
// and arithmetic, with and without restarts, sequential and progressive)
// decode to identical samples; scaling, buffered mode, raw planes,
// coefficient transcoding, damaged data and the calls that refuse 12-bit
// images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "frame/errors.h"
#include "support/lossless_codec.h"
#include "support/memory_source.h"
#include "support/test_errors.h"

namespace {

using bytes = std::vector<uint8_t>;
using tessera::msg;
using tessera_test::make_wide_image;
using tessera_test::test_error_handler;
using tessera_test::wide_image;

// Gives the number behind a message name, the form in which the error checks and the result of
// tessera_encode are compared below.
constexpr int32_t code_of(msg m) { return static_cast<int32_t>(m); }

// A file that cannot be opened is reported as a non-fatal failure and comes back as an empty
// vector, so the caller still runs on.
bytes read_data(const std::string& name) {
  std::ifstream in(std::string(TESSERA_TEST_DATA_DIR) + "/twelve_bit/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return bytes(std::istreambuf_iterator<char>(in), {});
}

// A binary PGM with two bytes per sample.
wide_image read_pgm(const std::string& name) {
  const bytes data = read_data(name);
  // Only the first 32 bytes are parsed as text, so the file must be at least that long, and its
  // header must fit in them and hold no comment lines. maxval is read just to move past it; the
  // precision is fixed at 12 below.
  std::istringstream s(std::string(data.begin(), data.begin() + 32));
  std::string magic;
  unsigned maxval = 0;
  wide_image image;
  s >> magic >> image.width >> image.height >> maxval;
  // After the last number the stream stands on the single whitespace byte that ends a PGM header,
  // and the samples start one byte later. With the header "P5\n45 29\n4095\n" the position is 13
  // and the samples start at 14.
  size_t offset = size_t(s.tellg()) + 1;
  image.components = 1;
  image.precision = 12;
  // Samples are stored high byte first, whatever the host's order: the bytes 0F FF give 4095.
  for (size_t i = 0; i < size_t(image.width) * image.height; ++i, offset += 2)
    image.samples.push_back(uint16_t(data[offset] << 8 | data[offset + 1]));
  return image;
}

// A decompressor over a whole file in memory, with its header already read. Output settings are
// changed between construction and jpeg_start_decompress. The source is given a pointer to the
// caller's bytes, so they have to stay alive as long as the decoder. Copying is deleted because
// obj points into this object's own errors member.
struct decoder {
  test_error_handler errors;
  jpeg_decompressor obj{};
  explicit decoder(const bytes& data) {
    // The handler is in place before the create call, so an error raised during creation already
    // reaches it.
    obj.error_handler = errors.get();
    jpeg_create_decompress(&obj);
    tessera_memory_source(&obj, data.data(), data.size());
    jpeg_read_header(&obj, 1);
  }
  ~decoder() { jpeg_destroy_decompress(&obj); }
  decoder(const decoder&) = delete;
  decoder& operator=(const decoder&) = delete;
};

// A compressor writing to memory; bytes() ends the image and hands them
// over.
struct encoder {
  test_error_handler errors;
  jpeg_compressor obj{};
  uint8_t* out = nullptr;
  size_t size = 0;
  encoder() {
    obj.error_handler = errors.get();
    jpeg_create_compress(&obj);
    // The sink is given the addresses of out and size, so both members must stay where they are
    // until the image is finished. That is one more reason why the struct cannot be copied.
    tessera_memory_sink(&obj, &out, &size);
  }
  ~encoder() {
    jpeg_destroy_compress(&obj);
    tessera_free(out);
  }
  encoder(const encoder&) = delete;
  encoder& operator=(const encoder&) = delete;
  // out and size are read only after jpeg_finish_compress, when the last bytes have been written.
  // The result is a copy, so it outlives the buffer that the destructor frees. Call it once, at
  // the end of an image.
  bytes finish() {
    jpeg_finish_compress(&obj);
    return bytes(out, out + size);
  }
};

// Every row through tessera_read_scanlines16 (after jpeg_start_decompress).
wide_image read_rows(jpeg_decompressor& obj) {
  wide_image image;
  image.width = obj.output_width;
  image.height = obj.output_height;
  image.components = obj.output_channels;
  image.precision = obj.precision;
  // The full size is set up front because the row pointers below point straight into this vector,
  // which must not reallocate while they are in use.
  image.samples.resize(size_t(image.width) * image.height * size_t(image.components));
  // Each round asks for up to four rows, and fewer at the bottom: with 45 rows, after 44 have been
  // read only one pointer is filled. The position comes from output_row and not from a count kept
  // here, so a call that delivers fewer rows than asked is continued at the right place.
  while (obj.output_row < obj.output_height) {
    uint16_t* rows[4];
    uint32_t n = 0;
    for (; n < 4 && obj.output_row + n < obj.output_height; ++n)
      rows[n] = &image.samples[size_t(obj.output_row + n) * image.width * size_t(image.components)];
    if (tessera_read_scanlines16(&obj, rows, n) == 0) ADD_FAILURE() << "no rows";
  }
  return image;
}

// Tests fill this by position, so the order of the fields matters: {CS_RGB, 4} means RGB output at
// a quarter of the size, with the other fields at their defaults.
struct decode_settings {
  color_space out = CS_UNKNOWN;  // the default when unknown
  uint32_t scale = 1;
  bool fancy = true;
  int method = DCT_ACCURATE_INT;
};

// Decodes a whole file to 16-bit rows. All settings are applied after the header is read and
// before jpeg_start_decompress, which fixes the output size and the conversion. The warnings are
// counted after jpeg_finish_decompress, so those raised while reading on to the end of the image
// are included.
wide_image decode12(const bytes& data, const decode_settings& s = {}, int* warnings = nullptr) {
  decoder d(data);
  EXPECT_EQ(d.obj.precision, 12);
  if (s.out != CS_UNKNOWN) d.obj.output_color_space = s.out;
  d.obj.scale_numerator = 1;
  d.obj.scale_denominator = s.scale;
  d.obj.fancy_upsampling = s.fancy;
  d.obj.dct_method = static_cast<dct_method>(s.method);
  jpeg_start_decompress(&d.obj);
  wide_image image = read_rows(d.obj);
  jpeg_finish_decompress(&d.obj);
  if (warnings != nullptr) *warnings = int(d.errors.warnings.size());
  return image;
}

// Also filled by position: {95, 1, 2, false, true} is quality 95, luma sampling 1 x 2, sequential,
// arithmetic coding. A new field belongs at the end, or the lists in the tests change their
// meaning.
struct encode_settings {
  int quality = 95;
  int h = 1, v = 1;  // luma sampling of a color image (chroma 1 x 1)
  bool progressive = false;
  bool arithmetic = false;
  uint32_t restart = 0;
  int threads = 1;
};

// Encodes an image of one or three components to bytes. The order of the calls matters:
// jpeg_set_defaults works from the input color space and fills in the components and tables, so
// the precision, quality, sampling and scan script are set after it, and everything is set before
// jpeg_start_compress.
bytes encode12(const wide_image& image, const encode_settings& s = {}) {
  encoder e;
  jpeg_compressor& obj = e.obj;
  obj.image_width = image.width;
  obj.image_height = image.height;
  obj.input_color_space = image.components == 1 ? CS_GRAY : CS_RGB;
  obj.input_channels = image.components == 1 ? 1 : 4;
  jpeg_set_defaults(&obj);
  obj.precision = 12;
  // The last argument, 0, leaves table values above 255 as they are. The test of quality 2 below
  // depends on this to get 16-bit tables.
  jpeg_set_quality(&obj, s.quality, 0);
  if (image.components == 3) {
    obj.components[0].h_factor = s.h;
    obj.components[0].v_factor = s.v;
  }
  if (s.progressive) jpeg_simple_progression(&obj);
  obj.use_arithmetic = s.arithmetic;
  obj.restart_interval = s.restart;
  tessera_set_threads(reinterpret_cast<jpeg_object_header*>(&obj), s.threads);
  jpeg_start_compress(&obj, 1);
  // next_row is advanced by the library as rows are accepted, and it also selects the source row,
  // so the two cannot drift apart.
  while (obj.next_row < image.height) {
    const uint16_t* row =
        &image.samples[size_t(obj.next_row) * image.width * size_t(image.components)];
    EXPECT_EQ(tessera_write_scanlines16(&obj, &row, 1), 1u);
  }
  return e.finish();
}

// Largest difference of two images of the same layout.
int max_difference(const wide_image& a, const wide_image& b) {
  // These checks do not stop the function. When the sample counts differ it returns 65536, more
  // than two 16-bit samples can differ by, so a caller's limit fails too and nothing is read out
  // of bounds.
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(a.components, b.components);
  if (a.samples.size() != b.samples.size()) return 1 << 16;
  int worst = 0;
  for (size_t i = 0; i < a.samples.size(); ++i)
    worst = std::max(worst, std::abs(int(a.samples[i]) - int(b.samples[i])));
  return worst;
}

// The average absolute difference over the samples of a. Unlike max_difference it does not compare
// the layouts, so b must hold at least as many samples as a. The divisor is at least 1, which
// makes the result for an empty image 0 and not a division by zero.
double mean_difference(const wide_image& a, const wide_image& b) {
  double sum = 0;
  for (size_t i = 0; i < a.samples.size(); ++i)
    sum += std::abs(int(a.samples[i]) - int(b.samples[i]));
  return sum / double(std::max<size_t>(a.samples.size(), 1));
}

// ---- Files of an independent encoder ----

TEST(TwelveBitWorld, PvrgGrayDecodesWithinOneOfItsOwnDecoder) {
  const bytes data = read_data("pvrg-gray12-seq.jpg");
  int warnings = 0;
  const wide_image ours = decode12(data, {}, &warnings);
  // pvrg-jpeg writes Se = 0 in its sequential scans: one warning, no harm.
  EXPECT_EQ(warnings, 1);
  EXPECT_LE(max_difference(ours, read_pgm("pvrg-gray12-seq.decoded.pgm")), 1);
}

TEST(TwelveBitWorld, PvrgSubsampledPlanesDecodeWithinOneOfItsOwnDecoder) {
  const bytes data = read_data("pvrg-sub12-seq.jpg");
  decoder d(data);
  // Raw output hands over the component planes as coded, without upsampling or color conversion,
  // so the comparison sees just the entropy decoding, the dequantization and the inverse
  // transform. It has to be set before jpeg_start_decompress.
  d.obj.raw_output = 1;
  jpeg_start_decompress(&d.obj);
  // The row arithmetic below has this factor built in: 16 rows a call is one iMCU row (2 x 8), and
  // the plane rows are found by dividing by 2.
  ASSERT_EQ(d.obj.max_v_factor, 2);
  std::vector<std::vector<uint16_t>> planes(3);
  std::vector<std::vector<uint16_t*>> rows(3);
  for (int c = 0; c < 3; ++c) {
    const jpeg_component& comp = d.obj.components[c];
    // Raw rows are whole blocks wide, so the buffers use the block width and not the image width.
    // The 16 extra rows keep the row pointers valid for the last call, which covers a full iMCU
    // row even when the image ends inside it.
    const size_t w = comp.width_blocks * 8, h = comp.height_blocks * 8 + 16;
    planes[c].assign(w * h, 0);
    for (size_t r = 0; r < h; ++r) rows[c].push_back(&planes[c][r * w]);
  }
  uint32_t done = 0;
  while (d.obj.output_row < d.obj.output_height) {
    uint16_t** p[3];
    // Turns image rows into rows of this plane. After the first call done is 16, so a component
    // with v_factor 2 goes on at row 16 and one with v_factor 1 at row 8. The division is exact
    // because done grows by 16.
    for (int c = 0; c < 3; ++c) p[c] = &rows[c][done / 2 * uint32_t(d.obj.components[c].v_factor)];
    const uint32_t n = tessera_read_raw_data16(&d.obj, p, 16);
    ASSERT_EQ(n, 16u);
    done += n;
  }
  // Only the sampled size of each plane is compared. The samples beyond it, up to the block edge,
  // are padding and are not in the reference files.
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    const wide_image want = read_pgm("pvrg-sub12-seq.decoded." + std::to_string(c) + ".pgm");
    const jpeg_component& comp = d.obj.components[c];
    ASSERT_EQ(comp.sampled_width, want.width);
    ASSERT_EQ(comp.sampled_height, want.height);
    for (uint32_t y = 0; y < want.height; ++y)
      for (uint32_t x = 0; x < want.width; ++x)
        ASSERT_LE(std::abs(int(rows[c][y][x]) - int(want.at(x, y, 0))), 1) << x << "," << y;
  }
  jpeg_finish_decompress(&d.obj);
}

// Our files decoded by pvrg-jpeg where it is installed (gray: its
// multi-component 12-bit decoding fails on its own files too).
TEST(TwelveBitWorld, OurGrayDecodedByPvrgWithinOne) {
  // The exit status of the help option alone does not settle whether the program is there, so the
  // shell is asked to find it as well. The test is skipped only when both probes fail.
  if (std::system("pvrg-jpeg -h > /dev/null 2>&1") != 0 &&
      std::system("command -v pvrg-jpeg > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "pvrg-jpeg is not installed";
  const wide_image source = make_wide_image(45, 29, 1, 12, 7);
  const bytes data = encode12(source, {90});
  const std::string base = testing::TempDir() + "tessera_twelve_bit";
  {
    // The inner scope closes the stream, so the whole file is on disk before the external program
    // opens it.
    std::ofstream out(base + ".jpg", std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  }
  // Removes an output left by an earlier run, so that the comparison cannot read old samples if
  // the program writes nothing this time.
  std::remove((base + ".1").c_str());
  const std::string command = "pvrg-jpeg -d -s " + base + ".jpg -o " + base + " > /dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(base + ".1", std::ios::binary);
  const bytes raw(std::istreambuf_iterator<char>(in), {});
  const wide_image ours = decode12(data);
  // The program's output is headerless, two bytes per sample with the high byte first. Its size is
  // checked first because the loop below indexes it by our sample count.
  ASSERT_EQ(raw.size(), ours.samples.size() * 2);
  for (size_t i = 0; i < ours.samples.size(); ++i)
    ASSERT_LE(std::abs(int(raw[2 * i] << 8 | raw[2 * i + 1]) - int(ours.samples[i])), 1) << i;
  std::remove((base + ".jpg").c_str());
  std::remove((base + ".1").c_str());
}

// ---- Our encodes ----

struct round_trip_case {
  // One encoder setup with the errors it may show against the source. The limits of the subsampled
  // cases are far wider (700 to 900, against 24 to 48) because the random chroma detail is
  // averaged away before it is coded.
  const char* name;
  int components;
  encode_settings settings;
  int max_error;      // against the source, at quality 95
  double mean_error;  // (subsampling loses the noise of the chroma)
};

class TwelveBitRoundTrip : public testing::TestWithParam<round_trip_case> {};

// Checks one setup in two ways: loosely against the source, since the coding is lossy, and exactly
// against three twins. Entropy coding, scan order and restart markers do not change the quantized
// coefficients, so a twin must decode to the very same samples.
TEST_P(TwelveBitRoundTrip, DecodesNearTheSourceAndEveryTwinAlike) {
  const round_trip_case& c = GetParam();
  const wide_image source = make_wide_image(61, 43, c.components, 12, 11);
  const bytes plain = encode12(source, c.settings);
  // 12-bit frames are never baseline: SOF1 or SOF2, or SOF9/SOF10.
  const uint8_t sof = c.settings.arithmetic ? (c.settings.progressive ? 0xCA : 0xC9)
                                            : (c.settings.progressive ? 0xC2 : 0xC1);
  const uint8_t marker[2] = {0xFF, sof};
  // The marker is searched for in the whole file without parsing segments. Entropy-coded data
  // cannot match by chance, because an FF byte there is followed by a stuffed 00 or belongs to a
  // real marker.
  EXPECT_NE(std::search(plain.begin(), plain.end(), marker, marker + 2), plain.end());
  const wide_image decoded = decode12(plain);
  EXPECT_LE(max_difference(decoded, source), c.max_error);
  EXPECT_LT(mean_difference(decoded, source), c.mean_error);

  // The same coefficients in the other entropy coding, in the other
  // process, with restart markers: the same samples.
  for (int twin = 0; twin < 3; ++twin) {
    SCOPED_TRACE(twin);
    // Each twin starts from a fresh copy of the case's settings, so it differs from the plain file
    // in one setting only and a failure points at that setting.
    encode_settings t = c.settings;
    if (twin == 0) t.arithmetic = !t.arithmetic;
    if (twin == 1) t.progressive = !t.progressive;
    if (twin == 2) t.restart = 3;
    EXPECT_EQ(max_difference(decode12(encode12(source, t)), decoded), 0);
  }
}

// The lambda makes each case's name part of its test name, so names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, TwelveBitRoundTrip,
    testing::Values(round_trip_case{"gray", 1, {}, 24, 6},
                    round_trip_case{
                        "gray_progressive_arithmetic", 1, {95, 1, 1, true, true}, 24, 6},
                    round_trip_case{"rgb_444", 3, {}, 48, 10},
                    round_trip_case{"rgb_422", 3, {95, 2, 1}, 700, 60},
                    round_trip_case{"rgb_420_progressive", 3, {95, 2, 2, true}, 700, 75},
                    round_trip_case{"rgb_440_arithmetic", 3, {95, 1, 2, false, true}, 700, 60},
                    round_trip_case{"rgb_411", 3, {95, 4, 1}, 900, 70}),
    [](const testing::TestParamInfo<round_trip_case>& param) { return param.param.name; });

// Blocks of full-range extremes in the sign pattern of every DCT basis
// function (the largest coefficients 12-bit samples can make) at quality
// 100: coded and decoded without overflow, close to the source.
TEST(TwelveBit, ExtremeBlocksAtTheFinestQuantization) {
  wide_image image;
  image.width = 64;
  image.height = 64;
  image.components = 1;
  image.precision = 12;
  for (uint32_t y = 0; y < 64; ++y)
    for (uint32_t x = 0; x < 64; ++x) {
      // The block's position picks its frequencies, u down and v across, so the 8 x 8 blocks cover
      // all 64 basis functions. For x = 17, y = 9: u = 1, v = 2, and the position in the block is
      // (1, 1), so b = cos(3 pi / 16) * cos(6 pi / 16), about 0.32, and the sample is 4095. Block
      // (0, 0) is 4095 throughout.
      const int u = int(y / 8), v = int(x / 8);  // the block's basis function
      const double b = std::cos((2 * (y % 8) + 1) * u * 3.14159265358979 / 16) *
                       std::cos((2 * (x % 8) + 1) * v * 3.14159265358979 / 16);
      image.samples.push_back(b >= 0 ? 4095 : 0);
    }
  for (bool arithmetic : {false, true}) {
    encode_settings settings{100};
    settings.arithmetic = arithmetic;
    const wide_image decoded = decode12(encode12(image, settings));
    EXPECT_LE(max_difference(decoded, image), 8);
  }
}

TEST(TwelveBit, QualityAboveTheEightBitTablesUsesSixteenBitTables) {
  const wide_image source = make_wide_image(32, 16, 1, 12, 3);
  const bytes fine = encode12(source, {95});
  const bytes coarse = encode12(source, {2});
  // Finds the first DQT marker and returns the precision half of its first table byte: 0 for 8-bit
  // values, 1 for 16-bit ones. That byte follows the marker and a two-byte length, hence i + 4: FF
  // DB 00 43 00 gives 0 and FF DB 00 83 10 gives 1. Without a DQT the result is -1, which fails
  // both checks.
  auto dqt_precision = [](const bytes& data) {
    for (size_t i = 0; i + 4 < data.size(); ++i)
      if (data[i] == 0xFF && data[i + 1] == 0xDB) return data[i + 4] >> 4;
    return -1;
  };
  EXPECT_EQ(dqt_precision(fine), 0);
  EXPECT_EQ(dqt_precision(coarse), 1);  // values above 255
  const wide_image decoded = decode12(coarse);
  // A wide limit, about a tenth of the 12-bit range: at quality 2 little detail is left, and this
  // only shows that the large table values were read back as the right magnitudes.
  EXPECT_LT(mean_difference(decoded, source), 400.0);
}

TEST(TwelveBit, ScaledOutputsFollowTheFullSizeImage) {
  const wide_image source = make_wide_image(64, 40, 3, 12, 5);
  const bytes data = encode12(source, {95, 2, 2});
  const wide_image full = decode12(data, {CS_RGB});
  for (uint32_t scale : {2u, 4u, 8u}) {
    SCOPED_TRACE(scale);
    const wide_image small = decode12(data, {CS_RGB, scale});
    // The scaled size is rounded up. For this 64 x 40 image the sizes divide exactly, for instance
    // 8 x 5 at scale 8.
    ASSERT_EQ(small.width, (full.width + scale - 1) / scale);
    ASSERT_EQ(small.height, (full.height + scale - 1) / scale);
    // Each output sample near the mean of the full-size samples it covers.
    for (uint32_t y = 0; y + 1 < small.height; ++y)
      for (uint32_t x = 0; x + 1 < small.width; ++x)
        for (int c = 0; c < 3; ++c) {
          // At scale 8 the output sample (1, 2) is held against the mean of the 64 full-size
          // samples with x 8 to 15 and y 16 to 23. The loops leave out the last row and column.
          // The tolerance is needed because a reduced inverse transform is not a plain average of
          // the full-size samples.
          int64_t sum = 0;
          for (uint32_t j = 0; j < scale; ++j)
            for (uint32_t i = 0; i < scale; ++i) sum += full.at(x * scale + i, y * scale + j, c);
          ASSERT_NEAR(small.at(x, y, c), double(sum) / (scale * scale), 160.0)
              << x << "," << y << "," << c;
        }
  }
}

TEST(TwelveBit, ColorSpacesAndMethods) {
  const wide_image source = make_wide_image(24, 16, 3, 12, 9);
  const bytes data = encode12(source, {95, 1, 1});
  // The three decodes share one file and differ only in the output color space, so the differences
  // between them come from the color conversion alone.
  const wide_image rgb = decode12(data, {CS_RGB});
  const wide_image ycc = decode12(data, {CS_YCC});
  const wide_image gray = decode12(data, {CS_GRAY});
  EXPECT_EQ(rgb.components, 3);
  EXPECT_EQ(gray.components, 1);
  // Gray is the luminance component of the YCbCr decode.
  for (uint32_t i = 0; i < gray.width * gray.height; ++i)
    ASSERT_EQ(gray.samples[i], ycc.samples[3 * i]);
  // Every method gives the accurate transform at 12 bits.
  EXPECT_EQ(max_difference(decode12(data, {CS_RGB, 1, true, DCT_FAST_INT}), rgb), 0);
  EXPECT_EQ(max_difference(decode12(data, {CS_RGB, 1, true, DCT_FLOAT}), rgb), 0);
}

// CMYK rows coded as YCCK come back as CMYK near the source; as YCbCr
// components they come back unconverted.
TEST(TwelveBit, CmykThroughYcck) {
  const wide_image rgb = make_wide_image(24, 16, 3, 12, 17);
  // The copy supplies the width, height and precision; the component count and the samples are
  // then replaced.
  wide_image cmyk = rgb;
  cmyk.components = 4;
  cmyk.samples.clear();
  for (size_t p = 0; p < size_t(rgb.width) * rgb.height; ++p) {
    for (int c = 0; c < 3; ++c) cmyk.samples.push_back(uint16_t(4095 - rgb.samples[3 * p + c]));
    // The fourth channel is a sawtooth unrelated to the other three: pixel 100 gives 3700, and
    // pixel 111 gives 4107 % 4096 = 11. Mixing it up with another channel would break the error
    // limits below.
    cmyk.samples.push_back(uint16_t(p * 37 % 4096));
  }
  encoder e;
  e.obj.image_width = cmyk.width;
  e.obj.image_height = cmyk.height;
  e.obj.input_color_space = CS_CMYK;
  e.obj.input_channels = 4;
  jpeg_set_defaults(&e.obj);
  // Replaces the color space chosen by jpeg_set_defaults, so it has to come after that call.
  jpeg_set_colorspace(&e.obj, CS_YCCK);
  e.obj.precision = 12;
  jpeg_set_quality(&e.obj, 95, 0);
  // All four components are coded at full size, so the limits below need not allow for lost chroma
  // detail. The factors are set after jpeg_set_colorspace, which sets up the components itself.
  for (int c = 0; c < 4; ++c) e.obj.components[c].h_factor = e.obj.components[c].v_factor = 1;
  jpeg_start_compress(&e.obj, 1);
  while (e.obj.next_row < cmyk.height) {
    const uint16_t* row = &cmyk.samples[size_t(e.obj.next_row) * cmyk.width * 4];
    tessera_write_scanlines16(&e.obj, &row, 1);
  }
  const bytes data = e.finish();
  const wide_image back = decode12(data, {CS_CMYK});
  EXPECT_EQ(back.components, 4);
  EXPECT_LE(max_difference(back, cmyk), 80);
  EXPECT_LT(mean_difference(back, cmyk), 10.0);
  EXPECT_EQ(decode12(data, {CS_YCCK}).components, 4);
}

TEST(TwelveBit, BufferedModeShowsEveryScanAndEndsAtTheFullImage) {
  const wide_image source = make_wide_image(40, 24, 3, 12, 2);
  const bytes data = encode12(source, {95, 2, 2, true});
  const wide_image whole = decode12(data);
  decoder d(data);
  d.obj.buffered_mode = 1;
  jpeg_start_decompress(&d.obj);
  wide_image last;
  int passes = 0;
  while (!jpeg_input_complete(&d.obj)) {
    // Each round takes in a little input and then shows the scan the input has reached.
    // jpeg_finish_output reads on to the next scan or the end of the image, so the loop moves
    // forward and ends.
    jpeg_consume_input(&d.obj);
    jpeg_start_output(&d.obj, d.obj.input_scan);
    last = read_rows(d.obj);
    jpeg_finish_output(&d.obj);
    ++passes;
  }
  // The loop stops once the input is complete, and its last pass may have begun before the final
  // scan was in. One more pass therefore shows the image with all its coefficients, which is the
  // one compared with the plain decode.
  jpeg_start_output(&d.obj, d.obj.input_scan);
  last = read_rows(d.obj);
  jpeg_finish_output(&d.obj);
  jpeg_finish_decompress(&d.obj);
  EXPECT_GT(passes, 1);
  EXPECT_EQ(max_difference(last, whole), 0);
}

// The sequential Huffman decoder's 12-bit loop (value bits of up to 15,
// codes past its lookups at the finest tables) resumed at every byte: a
// source that suspends before each one gives the one-buffer samples, with
// and without restart markers.
TEST(TwelveBit, SuspendingSourceGivesTheOneBufferSamples) {
  const wide_image source = make_wide_image(45, 37, 3, 12, 7);
  for (int quality : {100, 80}) {
    for (uint32_t restart : {0u, 2u}) {
      SCOPED_TRACE(std::to_string(quality) + " restart " + std::to_string(restart));
      encode_settings settings{quality, 2, 2};
      settings.restart = restart;
      const bytes data = encode12(source, settings);
      const wide_image whole = decode12(data);

      // The decoder struct is not used here because its constructor attaches a memory source and
      // reads the header in a single call, while these calls have to be repeated until they
      // succeed.
      test_error_handler errors;
      jpeg_decompressor obj{};
      obj.error_handler = errors.get();
      jpeg_create_decompress(&obj);
      tessera_test::suspending_source src(data);
      src.attach(&obj);
      // A suspended call leaves the object ready for the same call again, so each stage is simply
      // retried with nothing in the loop body. The source lets some more input through each time,
      // which is what ends these loops.
      while (jpeg_read_header(&obj, 1) == HEADER_SUSPENDED) {
      }
      while (!jpeg_start_decompress(&obj)) {
      }
      // Takes the layout from the reference image and then clears the samples, so a row that is
      // never delivered shows up as a difference and not as a false match.
      wide_image resumed = whole;
      std::fill(resumed.samples.begin(), resumed.samples.end(), uint16_t{0});
      // A suspended call returns no rows and leaves output_row where it was, so the next round
      // passes the same row pointer again. The return value needs no check.
      while (obj.output_row < obj.output_height) {
        uint16_t* row = &resumed.samples[size_t(obj.output_row) * resumed.width * 3];
        tessera_read_scanlines16(&obj, &row, 1);
      }
      while (!jpeg_finish_decompress(&obj)) {
      }
      jpeg_destroy_decompress(&obj);
      // Guards the test itself: without many suspensions the equal samples would say nothing about
      // resuming.
      EXPECT_GT(src.suspensions, long(data.size()) / 2);
      EXPECT_TRUE(errors.warnings.empty());
      EXPECT_EQ(max_difference(resumed, whole), 0);
    }
  }
}

TEST(TwelveBit, TruncatedDataDecodeWithWarnings) {
  const wide_image source = make_wide_image(48, 48, 3, 12, 4);
  for (bool progressive : {false, true}) {
    SCOPED_TRACE(progressive);
    bytes data = encode12(source, {95, 2, 2, progressive});
    // Two thirds of the file keeps the headers and a good part of the scan data. The decode must
    // still end normally and give all 48 rows, with at least one warning.
    data.resize(data.size() * 2 / 3);
    int warnings = 0;
    const wide_image decoded = decode12(data, {}, &warnings);
    EXPECT_GE(warnings, 1);
    EXPECT_EQ(decoded.height, 48u);
  }
  // Garbage in the middle of the entropy-coded data of a file with restart
  // markers: warnings, the rows after the next marker decode again.
  for (bool arithmetic : {false, true}) {
    SCOPED_TRACE(arithmetic);
    encode_settings settings{95, 2, 2};
    settings.arithmetic = arithmetic;
    // At 4:2:0 the 48 x 48 image is 3 x 3 MCUs of 16 x 16. With a restart every 2 MCUs, an
    // interval starts at MCU 6, the first of the bottom row, so that row is decoded without any
    // state from the MCUs before it.
    settings.restart = 2;
    const bytes clean = encode12(source, settings);
    bytes data = clean;
    const size_t sos =
        size_t(std::find(data.begin() + 2, data.end(), uint8_t{0xDA}) - data.begin());
    // Bytes that are FF, or that follow an FF, are left alone, so the existing markers and stuffed
    // zeros stay in place and only coded bits are altered. For example, 16 becomes 603 % 256 = 91.
    for (size_t i = sos + 40; i < sos + 60 && i + 2 < data.size(); ++i)
      if (data[i] != 0xFF && data[i - 1] != 0xFF) data[i] = uint8_t(data[i] * 37 + 11);
    int warnings = 0;
    const wide_image decoded = decode12(data, {}, &warnings);
    EXPECT_GE(warnings, 1);
    const wide_image intact = decode12(clean);
    // The last rows lie beyond the damaged segment.
    const size_t tail = size_t(16) * decoded.width * 3;
    EXPECT_TRUE(std::equal(decoded.samples.end() - long(tail), decoded.samples.end(),
                           intact.samples.end() - long(tail)));
  }
}

TEST(TwelveBit, CoefficientsSurviveTranscodingBothWays) {
  const wide_image source = make_wide_image(40, 32, 3, 12, 6);
  const bytes huffman = encode12(source, {90, 2, 2});
  auto transcode = [](const bytes& in, bool arithmetic) {
    decoder d(in);
    // Stops after entropy decoding: the quantized coefficients are handed over without an inverse
    // transform, so transcoding adds no rounding. The arrays belong to the decompressor.
    virt_block_array* arrays = jpeg_read_coefficients(&d.obj);
    encoder e;
    jpeg_copy_critical_parameters(&d.obj, &e.obj);
    // Set after the parameters are copied, since jpeg_copy_critical_parameters also resets the
    // compressor to its defaults.
    e.obj.use_arithmetic = arithmetic;
    jpeg_write_coefficients(&e.obj, arrays);
    const bytes result = e.finish();
    // The decompressor is finished only after the encoder. jpeg_write_coefficients merely notes
    // the arrays, and the blocks are read while the compression is being finished, so the arrays
    // must still be alive then.
    jpeg_finish_decompress(&d.obj);
    return result;
  };
  auto coefficients = [](const bytes& in) {
    decoder d(in);
    EXPECT_EQ(d.obj.precision, 12);
    virt_block_array* arrays = jpeg_read_coefficients(&d.obj);
    std::vector<int16_t> all;
    for (int c = 0; c < d.obj.component_count; ++c) {
      const jpeg_component& comp = d.obj.components[c];
      for (uint32_t r = 0; r < comp.height_blocks; ++r) {
        // Maps one block row at a time for reading only. The pointers are good only until the next
        // access, so the values are copied out at once. Just the component's own blocks are
        // collected, not the dummy blocks that may pad an MCU row.
        block_rows rows = d.obj.allocator->access_block_array(
            reinterpret_cast<jpeg_object_header*>(&d.obj), arrays[c], r, 1, false);
        for (uint32_t b = 0; b < comp.width_blocks; ++b)
          all.insert(all.end(), rows[0][b], rows[0][b] + 64);
      }
    }
    jpeg_finish_decompress(&d.obj);
    return all;
  };
  const bytes arithmetic = transcode(huffman, true);
  const bytes back = transcode(arithmetic, false);
  EXPECT_EQ(coefficients(arithmetic), coefficients(huffman));
  EXPECT_EQ(coefficients(back), coefficients(huffman));
  EXPECT_EQ(max_difference(decode12(arithmetic), decode12(huffman)), 0);
}

// Coefficients written again on several threads, where the DC differences
// pass the 8-bit classes (blocks of unrelated levels): the bytes of one
// thread.
TEST(TwelveBit, CoefficientsWrittenOnThreads) {
  wide_image image;
  image.width = 512;
  image.height = 256;
  image.components = 1;
  image.precision = 12;
  // The fixed seed gives the same image on every run.
  std::mt19937 rng(3);
  // One level for each 8 x 8 block of the 512 x 256 image, that is 64 across and 32 down. The
  // pixel x = 20, y = 9 lies in block (2, 1) and takes levels[66]. The blocks are flat, so what is
  // coded is almost entirely the jumps between neighboring DC values.
  std::vector<uint16_t> levels(64 * 32);
  for (uint16_t& v : levels) v = uint16_t(rng() % 4096);
  for (uint32_t y = 0; y < image.height; ++y)
    for (uint32_t x = 0; x < image.width; ++x)
      image.samples.push_back(levels[(y / 8) * 64 + x / 8]);
  const bytes arithmetic = encode12(image, {90, 1, 1, false, true});
  auto transcode_on = [&](int threads, bool progressive) {
    decoder d(arithmetic);
    virt_block_array* arrays = jpeg_read_coefficients(&d.obj);
    encoder e;
    jpeg_copy_critical_parameters(&d.obj, &e.obj);
    e.obj.use_arithmetic = 0;
    // Tables built from the image's own statistics have codes for whatever DC classes occur, while
    // the JPEG standard's example tables stop at class 11.
    e.obj.optimize_huffman = 1;
    if (progressive) jpeg_simple_progression(&e.obj);
    tessera_set_threads(reinterpret_cast<jpeg_object_header*>(&e.obj), threads);
    jpeg_write_coefficients(&e.obj, arrays);
    const bytes result = e.finish();
    jpeg_finish_decompress(&d.obj);
    return result;
  };
  for (bool progressive : {false, true}) {
    SCOPED_TRACE(progressive);
    const bytes one = transcode_on(1, progressive);
    // Compares the files byte for byte, which is stricter than equal samples: tables, scan data
    // and markers must not depend on how the work was divided.
    EXPECT_EQ(transcode_on(4, progressive), one);
    EXPECT_EQ(max_difference(decode12(one), decode12(arithmetic)), 0);
  }
}

// Raw planes in (tessera_write_raw_data16) and out (tessera_read_raw_data16)
// at 4:2:0: the planes come back within the transforms' rounding.
TEST(TwelveBit, RawPlanesInAndOut) {
  constexpr uint32_t kWidth = 40, kHeight = 24;
  encoder e;
  e.obj.image_width = kWidth;
  e.obj.image_height = kHeight;
  e.obj.input_color_space = CS_YCC;
  e.obj.input_channels = 3;
  jpeg_set_defaults(&e.obj);
  e.obj.precision = 12;
  jpeg_set_quality(&e.obj, 98, 0);
  // The rows passed in are component planes that are already subsampled, so the compressor neither
  // converts nor downsamples them. It has to be set before jpeg_start_compress, which also
  // computes the block sizes used below.
  e.obj.raw_input = 1;
  jpeg_start_compress(&e.obj, 1);
  // Planes of whole blocks: 40x32 luma, 24x16 chroma (one iMCU row of 16
  // image rows a call), smooth ramps.
  std::vector<std::vector<uint16_t>> planes(3);
  std::vector<std::vector<const uint16_t*>> rows(3);
  for (int c = 0; c < 3; ++c) {
    const uint32_t w = e.obj.components[c].width_blocks * 8;
    const uint32_t h = e.obj.components[c].height_blocks * 8 + 16;
    planes[c].resize(size_t(w) * h);
    // The values lie between 1000 and 3047, well inside 12 bits. In the 32 rows that the calls use
    // the sum never reaches 4096, so the ramps do not wrap: luma (39, 31) gives 2379 + 1147 =
    // 3526, and so 2763. A wrap would put a sharp edge into a block and strain the limit of 24.
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        planes[c][size_t(y) * w + x] =
            uint16_t((x * 61 + y * 37 + uint32_t(c) * 900) % 4096 / 2 + 1000);
    for (uint32_t y = 0; y < h; ++y) rows[c].push_back(&planes[c][size_t(y) * w]);
  }
  // Two calls of 16 rows cover the 24 image rows. The second starts at luma row 16 and chroma row
  // 8 and takes a full iMCU row, reading beyond the image into the extra rows of the planes.
  while (e.obj.next_row < kHeight) {
    const uint16_t* const* p[3];
    for (int c = 0; c < 3; ++c)
      p[c] = &rows[c][e.obj.next_row / 2 * uint32_t(e.obj.components[c].v_factor)];
    ASSERT_EQ(tessera_write_raw_data16(&e.obj, p, 16), 16u);
  }
  const bytes data = e.finish();
  decoder d(data);
  d.obj.raw_output = 1;
  jpeg_start_decompress(&d.obj);
  std::vector<std::vector<uint16_t>> back(3);
  std::vector<std::vector<uint16_t*>> back_rows(3);
  for (int c = 0; c < 3; ++c) {
    const uint32_t w = d.obj.components[c].width_blocks * 8;
    const uint32_t h = d.obj.components[c].height_blocks * 8 + 16;
    back[c].resize(size_t(w) * h);
    for (uint32_t y = 0; y < h; ++y) back_rows[c].push_back(&back[c][size_t(y) * w]);
  }
  while (d.obj.output_row < d.obj.output_height) {
    uint16_t** p[3];
    for (int c = 0; c < 3; ++c)
      p[c] = &back_rows[c][d.obj.output_row / 2 * uint32_t(d.obj.components[c].v_factor)];
    ASSERT_EQ(tessera_read_raw_data16(&d.obj, p, 16), 16u);
  }
  // (The components live in the image's memory: read before it ends.)
  for (int c = 0; c < 3; ++c) {
    const jpeg_component& comp = d.obj.components[c];
    for (uint32_t y = 0; y < comp.sampled_height; ++y)
      for (uint32_t x = 0; x < comp.sampled_width; ++x)
        ASSERT_LE(std::abs(int(back_rows[c][y][x]) - int(rows[c][y][x])), 24)
            << c << ": " << x << "," << y;
  }
  jpeg_finish_decompress(&d.obj);
}

TEST(TwelveBit, CallsThatRefuseTwelveBitImages) {
  const wide_image source = make_wide_image(16, 16, 1, 12, 1);
  const bytes data = encode12(source);
  {
    decoder d(data);
    jpeg_start_decompress(&d.obj);
    uint8_t row[16];
    uint8_t* rows[1] = {row};
    EXPECT_JPEG_ERROR(jpeg_read_scanlines(&d.obj, rows, 1), code_of(msg::rows16_for_precision));
  }
  {
    decoder d(data);
    // Color quantization is refused when decompression starts, not when the field is set.
    d.obj.quantize = 1;
    EXPECT_JPEG_ERROR(jpeg_start_decompress(&d.obj), code_of(msg::wide_unsupported));
  }
  encoder e;
  jpeg_compressor& obj = e.obj;
  obj.image_width = 16;
  obj.image_height = 16;
  obj.input_color_space = CS_GRAY;
  obj.input_channels = 1;
  jpeg_set_defaults(&obj);
  obj.precision = 12;
  jpeg_start_compress(&obj, 1);
  uint8_t row8[16] = {};
  uint8_t* rows8[1] = {row8};
  // The refused call consumes no row and leaves the compressor usable, so the same object goes on
  // to the 16-bit check.
  EXPECT_JPEG_ERROR(jpeg_write_scanlines(&obj, rows8, 1), code_of(msg::rows16_to_write_wide));
  uint16_t row[16] = {};
  // One above the largest 12-bit value, in a single sample in the middle of the row, so a check of
  // just the first or last sample would miss it.
  row[5] = 4096;
  const uint16_t* rows[1] = {row};
  EXPECT_JPEG_ERROR(tessera_write_scanlines16(&obj, rows, 1), code_of(msg::sample_too_wide));
}

TEST(TwelveBitOneCall, SixteenBitFormatsAtPrecisionTwelveAndBack) {
  const wide_image source = make_wide_image(33, 21, 3, 12, 8);
  tessera_encode_options options = TESSERA_ENCODE_OPTIONS_INIT;
  options.precision = 12;
  options.quality = 95;
  options.subsampling = 444;
  uint8_t* jpeg = nullptr;
  size_t size = 0;
  ASSERT_EQ(tessera_encode(reinterpret_cast<const uint8_t*>(source.samples.data()), 33, 21, 0,
                           TESSERA_RGB16, &options, &jpeg, &size, nullptr, 0),
            0);
  // The result is copied and freed at once because the same pointer receives the output of the
  // later encodes.
  const bytes data(jpeg, jpeg + size);
  tessera_free(jpeg);
  // The one-call pixels are the full API's R,G,B rows.
  const wide_image full = decode12(data, {CS_RGB});
  tessera_decode_report report{};
  tessera_decode_options decode_options = TESSERA_DECODE_OPTIONS_INIT;
  decode_options.format = TESSERA_RGB16;
  decode_options.report = &report;
  uint8_t* pixels = nullptr;
  uint32_t width = 0, height = 0;
  ASSERT_EQ(tessera_decode(data.data(), data.size(), &decode_options, &pixels, &width, &height,
                           nullptr, 0),
            0);
  EXPECT_EQ(report.precision, 12);
  EXPECT_EQ(report.lossless, 0);
  ASSERT_EQ(width * height * 3, full.samples.size());
  // The one-call function returns 16-bit samples in the host's byte order behind a byte pointer,
  // so the raw memory can be compared at two bytes per sample.
  EXPECT_EQ(std::memcmp(pixels, full.samples.data(), full.samples.size() * 2), 0);
  tessera_free(pixels);
  // The 8-bit formats rescale to 0..255.
  decode_options.format = TESSERA_RGB;
  ASSERT_EQ(tessera_decode(data.data(), data.size(), &decode_options, &pixels, &width, &height,
                           nullptr, 0),
            0);
  // The rescaling rounds to the nearest value: 2048 gives 524287 / 4095 = 128 and 4095 gives 255.
  // At the low end 8 still gives 0, while 9 gives 4342 / 4095 = 1.
  for (size_t i = 0; i < full.samples.size(); ++i)
    ASSERT_EQ(pixels[i], (full.samples[i] * 255 + 2047) / 4095) << i;
  tessera_free(pixels);
  // The arithmetic option: an arithmetic-coded 12-bit file, the same samples.
  options.arithmetic = 1;
  ASSERT_EQ(tessera_encode(reinterpret_cast<const uint8_t*>(source.samples.data()), 33, 21, 0,
                           TESSERA_RGB16, &options, &jpeg, &size, nullptr, 0),
            0);
  const bytes arithmetic(jpeg, jpeg + size);
  tessera_free(jpeg);
  EXPECT_EQ(max_difference(decode12(arithmetic, {CS_RGB}), full), 0);
  tessera_decode_report arithmetic_report{};
  tessera_info_ex(arithmetic.data(), arithmetic.size(), &arithmetic_report, nullptr, 0);
  EXPECT_EQ(arithmetic_report.arithmetic, 1);
  EXPECT_EQ(arithmetic_report.precision, 12);
  options.arithmetic = 0;
  // Values beyond 12 bits are refused.
  std::vector<uint16_t> wide_values(33 * 21 * 3, 4096);
  // The one-call function reports the failure through its return value, with the same code that
  // the row-by-row call raises through the error handler.
  EXPECT_EQ(tessera_encode(reinterpret_cast<const uint8_t*>(wide_values.data()), 33, 21, 0,
                           TESSERA_RGB16, &options, &jpeg, &size, nullptr, 0),
            code_of(msg::sample_too_wide));
}

// The same bytes and samples on any number of threads.
TEST(TwelveBit, ThreadsChangeNothing) {
  const wide_image source = make_wide_image(96, 80, 3, 12, 13);
  for (bool progressive : {false, true}) {
    SCOPED_TRACE(progressive);
    auto encode_on = [&](int threads) {
      encode_settings settings{75, 2, 2, progressive};
      settings.threads = threads;
      return encode12(source, settings);
    };
    const bytes one = encode_on(1);
    EXPECT_EQ(encode_on(4), one);
    decoder d(one);
    // The thread count is set before decompression starts. decode12 sets none, so the comparison
    // is with a decode at the default.
    tessera_set_threads(reinterpret_cast<jpeg_object_header*>(&d.obj), 4);
    jpeg_start_decompress(&d.obj);
    EXPECT_EQ(max_difference(read_rows(d.obj), decode12(one)), 0);
    jpeg_finish_decompress(&d.obj);
  }
}

// An incomplete progressive image: smoothing estimates the missing low
// frequencies (closer to the full image than the blocky DC-only one).
TEST(TwelveBit, BlockSmoothingOfAnIncompleteProgressiveImage) {
  const wide_image source = make_wide_image(64, 64, 1, 12, 21);
  const bytes data = encode12(source, {95, 1, 1, true});
  const wide_image full = decode12(data);
  // Only the DC scan: cut the data after the second SOS marker's segment.
  size_t cut = 0;
  // Counts FF DA pairs and keeps the position of the second one, where the next scan begins. The
  // count is raised only on a match, and later scans do not move the cut, since they bring it to 3
  // and beyond.
  int sos = 0;
  for (size_t i = 0; i + 1 < data.size(); ++i)
    if (data[i] == 0xFF && data[i + 1] == 0xDA && ++sos == 2) cut = i;
  ASSERT_GT(cut, 0u);
  bytes dc_only(data.begin(), data.begin() + long(cut));
  // Adds an EOI marker, so the data reads as a finished file with just one scan and not as one
  // that breaks off.
  dc_only.push_back(0xFF);
  dc_only.push_back(0xD9);
  auto decode_smoothed = [&](bool smoothing) {
    decoder d(dc_only);
    d.obj.block_smoothing = smoothing;
    jpeg_start_decompress(&d.obj);
    wide_image image = read_rows(d.obj);
    jpeg_finish_decompress(&d.obj);
    return image;
  };
  const wide_image blocky = decode_smoothed(false), smooth = decode_smoothed(true);
  // Makes sure smoothing took effect at all. The next check then shows that its change goes toward
  // the full image.
  EXPECT_NE(max_difference(blocky, smooth), 0);
  EXPECT_LT(mean_difference(smooth, full), mean_difference(blocky, full));
}

}  // namespace
