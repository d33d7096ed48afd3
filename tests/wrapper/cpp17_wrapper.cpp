// The C++17 wrapper against the C calls it stands for: the one-liners give
// the one-call results, Decoder and Encoder give the same pixels and bytes
// through the full API, errors arrive as tessera::Error with code and text,
// and an object is usable again after an error.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tessera/tessera.hpp"

namespace {

// Reads JPEG files from the corpus directory, or makes synthetic images, and sends them along two
// routes that must agree. Decoded pixels are checked against c_decode or tessera::decode, encoded
// bytes against tessera::encode, and failures against the expected code and text. The streaming
// objects follow a fixed order: set the source, read the header, choose format and scale, start,
// read rows, finish; an encoder takes its settings before start and its rows before finish. After
// an error the tests call abort before using the object again. A corpus file that cannot be opened
// comes back as an empty vector.
std::vector<uint8_t> corpus(const std::string& name) {
  std::ifstream in(std::string(TESSERA_CORPUS_DIR) + "/" + name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The one-call C result, for comparison.
std::vector<uint8_t> c_decode(const std::vector<uint8_t>& jpeg, tessera::Format format, int scale,
                              uint32_t* width, uint32_t* height) {
  // The macro fills in the fields this helper does not touch, so just the format and the scale
  // differ from the C defaults.
  tessera_decode_options options = TESSERA_DECODE_OPTIONS_INIT;
  options.format = static_cast<int>(format);
  options.scale_denominator = scale;
  uint8_t* pixels = nullptr;
  EXPECT_EQ(tessera_decode(jpeg.data(), jpeg.size(), &options, &pixels, width, height, nullptr, 0),
            0);
  // The C call returns rows without padding, so the size is width x height x bytes per pixel. The
  // size_t cast comes first so that the whole product is computed in size_t and not in 32 bits.
  // With a scale, width and height are already those of the reduced output.
  std::vector<uint8_t> out(pixels,
                           pixels + size_t(*width) * *height * tessera::bytes_per_pixel(format));
  // The pixels belong to the caller and go back through tessera_free; they are copied first so
  // that callers hold an ordinary vector.
  tessera_free(pixels);
  return out;
}

// The four 8-bit formats. The 16-bit ones need lossless or 12-bit settings to encode, so they have
// tests of their own further down.
const tessera::Format kFormats[] = {tessera::Format::gray, tessera::Format::rgb,
                                    tessera::Format::rgba, tessera::Format::bgra};
const char* const kFiles[] = {"jpeg/tower.jpg",           "jpeg/tower_progressive.jpg",
                              "jpeg/video-005.gray.jpeg", "jpeg/video-001.q50.422.jpeg",
                              "jpeg/video-001.cmyk.jpeg", "jpeg/video-001.rgb.jpeg"};

// Runs each file in each 8-bit format at full scale, so the dimensions from c_decode can also be
// held against tessera::info, which decodes no pixels.
TEST(Wrapper, OneLinersAreTheOneCallFunctions) {
  for (const char* file : kFiles) {
    const std::vector<uint8_t> jpeg = corpus(file);
    ASSERT_FALSE(jpeg.empty()) << file;
    for (tessera::Format format : kFormats) {
      SCOPED_TRACE(testing::Message() << file << " format " << static_cast<int>(format));
      uint32_t width = 0, height = 0;
      const std::vector<uint8_t> want = c_decode(jpeg, format, 1, &width, &height);
      const tessera::Image image = tessera::decode(jpeg, {format});
      EXPECT_EQ(image.width, width);
      EXPECT_EQ(image.height, height);
      EXPECT_EQ(image.format, format);
      EXPECT_TRUE(image.pixels == want);
      EXPECT_EQ(image.warnings, 0);
      // Any container of bytes will do.
      const std::string text(jpeg.begin(), jpeg.end());
      // A std::string has char elements, not uint8_t, so this covers the conversion of the element
      // type as well as the container.
      EXPECT_TRUE(tessera::decode(text, {format}).pixels == want);
      const tessera::Info info = tessera::info(jpeg);
      EXPECT_EQ(info.width, width);
      EXPECT_EQ(info.height, height);
    }
  }
}

// Separates two outcomes: a damaged file still returns an image and counts warnings, while input
// that is no JPEG, or a bad option, throws.
TEST(Wrapper, DecodeReportsDamageAndErrors) {
  std::vector<uint8_t> jpeg = corpus("jpeg/video-001.jpeg");
  // Cutting the file in half leaves the header intact and the entropy-coded data short, which
  // decode must survive with at least one warning.
  jpeg.resize(jpeg.size() / 2);
  EXPECT_GE(tessera::decode(jpeg).warnings, 1);

  const std::vector<uint8_t> garbage = {'n', 'o', 'p', 'e'};
  try {
    tessera::decode(garbage);
    ADD_FAILURE() << "no error";
  } catch (const tessera::Error& e) {
    EXPECT_EQ(e.code(), 53);
    // The message quotes the first two bytes of the input: 'n' is 0x6e and 'o' is 0x6f.
    EXPECT_STREQ(e.what(), "Not a JPEG file: starts with 0x6e 0x6f");
  }
  try {
    // The file is good, so the scale denominator 3 is what gets refused, with the argument error
    // instead of a library message code.
    tessera::decode(corpus("jpeg/tower.jpg"), {tessera::Format::rgb, 3});
    ADD_FAILURE() << "no error";
  } catch (const tessera::Error& e) {
    EXPECT_EQ(e.code(), TESSERA_ERROR_INVALID_ARGUMENT);
  }
}

// Decoder rows, in several batch shapes, equal the one-call pixels.
TEST(Wrapper, DecoderReadsRowsLikeOneCall) {
  for (const char* file : kFiles) {
    const std::vector<uint8_t> jpeg = corpus(file);
    for (tessera::Format format : kFormats) {
      for (int scale : {1, 4}) {
        // The same rows on several threads as on one.
        const int threads = scale == 1 ? 3 : 1;
        SCOPED_TRACE(testing::Message() << file << " format " << static_cast<int>(format) << " 1/"
                                        << scale << ", " << threads << " threads");
        uint32_t width = 0, height = 0;
        const std::vector<uint8_t> want = c_decode(jpeg, format, scale, &width, &height);

        tessera::Decoder d;
        d.set_threads(threads);
        d.set_source(jpeg);
        d.read_header();
        d.set_format(format);
        d.set_scale(scale);
        d.start();
        ASSERT_EQ(d.output_width(), width);
        ASSERT_EQ(d.output_height(), height);
        // Three rows at a time into a vector, then the rest in one call.
        std::vector<uint8_t> got;
        // One byte more than three rows, so read_rows has to round down to whole rows. If a row
        // has 300 bytes, the 901-byte buffer still yields three rows.
        std::vector<uint8_t> batch(d.row_bytes() * 3 + 1);
        const uint32_t rows = d.read_rows(batch);
        EXPECT_EQ(rows, std::min<uint32_t>(3, height));
        // Copies just the rows delivered; the spare last byte, and any rows missing from an image
        // under three rows high, stay out.
        got.insert(got.end(), batch.begin(), batch.begin() + std::ptrdiff_t(rows * d.row_bytes()));
        // read_image continues from the current row and does not start over, so the batch and the
        // rest together make one whole image. Once no rows are left it returns an empty vector, as
        // the next check shows.
        const std::vector<uint8_t> rest = d.read_image();
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_EQ(d.read_image().size(), 0u);
        d.finish();
        EXPECT_TRUE(got == want);
        EXPECT_EQ(d.warnings(), 0);
      }
    }
  }
}

// Rows into a caller's buffer with a stride, and one object for two files.
TEST(Wrapper, DecoderFillsStridedBuffersAndIsReusable) {
  const std::vector<uint8_t> a = corpus("jpeg/tower.jpg");
  const std::vector<uint8_t> b = corpus("jpeg/video-005.gray.jpeg");
  tessera::Decoder d;
  // The first file comes round again after a different one, so state left over from either image
  // would show up as wrong pixels or dimensions.
  for (const std::vector<uint8_t>* jpeg : {&a, &b, &a}) {
    uint32_t width = 0, height = 0;
    const std::vector<uint8_t> want = c_decode(*jpeg, tessera::Format::bgra, 2, &width, &height);
    d.set_source(*jpeg);
    d.read_header();
    d.set_format(tessera::Format::bgra);
    d.set_scale(2);
    d.start();
    // 32 bytes of padding follow each row. The buffer starts as zeros, so a write into the padding
    // can be seen afterwards.
    const size_t stride = d.row_bytes() + 32;
    std::vector<uint8_t> buffer(stride * height, 0);
    EXPECT_EQ(d.read_rows(buffer.data(), stride, height), height);
    d.finish();
    for (uint32_t y = 0; y < height; ++y) {
      // Row y begins at y * stride here but at y * row_bytes in the packed reference, so the two
      // are compared row by row.
      const auto row = buffer.begin() + std::ptrdiff_t(y * stride);
      ASSERT_TRUE(std::equal(row, row + std::ptrdiff_t(d.row_bytes()),
                             want.begin() + std::ptrdiff_t(y * d.row_bytes())))
          << "row " << y;
      EXPECT_EQ(row[std::ptrdiff_t(d.row_bytes())], 0) << "wrote past the row";
    }
  }
}

// Takes one Decoder through a failure in read_header, two in start and one in read_rows, with a
// full decode in between to show that nothing of the earlier failures remains.
TEST(Wrapper, DecoderErrorsThrowAndTheObjectRecovers) {
  tessera::Decoder d;
  const std::vector<uint8_t> garbage(100, 0x42);
  d.set_source(garbage);
  try {
    d.read_header();
    ADD_FAILURE() << "no error";
  } catch (const tessera::Error& e) {
    EXPECT_EQ(e.code(), 53);
  }
  d.abort();
  // A conversion the library refuses, asked for through the object itself.
  const std::vector<uint8_t> jpeg = corpus("jpeg/tower.jpg");
  d.set_source(jpeg);
  d.read_header();
  EXPECT_EQ(d.components(), 3);
  // Set after read_header and directly on the C object, because the wrapper's formats include no
  // CMYK. The error appears in start, where the conversion is chosen.
  d.get()->output_color_space = CS_CMYK;
  try {
    d.start();
    ADD_FAILURE() << "no error";
  } catch (const tessera::Error& e) {
    EXPECT_EQ(e.code(), 27);
    EXPECT_STREQ(e.what(), "Unsupported color conversion request");
  }
  d.abort();
  // One the library accepts but that does not suit the chosen format.
  d.set_source(jpeg);
  d.read_header();
  d.set_format(tessera::Format::rgba);
  // The chosen format promises four bytes per pixel while the library would now deliver one, so
  // start has to throw before any row is laid out wrongly.
  d.get()->output_color_space = CS_GRAY;
  EXPECT_THROW(d.start(), tessera::Error);
  d.abort();
  const std::vector<uint8_t> good = corpus("jpeg/tower.jpg");
  d.set_source(good);
  d.read_header();
  d.start();
  // Three bytes per pixel, although rgba was chosen for the image that was aborted: the earlier
  // format does not carry over, and the new image gets the default one.
  EXPECT_EQ(d.read_image().size(), size_t(d.output_width()) * 3 * d.output_height());
  d.finish();
  // Two bytes cannot hold even one row, and read_rows must throw for that instead of returning 0,
  // which a reading loop could take for no progress.
  std::array<uint8_t, 2> tiny{};
  d.set_source(good);
  d.read_header();
  d.start();
  EXPECT_THROW(d.read_rows(tiny), tessera::Error);
}

// Builds a repeatable pattern in which the row number is mixed into each byte, so that rows
// swapped or shifted by a wrong stride change the result. With a stride of 16, byte 17 lies in row
// 1 and becomes 119 ^ 3 = 116. Values wrap at 256.
tessera::Image test_image(uint32_t width, uint32_t height, tessera::Format format) {
  tessera::Image image;
  image.width = width;
  image.height = height;
  image.format = format;
  image.pixels.resize(image.stride() * height);
  for (size_t i = 0; i < image.pixels.size(); ++i)
    image.pixels[i] = uint8_t((i * 7) ^ (i / image.stride() * 3));
  return image;
}

// The Encoder writes the one-call bytes, to memory and to a stream.
TEST(Wrapper, EncoderWritesTheOneCallBytes) {
  for (tessera::Format format : kFormats) {
    SCOPED_TRACE(static_cast<int>(format));
    const tessera::Image image = test_image(77, 45, format);
    // Quality, subsampling, optimize and progressive come first, in the order of the setters
    // below; the two sets have to be kept equal for the bytes to match.
    const tessera::EncodeOptions options{88, 422, true, true, 4};
    const std::vector<uint8_t> want = tessera::encode(image, options);
    ASSERT_FALSE(want.empty());

    // Threads give the same bytes as one thread (to_file below).
    tessera::Encoder e(image.width, image.height, format);
    e.set_threads(4);
    e.set_quality(88);
    e.set_subsampling(422);
    e.set_optimize(true);
    e.set_progressive();
    e.start();
    // The image is written in two calls: 20 rows with the stride spelled out, then the other 25 of
    // 45 with stride 0, which stands for rows without padding.
    e.write_rows(image.pixels.data(), image.stride(), 20);
    e.write_rows(image.pixels.data() + 20 * image.stride(), 0, image.height - 20);
    EXPECT_TRUE(e.finish() == want);

    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    tessera::Encoder to_file(image.width, image.height, format);
    // With a stream as destination the bytes go there, and finish returns an empty vector. The
    // stream remains the caller's, which rewinds and closes it below.
    to_file.set_destination(file);
    to_file.set_quality(88);
    to_file.set_subsampling(422);
    to_file.set_optimize(true);
    to_file.set_progressive();
    to_file.start();
    to_file.write_rows(image.pixels.data(), 0, image.height);
    EXPECT_TRUE(to_file.finish().empty());
    std::rewind(file);
    // One byte longer than expected, so that fread would return a larger count if the file had
    // extra bytes after the image.
    std::vector<uint8_t> written(want.size() + 1);
    EXPECT_EQ(std::fread(written.data(), 1, written.size(), file), want.size());
    written.resize(want.size());
    EXPECT_TRUE(written == want);
    std::fclose(file);

    const tessera::Image back = tessera::decode(want, {format});
    EXPECT_EQ(back.width, image.width);
    EXPECT_EQ(back.height, image.height);
    EXPECT_TRUE(tessera::info(want).progressive);
    EXPECT_FALSE(tessera::info(want).arithmetic);

    // Fields the setters do not cover go through get(); info names the coding.
    tessera::Encoder arithmetic(image.width, image.height, format);
    arithmetic.get()->use_arithmetic = 1;
    arithmetic.start();
    arithmetic.write_rows(image.pixels.data(), 0, image.height);
    const tessera::Info coded = tessera::info(arithmetic.finish());
    EXPECT_TRUE(coded.arithmetic);
    EXPECT_FALSE(coded.progressive);
  }
}

// Covers an unfinished image, a setter called too late, a missing image, too few pixels and a
// quality out of range. The first Encoder has to work again after its failure.
TEST(Wrapper, EncoderErrorsThrowAndTheObjectRecovers) {
  const tessera::Image image = test_image(32, 32, tessera::Format::rgb);
  tessera::Encoder e(32, 32, tessera::Format::rgb);
  e.start();
  e.write_rows(image.pixels.data(), 0, 16);
  try {
    e.finish();
    ADD_FAILURE() << "no error";
  } catch (const tessera::Error& err) {
    EXPECT_EQ(err.code(), 67);
    EXPECT_STREQ(err.what(), "Application transferred too few scanlines");
  }
  e.abort();
  // The aborted image is gone, so size and format are given again before the next start.
  e.set_image(32, 32, tessera::Format::rgb);
  e.start();
  e.write_rows(image.pixels.data(), 0, 32);
  // The thread count is the library's to check: not once the image started.
  try {
    e.set_threads(2);
    ADD_FAILURE() << "no error";
  } catch (const tessera::Error& err) {
    EXPECT_EQ(err.code(), 20) << err.what();
  }
  // Equality with the one-call bytes shows that neither the 16 rows of the aborted image nor the
  // refused set_threads left a trace in the output.
  EXPECT_TRUE(e.finish() == tessera::encode(image));
  EXPECT_THROW(e.set_subsampling(411), tessera::Error);
  // Built without size or format, so there is no image for a subsampling to apply to, and even 444
  // is refused.
  tessera::Encoder no_image;
  EXPECT_THROW(no_image.set_subsampling(444), tessera::Error);

  tessera::Image short_image = image;
  // A 32 x 32 rgb image needs 3072 bytes. With 10, encode must throw before it reads past the end
  // of the vector.
  short_image.pixels.resize(10);
  EXPECT_THROW(tessera::encode(short_image), tessera::Error);
  try {
    // 101 is one above the top of the quality range; the other values are ordinary, so the quality
    // causes the refusal.
    tessera::encode(image, {101, 420, false, false});
    ADD_FAILURE() << "no error";
  } catch (const tessera::Error& err) {
    EXPECT_EQ(err.code(), TESSERA_ERROR_INVALID_ARGUMENT);
  }
}

// A progressive image spreads its coefficients over several scans, so they are held for the whole
// picture, and a limit of 20000 bytes is too small for that.
TEST(Wrapper, DecoderMemoryLimit) {
  const std::vector<uint8_t> jpeg = corpus("jpeg/tower_progressive.jpg");
  tessera::Decoder d;
  d.set_memory_limit(20000);
  d.set_source(jpeg);
  // Outside the try block on purpose: the header has to fit under the limit, and the refusal
  // belongs to start.
  d.read_header();
  try {
    d.start();
    ADD_FAILURE() << "no error";
  } catch (const tessera::Error& e) {
    // rfind with position 0 can match at the beginning only, which makes it a test for a prefix.
    // The rest of the message is left open.
    EXPECT_EQ(std::string(e.what()).rfind("Memory limit exceeded: ", 0), 0u) << e.what();
  }
  d.abort();
  d.set_memory_limit(0);
  d.set_source(jpeg);
  d.read_header();
  d.start();
  EXPECT_FALSE(d.read_image().empty());
  d.finish();
}

// A datastream for the limits: the progressive file with its last scan
// repeated up to `total` scans, or its frame header claiming 65000 x 65000.
std::vector<uint8_t> with_scans(size_t total) {
  const std::vector<uint8_t> jpeg = corpus("jpeg/video-001.progressive.jpeg");
  tessera::Decoder d;
  d.set_source(jpeg);
  d.read_header();
  d.start();
  // After start, input_scan gives the number of scans in the file as it stands, the count from
  // which the copies are added.
  const size_t original = size_t(d.get()->input_scan);
  // Becomes the offset of the last start-of-scan marker, FF DA. Entropy-coded data cannot imitate
  // it, because JPEG follows each data byte FF with a 00.
  size_t last = 0;
  for (size_t i = 0; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) last = i;
  // The file ends with the two-byte end-of-image marker. It is left off here and added again after
  // the copies, so that the new scans come before it.
  const size_t eoi = jpeg.size() - 2;
  std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + std::ptrdiff_t(eoi));
  // Adds one copy for each scan still wanted. A file of 10 scans taken to 1000 gets 990 copies; if
  // total is no more than the original count, nothing is added.
  for (size_t n = original; n < total; ++n)
    out.insert(out.end(), jpeg.begin() + std::ptrdiff_t(last), jpeg.begin() + std::ptrdiff_t(eoi));
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}
// Overwrites the size in the first baseline or progressive frame header and leaves the rest of the
// file alone, so the header claims far more than the data holds.
std::vector<uint8_t> claiming_65000_square() {
  std::vector<uint8_t> jpeg = corpus("jpeg/video-001.progressive.jpeg");
  for (size_t i = 0; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
      // 0xFDE8 is 65000, written for height and then width. The two fields start five bytes after
      // the marker's FF, behind the marker, the length and the precision byte; the loop bound i +
      // 8 keeps them inside the file.
      const uint8_t size[4] = {0xFD, 0xE8, 0xFD, 0xE8};
      std::copy(size, size + 4, jpeg.begin() + std::ptrdiff_t(i + 5));
      break;
    }
  }
  return jpeg;
}

// A new Decoder refuses what tessera::decode refuses under the default
// limits, with the same code and text, and decodes what it decodes.
TEST(Wrapper, DecoderHasTheDefaultLimitsOfDecode) {
  const struct {
    const char* name;
    std::vector<uint8_t> jpeg;
    const char* refusal;  // nullptr: decodes
  } cases[] = {
      {"scans at the limit", with_scans(TESSERA_DEFAULT_MAX_SCANS), nullptr},
      {"one scan over", with_scans(TESSERA_DEFAULT_MAX_SCANS + 1),
       "Image exceeds the scan limit: more than 1000 scans"},
      {"65000 x 65000", claiming_65000_square(), "Image exceeds the pixel limit: 65000 x 65000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Success and refusal are both recorded as text, so the last comparison also catches one route
    // decoding what the other refuses.
    std::string one_call = "decodes", object = "decodes";
    try {
      tessera::decode(c.jpeg, {tessera::Format::rgb, 8});
    } catch (const tessera::Error& e) {
      EXPECT_EQ(e.code(), TESSERA_ERROR_LIMIT);
      one_call = e.what();
    }
    tessera::Decoder d;
    try {
      d.set_source(c.jpeg);
      d.read_header();
      d.set_scale(8);
      d.start();
      // Reading the rows stays inside the try block, so a refusal that comes after start is
      // recorded as well.
      EXPECT_FALSE(d.read_image().empty());
      d.finish();
    } catch (const tessera::Error& e) {
      EXPECT_EQ(e.code(), TESSERA_ERROR_LIMIT);
      object = e.what();
    }
    EXPECT_EQ(one_call, c.refusal != nullptr ? c.refusal : "decodes");
    EXPECT_EQ(object, one_call);
  }
  // The limit on the allocator is already in force in a new Decoder, before any setter or source.
  EXPECT_EQ(tessera::Decoder().get()->allocator->memory_limit, TESSERA_DEFAULT_MAX_MEMORY);
}

// The setters move the pixel, scan and work limits; 0 lifts them.
TEST(Wrapper, DecoderLimitsAreTheCallersToSet) {
  const std::vector<uint8_t> jpeg = corpus("jpeg/video-001.progressive.jpeg");
  const tessera::Image plain = tessera::decode(jpeg, {tessera::Format::rgb, 8});
  const tessera::Info info = tessera::info(jpeg);
  // Counted at full size in 64 bits. The cases decode at 1/8, yet a limit of one pixel less
  // refuses the image, so the limit applies to the size in the header and not to the reduced
  // output.
  const uint64_t pixels = uint64_t(info.width) * info.height;
  const struct {
    const char* name;
    uint64_t max_pixels;
    int32_t max_scans;
    uint64_t max_work;
    const char* refusal;  // nullptr: decodes
  } cases[] = {
      {"pixels one short", pixels - 1, 0, 0, "Image exceeds the pixel limit: "},
      {"pixels exactly", pixels, 0, 0, nullptr},
      {"two scans", 0, 2, 0, "Image exceeds the scan limit: more than 2 scans"},
      {"work of 100 blocks", 0, 0, 100, "Work limit exceeded: "},
      {"work of the default", 0, 0, TESSERA_DEFAULT_MAX_WORK, nullptr},
      {"no limits", 0, 0, 0, nullptr},
  };
  // Five scans over the default limit, so this file decodes only if a scan limit of 0 really lifts
  // the limit that a new Decoder starts with.
  const std::vector<uint8_t> many = with_scans(TESSERA_DEFAULT_MAX_SCANS + 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tessera::Decoder d;
    d.set_pixel_limit(c.max_pixels);
    d.set_scan_limit(c.max_scans);
    d.set_work_limit(c.max_work);
    // Without limits, even the file of 1005 scans decodes.
    const bool unlimited = c.max_scans == 0 && c.max_pixels == 0 && c.max_work == 0;
    d.set_source(unlimited ? many : jpeg);
    // Not in the try block: a low limit must still let the header be read, and the refusal is
    // expected from start or from reading rows.
    d.read_header();
    d.set_scale(8);
    std::string outcome = "decodes";
    try {
      d.start();
      const std::vector<uint8_t> rows = d.read_image();
      // The file with repeated scans is a different datastream from the one behind plain, so its
      // pixels are not compared.
      if (!unlimited) {
        EXPECT_TRUE(rows == plain.pixels);
      }
      d.finish();
    } catch (const tessera::Error& e) {
      // The work limit is the library's own message; the others the wrapper's.
      EXPECT_EQ(e.code(), c.max_work != 0 ? 131 : TESSERA_ERROR_LIMIT) << e.what();
      outcome = e.what();
      d.abort();
    }
    if (c.refusal == nullptr) {
      EXPECT_EQ(outcome, "decodes");
    } else {
      // Compares the beginning only, since some of the expected texts stop before the figures that
      // the messages go on to give.
      EXPECT_EQ(outcome.rfind(c.refusal, 0), 0u) << outcome;
    }
  }
}

// Objects move; the moved-to one keeps working.
TEST(Wrapper, ObjectsMove) {
  const std::vector<uint8_t> jpeg = corpus("jpeg/tower.jpg");
  tessera::Decoder first;
  first.set_source(jpeg);
  first.read_header();
  // The source and the header already read have to move along: second goes straight to start
  // without setting either again.
  tessera::Decoder second = std::move(first);
  second.start();
  EXPECT_FALSE(second.read_image().empty());
  second.finish();

  const tessera::Image image = test_image(16, 16, tessera::Format::gray);
  tessera::Encoder e(16, 16, tessera::Format::gray);
  // The size and format given to the first constructor must come across, since moved is started
  // without set_image.
  tessera::Encoder moved(std::move(e));
  moved.start();
  moved.write_rows(image.pixels.data(), 0, 16);
  EXPECT_TRUE(moved.finish() == tessera::encode(image));
}

// 16-bit samples: lossless in, the same bytes out, the precision and the
// predictor in Info and Image; the streaming classes take these formats too.
TEST(Wrapper, SixteenBitFormatsGoLossless) {
  for (tessera::Format format : {tessera::Format::gray16, tessera::Format::rgb16}) {
    tessera::Image image;
    image.width = 19;
    image.height = 7;
    image.format = format;
    // stride counts bytes and a 16-bit sample takes two, so half the stride is the number of
    // samples in a row: 19 for gray16 and 57 for rgb16.
    std::vector<uint16_t> samples(image.stride() / 2 * image.height);
    // The product is cut to 32 bits and shifted right by 20, which leaves 12 bits, so each sample
    // lies in 0 to 4095 and fits the precision of 12 set below. Sample 1, for instance, is 2531.
    for (size_t i = 0; i < samples.size(); ++i)
      samples[i] = uint16_t(uint32_t(i * 2654435761u) >> 20);
    image.pixels.resize(samples.size() * 2);
    // Image keeps its pixels as bytes, so the samples are copied in the byte order of the machine,
    // and decoded ones are compared in that order too.
    std::memcpy(image.pixels.data(), samples.data(), image.pixels.size());
    tessera::EncodeOptions options;
    options.lossless = 3;
    options.precision = 12;
    const std::vector<uint8_t> jpeg = tessera::encode(image, options);
    const tessera::Info info = tessera::info(jpeg);
    EXPECT_EQ(info.precision, 12);
    EXPECT_EQ(info.lossless, 3);
    const tessera::Image back = tessera::decode(jpeg, {format});
    EXPECT_EQ(back.precision, 12);
    EXPECT_TRUE(back.pixels == image.pixels);
  }
  // The streaming classes write and read the same samples, Huffman- and
  // arithmetic-coded, the bytes those of tessera::encode.
  for (tessera::Format format : {tessera::Format::gray16, tessera::Format::rgb16}) {
    const uint32_t channels = format == tessera::Format::gray16 ? 1 : 3;
    std::vector<uint16_t> samples(size_t(23) * 9 * channels);
    // The mask keeps 13 bits, 0 to 8191, to match set_precision(13). Sample 2 is 81006 >> 3 =
    // 10125, masked to 1933.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint16_t((i * 40503u >> 3) & 8191);
    for (bool arithmetic : {false, true}) {
      tessera::Encoder e(23, 9, format);
      // Predictor 6 and a point transform of 1, the same pair as in the options below; the second
      // value makes the coding drop the lowest bit of each sample.
      e.set_lossless(6, 1);
      e.set_precision(13);
      e.set_arithmetic(arithmetic);
      e.start();
      // write_rows takes bytes for 16-bit formats too; stride 0 again means packed rows, here 23
      // samples of two bytes per channel.
      e.write_rows(reinterpret_cast<const uint8_t*>(samples.data()), 0, 9);
      const std::vector<uint8_t> jpeg = e.finish();
      tessera::EncodeOptions options;
      options.lossless = 6;
      options.point_transform = 1;
      options.precision = 13;
      options.arithmetic = arithmetic;
      tessera::Image image;
      image.width = 23;
      image.height = 9;
      image.format = format;
      image.pixels.resize(samples.size() * 2);
      std::memcpy(image.pixels.data(), samples.data(), image.pixels.size());
      EXPECT_TRUE(jpeg == tessera::encode(image, options)) << arithmetic;
      EXPECT_EQ(tessera::info(jpeg).arithmetic, arithmetic);

      tessera::Decoder d;
      d.set_source(jpeg);
      d.read_header();
      d.set_format(format);
      d.start();
      EXPECT_EQ(d.precision(), 13);
      EXPECT_TRUE(d.lossless());
      std::vector<uint16_t> back(samples.size());
      std::vector<uint8_t> bytes = d.read_image();
      // Has to stop the test on a mismatch, because the memcpy below writes bytes.size() bytes
      // into back.
      ASSERT_EQ(bytes.size(), back.size() * 2);
      std::memcpy(back.data(), bytes.data(), bytes.size());
      d.finish();
      // The point transform of 1 costs the lowest bit, so the expected value is the sample with
      // that bit cleared: 1933 comes back as 1932.
      for (size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(back[i], samples[i] >> 1 << 1) << i;
      // 8-bit formats of the same image: tessera::decode's rescaled
      // pixels; scaled, its box means (read a row at a time).
      for (tessera::Format small : kFormats) {
        // The same Decoder takes the file again for each format and scale; after finish, a new
        // source and header are enough.
        d.set_source(jpeg);
        d.read_header();
        d.set_format(small);
        d.start();
        EXPECT_TRUE(d.read_image() == tessera::decode(jpeg, {small}).pixels);
        d.finish();
      }
      for (int scale : {2, 4, 8}) {
        d.set_source(jpeg);
        d.read_header();
        d.set_format(format);
        d.set_scale(scale);
        d.start();
        const tessera::Image want = tessera::decode(jpeg, {format, scale});
        EXPECT_EQ(d.output_width(), want.width);
        EXPECT_EQ(d.output_height(), want.height);
        std::vector<uint8_t> got;
        std::vector<uint8_t> row(d.row_bytes());
        // Ends when output_row reaches the scaled height. The assertion inside also guards the
        // loop: a read that returned no row would otherwise repeat forever.
        while (d.output_row() < d.output_height()) {
          ASSERT_EQ(d.read_rows(row), 1u);
          got.insert(got.end(), row.begin(), row.end());
        }
        d.finish();
        EXPECT_TRUE(got == want.pixels) << scale;
      }
    }
  }
  // 8-bit images in 16-bit formats: their samples widened.
  const std::vector<uint8_t> photo = corpus("jpeg/tower.jpg");
  for (tessera::Format format : {tessera::Format::gray16, tessera::Format::rgb16}) {
    tessera::Decoder d;
    d.set_source(photo);
    d.read_header();
    d.set_format(format);
    d.start();
    const std::vector<uint8_t> wide = d.read_image();
    d.finish();
    EXPECT_TRUE(wide == tessera::decode(photo, {format}).pixels);
  }
  tessera::Encoder e(4, 4, tessera::Format::rgb16);
  EXPECT_THROW(e.start(), tessera::Error);  // not lossless
}

// 12-bit DCT through the 16-bit formats: precision 12 without lossless, the
// samples back within the transforms' rounding, the precision in Info.
TEST(Wrapper, TwelveBitDct) {
  tessera::Image image;
  image.width = 24;
  image.height = 16;
  image.format = tessera::Format::gray16;
  std::vector<uint16_t> samples(image.stride() / 2 * image.height);
  // A ramp from left to right, the same in each row because the image is 24 wide. Its top value is
  // 23 * 170 = 3910, below the 12-bit maximum of 4095.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint16_t((i % 24) * 170);
  image.pixels.resize(samples.size() * 2);
  std::memcpy(image.pixels.data(), samples.data(), image.pixels.size());
  tessera::EncodeOptions options;
  // Precision 12 with lossless left at its default selects the DCT coding, which the check of
  // info.lossless against 0 confirms.
  options.precision = 12;
  options.quality = 95;
  const std::vector<uint8_t> jpeg = tessera::encode(image, options);
  const tessera::Info info = tessera::info(jpeg);
  EXPECT_EQ(info.precision, 12);
  EXPECT_EQ(info.lossless, 0);
  const tessera::Image back = tessera::decode(jpeg, {tessera::Format::gray16});
  EXPECT_EQ(back.precision, 12);
  // Guards the copy below, which takes its length from the decoded image but its room from the
  // original samples.
  ASSERT_EQ(back.pixels.size(), image.pixels.size());
  std::vector<uint16_t> decoded(samples.size());
  std::memcpy(decoded.data(), back.pixels.data(), back.pixels.size());
  // The DCT coding is lossy even at quality 95, so each sample may be off by up to 64 on the
  // 12-bit scale, which corresponds to 4 steps in 8 bits.
  for (size_t i = 0; i < samples.size(); ++i)
    EXPECT_LE(std::abs(int(decoded[i]) - int(samples[i])), 64) << i;
}

}  // namespace
