// One-call decoding and encoding against the full API driven by hand: the
// same pixels in every format and scale on the repository's files, the same
// bytes for every encoding option, the same results from many threads, and
// errors (never crashes or leaks) for garbage, empty, cut and oversized input.
#include "simple/one_call.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/encode_harness.h"
#include "support/image_oracle.h"
#include "support/memory_sink.h"
#include "support/test_errors.h"

namespace tessera_test {
namespace {

using tessera::one_call_format_bytes;
using tessera::one_call_memory_limit;

// The outcome of one decode, with the pixels copied into owned storage so that it outlives the
// library's buffer. The code starts at -1, so a result that was never filled in can't pass for
// success.
struct decoded {
  int code = -1;
  std::string message;
  std::vector<uint8_t> pixels;
  uint32_t width = 0;
  uint32_t height = 0;
  tessera_decode_report report{};
};

// Runs one decode and checks what must hold on failure too: no pixel buffer and a zero width. A
// limit left at 0 selects the library's default, so most tests leave both limits out. The report
// is filled even for a failed call, and tests read header facts from it.
decoded one_call_decode(const std::vector<uint8_t>& jpeg, int format, int scale,
                        size_t max_memory = 0, uint64_t max_pixels = 0) {
  decoded d;
  tessera_decode_options options = TESSERA_DECODE_OPTIONS_INIT;
  options.format = format;
  options.scale_denominator = scale;
  options.max_memory = max_memory;
  options.max_pixels = max_pixels;
  uint8_t* pixels = nullptr;
  char message[JPEG_MESSAGE_LENGTH];
  options.report = &d.report;
  d.code = tessera_decode(jpeg.data(), jpeg.size(), &options, &pixels, &d.width, &d.height, message,
                          sizeof(message));
  d.message = message;
  // The format's byte count is asked for only after success, because some tests pass formats that
  // don't exist. The widening to size_t comes first so that the product isn't computed in 32 bits.
  if (d.code == 0) {
    const size_t bytes = size_t(d.width) * d.height * size_t(one_call_format_bytes(format));
    d.pixels.assign(pixels, pixels + bytes);
  } else {
    EXPECT_EQ(pixels, nullptr);
    EXPECT_EQ(d.width, 0u);
  }
  // Reached on both paths; after a failure the pointer is the null checked above.
  tessera_free(pixels);
  // The profile is the caller's to free; the comparisons here want the rest.
  tessera_free(d.report.icc_profile);
  // The report is returned by value inside d, so without this every caller would receive a pointer
  // to freed memory.
  d.report.icc_profile = nullptr;
  return d;
}

// The full API's RGB result (three bytes, repacked from B,G,R,X by the
// oracle) in the layout of a one-call format.
std::vector<uint8_t> expected_layout(const plain_image& rgb, int format) {
  // Handles the three colour layouts only: whatever is neither RGB nor RGBA is written as BGRA.
  // Callers work out the gray expectation themselves before getting here.
  if (format == TESSERA_RGB) return rgb.pixels;
  std::vector<uint8_t> out;
  out.reserve(size_t(rgb.width) * rgb.height * 4);
  // The bound i + 2 < size stops before an incomplete last pixel. The fourth byte is expected to
  // be 255, fully opaque, since the source has no alpha.
  for (size_t i = 0; i + 2 < rgb.pixels.size(); i += 3) {
    const uint8_t r = rgb.pixels[i], g = rgb.pixels[i + 1], b = rgb.pixels[i + 2];
    if (format == TESSERA_RGBA) {
      out.insert(out.end(), {r, g, b, 255});
    } else {
      out.insert(out.end(), {b, g, r, 255});
    }
  }
  return out;
}

// Each path runs through both parameterized tests below and also becomes part of the test's name,
// so a new entry must stay unique after its punctuation is replaced by underscores.
const char* const kCorpusFiles[] = {
    "jpeg/tower.jpg",
    "jpeg/tower_grayscale.jpg",
    "jpeg/tower_progressive.jpg",
    "jpeg/video-001.221212.jpeg",
    "jpeg/video-001.cmyk.jpeg",
    "jpeg/video-001.jpeg",
    "jpeg/video-001.progressive.jpeg",
    "jpeg/video-001.progressive.truncated.jpeg",
    "jpeg/video-001.q50.410.jpeg",
    "jpeg/video-001.q50.410.progressive.jpeg",
    "jpeg/video-001.q50.411.jpeg",
    "jpeg/video-001.q50.411.progressive.jpeg",
    "jpeg/video-001.q50.420.jpeg",
    "jpeg/video-001.q50.420.progressive.jpeg",
    "jpeg/video-001.q50.422.jpeg",
    "jpeg/video-001.q50.422.progressive.jpeg",
    "jpeg/video-001.q50.440.jpeg",
    "jpeg/video-001.q50.440.progressive.jpeg",
    "jpeg/video-001.q50.444.jpeg",
    "jpeg/video-001.q50.444.progressive.jpeg",
    "jpeg/video-001.rgb.jpeg",
    "jpeg/video-001.separate.dc.progression.jpeg",
    "jpeg/video-001.separate.dc.progression.progressive.jpeg",
    "jpeg/video-005.gray.jpeg",
    "jpeg/video-005.gray.q50.2x2.jpeg",
    "jpeg/video-005.gray.q50.2x2.progressive.jpeg",
    "jpeg/video-005.gray.q50.jpeg",
    "jpeg/video-005.gray.q50.progressive.jpeg",
    "photo/cups-2560x1600-422-progressive.jpg",
    "photo/evening-2560x1600-420.jpg",
    "photo/night-2560x1600-444-progressive.jpg",
};

// Holds no state; it exists so that the tests can take a corpus path from GetParam.
class OneCallCorpus : public testing::TestWithParam<const char*> {};

// Luminance in 16-bit fixed point. The weights add up to 65536, so white stays 255, and 32768
// rounds to nearest: pure red gives (19595 * 255 + 32768) >> 16 = 76. The gray format is compared
// with this for equality, so the constants can't be changed for near equivalents.
uint8_t luma(uint32_t r, uint32_t g, uint32_t b) {
  return uint8_t((19595 * r + 38470 * g + 7471 * b + 32768) >> 16);
}

// RGB-coded and CMYK datastreams, which the full API delivers only as their
// own components: the one-call RGB is close to stb_image's (inverted CMYK,
// as Adobe writes it; the two differ only in their inverse DCTs), and the
// other formats follow from it exactly.
void check_converted_here(const std::vector<uint8_t>& jpeg, int scale, const decoded& base) {
  // A failed ASSERT leaves only this helper; the calling test goes on with its next scale.
  ASSERT_EQ(base.code, 0) << base.message;
  plain_image ours;
  ours.width = base.width;
  ours.height = base.height;
  ours.channels = 3;
  ours.pixels = base.pixels;
  plain_image theirs = stb_decode_jpeg(jpeg, 3);
  ASSERT_FALSE(theirs.empty());
  // The reference is decoded at full size and then averaged down in blocks. That only approximates
  // a scaled decode, which is why the bound below falls from 50 to 28 dB once the scale is above
  // 1.
  if (scale > 1) theirs = box_downscale(theirs, uint32_t(scale));
  ASSERT_EQ(theirs.width, ours.width);
  ASSERT_EQ(theirs.height, ours.height);
  EXPECT_GT(psnr(ours, theirs), scale == 1 ? 50.0 : 28.0);
  // Only the RGB result is compared with the outside decoder. The other formats must follow from
  // it exactly, so a wrong channel order or rounding can't hide within the PSNR tolerance.
  for (int format : {TESSERA_GRAY, TESSERA_RGBA, TESSERA_BGRA}) {
    SCOPED_TRACE(testing::Message() << "format " << format);
    const decoded got = one_call_decode(jpeg, format, scale);
    ASSERT_EQ(got.code, 0) << got.message;
    std::vector<uint8_t> want;
    if (format == TESSERA_GRAY) {
      for (size_t i = 0; i + 2 < base.pixels.size(); i += 3)
        want.push_back(luma(base.pixels[i], base.pixels[i + 1], base.pixels[i + 2]));
    } else {
      want = expected_layout(ours, format);
    }
    EXPECT_TRUE(got.pixels == want);
  }
}

// Every format at every scale gives the full API's pixels, or the full
// API's error; warnings and the header facts come through the report.
TEST_P(OneCallCorpus, DecodesLikeTheFullApi) {
  const std::vector<uint8_t> jpeg = read_corpus_file(GetParam());
  ASSERT_FALSE(jpeg.empty());
  for (int scale : {1, 2, 4, 8}) {
    // The reference is decoded twice per scale, once in colour and once in gray. The three colour
    // formats share the first result and differ only in how expected_layout arranges it.
    oracle_decode_options rgb_options;
    rgb_options.scale_denom = uint32_t(scale);
    oracle_decode_options gray_options = rgb_options;
    gray_options.out_space = CS_GRAY;
    const tessera_decode_result rgb = decode_with_tessera(jpeg, rgb_options);
    const tessera_decode_result gray = decode_with_tessera(jpeg, gray_options);
    const decoded base = one_call_decode(jpeg, TESSERA_RGB, scale);
    const int space = base.report.color_space;
    // When the full API refuses RGB output for RGB, CMYK or YCCK data, the one-call decoder still
    // converts it, so there is no reference to match and the separate check takes over. A refusal
    // for any other colour space falls through to the loop, which then expects the same error.
    if (!rgb.ok && (space == CS_RGB || space == CS_CMYK || space == CS_YCCK)) {
      SCOPED_TRACE(testing::Message() << GetParam() << " 1/" << scale);
      check_converted_here(jpeg, scale, base);
      continue;
    }
    for (int format : {TESSERA_GRAY, TESSERA_RGB, TESSERA_RGBA, TESSERA_BGRA}) {
      SCOPED_TRACE(testing::Message() << GetParam() << " 1/" << scale << " format " << format);
      const tessera_decode_result& ref = format == TESSERA_GRAY ? gray : rgb;
      const decoded got = one_call_decode(jpeg, format, scale);
      if (!ref.ok) {
        // Code and text must both match, so the one-call layer may not replace or reword the
        // library's errors.
        EXPECT_EQ(got.code, ref.error_code);
        EXPECT_EQ(got.message, ref.error_text);
        continue;
      }
      ASSERT_EQ(got.code, 0) << got.message;
      EXPECT_EQ(got.message, "");
      EXPECT_EQ(got.width, ref.image.width);
      EXPECT_EQ(got.height, ref.image.height);
      const std::vector<uint8_t> want =
          format == TESSERA_GRAY ? ref.image.pixels : expected_layout(ref.image, format);
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing whole pixel buffers; the trace
      // already names the file, scale and format.
      EXPECT_TRUE(got.pixels == want);
      EXPECT_EQ(got.report.warnings, int(ref.warnings.size()));
      EXPECT_EQ(got.report.first_warning, ref.warnings.empty() ? 0 : ref.warnings[0]);
      // The text must be empty exactly when there are no warnings, so it is tested in both
      // directions.
      EXPECT_EQ(got.report.first_warning_text[0] == '\0', ref.warnings.empty());
    }
  }
}

// The header facts without decoding, and the same facts in the report.
TEST_P(OneCallCorpus, InfoReadsOnlyTheHeader) {
  const std::vector<uint8_t> jpeg = read_corpus_file(GetParam());
  // The handler is declared before the decompressor that points to it, so it outlives it, and it
  // is attached before the create call so that errors raised there already reach it.
  test_error_handler errors;
  jpeg_decompressor obj{};
  obj.error_handler = errors.get();
  jpeg_create_decompress(&obj);
  tessera_memory_source(&obj, jpeg.data(), jpeg.size());
  jpeg_read_header(&obj, 1);
  uint32_t width = 0, height = 0;
  int components = 0;
  // Starts out non-empty so that the check below proves a successful call writes an empty string
  // and doesn't just leave the buffer alone.
  char message[8] = "x";
  EXPECT_EQ(tessera_info(jpeg.data(), jpeg.size(), &width, &height, &components, message,
                         sizeof(message)),
            0);
  EXPECT_STREQ(message, "");
  EXPECT_EQ(width, obj.image_width);
  EXPECT_EQ(height, obj.image_height);
  EXPECT_EQ(components, obj.component_count);
  // Decoding at 1/8 shows that the report gives the size stored in the file: the comparisons are
  // with the header's width and height, not with the reduced output size.
  const decoded d = one_call_decode(jpeg, TESSERA_RGB, 8);
  EXPECT_EQ(d.report.image_width, obj.image_width);
  EXPECT_EQ(d.report.image_height, obj.image_height);
  EXPECT_EQ(d.report.components, obj.component_count);
  EXPECT_EQ(d.report.color_space, int(obj.file_color_space));
  EXPECT_EQ(d.report.progressive, obj.progressive ? 1 : 0);
  EXPECT_EQ(d.report.arithmetic, obj.use_arithmetic ? 1 : 0);
  jpeg_destroy_decompress(&obj);
}

INSTANTIATE_TEST_SUITE_P(Files, OneCallCorpus, testing::ValuesIn(kCorpusFiles),
                         [](const testing::TestParamInfo<const char*>& param) {
                           // Test names may hold only letters, digits and underscores, so
                           // everything else is replaced: jpeg/tower.jpg becomes jpeg_tower_jpg.
                           // The cast to unsigned char is needed because isalnum is undefined for
                           // negative values.
                           std::string name = param.param;
                           for (char& c : name)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

TEST(OneCallDecode, CutDatastreamDecodesWithItsWarnings) {
  std::vector<uint8_t> jpeg = read_corpus_file("jpeg/video-001.jpeg");
  jpeg.resize(jpeg.size() * 2 / 3);  // inside the entropy-coded data
  const decoded d = one_call_decode(jpeg, TESSERA_RGB, 1);
  ASSERT_EQ(d.code, 0) << d.message;
  // How many warnings follow depends on where the cut falls, so only a minimum is asked for. The
  // first one is fixed: it must be the premature end, by number and by text.
  EXPECT_GE(d.report.warnings, 1);
  EXPECT_EQ(d.report.first_warning, 120);
  EXPECT_STREQ(d.report.first_warning_text, "Premature end of JPEG file");
}

// Neither warnings nor errors reach the standard error stream (the default
// handler would write the first warning and the error text there).
TEST(OneCallDecode, WritesNothingToStandardError) {
  std::vector<uint8_t> cut = read_corpus_file("jpeg/video-001.jpeg");
  cut.resize(cut.size() / 2);
  const std::vector<uint8_t> garbage = {1, 2, 3, 4};
  // The file is read before the capture starts and the results are checked after it ends, so the
  // captured text covers just the two decodes, one that warns and one that fails.
  testing::internal::CaptureStderr();
  const decoded damaged = one_call_decode(cut, TESSERA_RGB, 1);
  const decoded failed = one_call_decode(garbage, TESSERA_RGB, 1);
  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_EQ(damaged.code, 0);
  EXPECT_GE(damaged.report.warnings, 1);
  EXPECT_EQ(failed.code, 53);
  EXPECT_EQ(written, "");
}

TEST(OneCallDecode, CleanFileHasNoWarnings) {
  const decoded d = one_call_decode(read_corpus_file("jpeg/tower.jpg"), TESSERA_RGB, 1);
  ASSERT_EQ(d.code, 0) << d.message;
  EXPECT_EQ(d.report.warnings, 0);
  EXPECT_EQ(d.report.first_warning, 0);
}

// Every prefix of a file fails with a message or decodes with warnings; a
// prefix that ends inside the header always fails; nothing is handed out
// on failure (the sanitizer build checks that nothing leaks).
TEST(OneCallDecode, EveryPrefixFailsCleanlyOrWarns) {
  const std::vector<uint8_t> jpeg = read_corpus_file("jpeg/video-001.q50.420.jpeg");
  // Finds the first start-of-scan marker, FF DA, by a plain byte search. Everything before it is
  // header, which is the boundary the loop below relies on; the assertion after the search catches
  // a file without one.
  size_t first_sos = 0;
  for (size_t i = 0; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) {
      first_sos = i;
      break;
    }
  ASSERT_GT(first_sos, 0u);
  // Past the header the prefixes are sampled, under a hundred of them whatever the file size. The
  // + 1 keeps the step above zero for very small files, where the loop would otherwise never end.
  const size_t step = jpeg.size() / 97 + 1;
  // Up to 16 bytes past the marker every length is tried. That steps through the whole scan
  // header, which takes 14 bytes with its marker for three components.
  for (size_t n = 0; n < jpeg.size(); n += (n < first_sos + 16 ? 1 : step)) {
    SCOPED_TRACE(testing::Message() << "prefix " << n);
    const std::vector<uint8_t> prefix(jpeg.begin(), jpeg.begin() + std::ptrdiff_t(n));
    const decoded d = one_call_decode(prefix, TESSERA_RGBA, 1);
    // A prefix of n bytes ends before index n, so n == first_sos still stops just short of the
    // marker and holds no scan at all.
    if (n <= first_sos) {
      EXPECT_NE(d.code, 0);
      EXPECT_FALSE(d.message.empty());
    }
    // Every prefix lacks at least the file's last byte, so a decode that succeeds must have
    // noticed something missing.
    if (d.code == 0) {
      EXPECT_GE(d.report.warnings, 1);
    }
  }
}

TEST(OneCallDecode, BadInputGivesTheLibraryMessages) {
  // A null text means that only failure is required; the code in such a row is a filler and isn't
  // compared.
  struct bad_case {
    const char* name;
    std::vector<uint8_t> bytes;
    int code;
    const char* text;
  };
  const bad_case cases[] = {
      {"empty", {}, 42, "Empty input file"},
      {"garbage",
       {'G', 'I', 'F', '8', '9', 'a', 0, 0},
       53,
       "Not a JPEG file: starts with 0x47 0x49"},
      {"only SOI", {0xFF, 0xD8}, 0, nullptr},
      {"SOI then EOI", {0xFF, 0xD8, 0xFF, 0xD9}, 51, "JPEG datastream contains no image"},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.name);
    const decoded d = one_call_decode(c.bytes, TESSERA_RGB, 1);
    EXPECT_NE(d.code, 0);
    if (c.text != nullptr) {
      EXPECT_EQ(d.code, c.code);
      EXPECT_EQ(d.message, c.text);
    }
    // The outputs start at 7 so that the zeros checked below must have been written by the failing
    // call.
    uint32_t w = 7, h = 7;
    int comps = 7;
    EXPECT_NE(tessera_info(c.bytes.data(), c.bytes.size(), &w, &h, &comps, nullptr, 0), 0);
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(comps, 0);
  }
  // No data pointer at all reads as empty input.
  uint8_t* pixels = nullptr;
  uint32_t w = 0, h = 0;
  // Null options are accepted as well, so what is reported here is the empty input and not a bad
  // argument.
  EXPECT_EQ(tessera_decode(nullptr, 0, nullptr, &pixels, &w, &h, nullptr, 0), 42);
}

// A message buffer gets the text cut to its size; none at all is fine.
TEST(OneCallDecode, MessageIsCutToTheCallersBuffer) {
  const std::vector<uint8_t> garbage = {'x', 'y', 'z'};
  uint8_t* pixels = nullptr;
  uint32_t w = 0, h = 0;
  // The buffer has nine bytes but the call is told five: four characters and the terminator fit,
  // giving "Not ". The '#' at index 5 shows that nothing was written beyond the stated size.
  char small[9];
  std::memset(small, '#', sizeof(small));
  EXPECT_EQ(tessera_decode(garbage.data(), garbage.size(), nullptr, &pixels, &w, &h, small, 5), 53);
  EXPECT_STREQ(small, "Not ");
  EXPECT_EQ(small[5], '#');
  EXPECT_EQ(tessera_decode(garbage.data(), garbage.size(), nullptr, &pixels, &w, &h, nullptr, 0),
            53);
}

// A frame header claiming a huge image is refused at the pixel limit before
// any image memory is taken; a caller's own limits are honoured.
TEST(OneCallDecode, LimitsRefuseBeforeDecoding) {
  std::vector<uint8_t> jpeg = read_corpus_file("jpeg/video-001.progressive.jpeg");
  const decoded plain = one_call_decode(jpeg, TESSERA_RGB, 1);
  ASSERT_EQ(plain.code, 0);
  // One factor is widened first so that the product is computed in 64 bits, the type of the limit.
  const uint64_t pixels = uint64_t(plain.width) * plain.height;

  // Checks both sides of the boundary: one pixel fewer than the image has is refused, and exactly
  // its pixel count is accepted, so the limit is inclusive.
  decoded d = one_call_decode(jpeg, TESSERA_RGB, 1, 0, pixels - 1);
  EXPECT_EQ(d.code, TESSERA_ERROR_LIMIT);
  EXPECT_EQ(d.message, "Image exceeds the pixel limit: " + std::to_string(plain.width) + " x " +
                           std::to_string(plain.height));
  EXPECT_EQ(one_call_decode(jpeg, TESSERA_RGB, 1, 0, pixels).code, 0);

  // The progressive file needs its coefficients in memory: 4 KB is too little.
  d = one_call_decode(jpeg, TESSERA_RGB, 1, 4096, 0);
  EXPECT_EQ(d.code, TESSERA_ERROR_LIMIT);
  // A find at position 0 only is a starts-with test. The byte count that follows depends on the
  // decoder's needs, so it is left open.
  EXPECT_EQ(d.message.rfind("Image exceeds the memory limit: needs ", 0), 0u) << d.message;

  // A sequential file within the pixel limit, over a tiny memory limit: the
  // allocator's refusal comes back as a limit too.
  d = one_call_decode(read_corpus_file("jpeg/tower.jpg"), TESSERA_RGB, 1, 10000, 0);
  EXPECT_EQ(d.code, TESSERA_ERROR_LIMIT);
  EXPECT_EQ(d.message.rfind("Memory limit exceeded: ", 0), 0u) << d.message;
  // The same file decodes under a limit of 4000000 bytes, so the refusal above came from the limit
  // and not from the file.
  EXPECT_EQ(one_call_decode(read_corpus_file("jpeg/tower.jpg"), TESSERA_RGB, 1, 4000000, 0).code,
            0);

  // 65000 x 65000 in the frame header: over the default pixel limit.
  for (size_t i = 0; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
      // In a frame header the marker, two length bytes and the precision byte come first, so the
      // height lies at offsets 5 and 6 and the width at 7 and 8, high byte first. FD E8 is 0xFDE8
      // = 65000. The rest of the file stays as it was, so only the claimed size can cause the
      // refusal.
      jpeg[i + 5] = 0xFD;
      jpeg[i + 6] = 0xE8;
      jpeg[i + 7] = 0xFD;
      jpeg[i + 8] = 0xE8;
      break;
    }
  }
  d = one_call_decode(jpeg, TESSERA_RGB, 1);
  EXPECT_EQ(d.code, TESSERA_ERROR_LIMIT);
  // The claimed width is reported although the image is refused, so a caller can see what was
  // turned down.
  EXPECT_EQ(d.report.image_width, 65000u);
}

// A progressive datastream whose last scan is repeated: refused above the
// scan limit before the scan after the limit is read, decoded at the limit.
TEST(OneCallDecode, ScanLimitStopsEndlessProgressions) {
  const std::vector<uint8_t> jpeg = read_corpus_file("jpeg/video-001.progressive.jpeg");
  // Positions of FF DA in the file. Only the last one is used for cutting, and it can be relied on
  // because entropy-coded data writes a zero byte after each FF and so never contains this pair.
  std::vector<size_t> scans;
  for (size_t i = 0; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) scans.push_back(i);
  ASSERT_GE(scans.size(), 2u);
  // The slicing below assumes that the file ends with its end-of-image marker and nothing after
  // it, so that is checked first.
  ASSERT_EQ(jpeg[jpeg.size() - 2], 0xFF);
  ASSERT_EQ(jpeg[jpeg.size() - 1], 0xD9);
  const size_t eoi = jpeg.size() - 2;
  // Runs from the last scan header up to the end-of-image marker, so a copy carries both the
  // header and its coded data and can be appended as a complete scan.
  const std::vector<uint8_t> last_scan(jpeg.begin() + std::ptrdiff_t(scans.back()),
                                       jpeg.begin() + std::ptrdiff_t(eoi));
  // The scans as the library counts them (a marker segment may hold FF DA too).
  test_error_handler errors;
  jpeg_decompressor obj{};
  obj.error_handler = errors.get();
  jpeg_create_decompress(&obj);
  tessera_memory_source(&obj, jpeg.data(), jpeg.size());
  jpeg_read_header(&obj, 1);
  jpeg_start_decompress(&obj);
  // This count is the base for the padding below. If it were off by one, both generated files
  // would miss the limit by one and the two results would no longer test the boundary.
  const size_t original = size_t(obj.input_scan);
  jpeg_destroy_decompress(&obj);
  // Rebuilds the file without its end marker, appends the last scan until the total is reached,
  // then closes it again. A file of 10 scans asked for 1000 gets 990 copies; a total at or below
  // the original count adds none.
  auto with_scans = [&](size_t total) {
    std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + std::ptrdiff_t(eoi));
    for (size_t n = original; n < total; ++n)
      out.insert(out.end(), last_scan.begin(), last_scan.end());
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
  };
  // The pixels aren't examined here, only the code and the warnings, so the smallest output scale
  // is enough.
  const decoded at_limit = one_call_decode(with_scans(TESSERA_DEFAULT_MAX_SCANS), TESSERA_RGB, 8);
  EXPECT_EQ(at_limit.code, 0) << at_limit.message;
  const decoded over = one_call_decode(with_scans(TESSERA_DEFAULT_MAX_SCANS + 1), TESSERA_RGB, 8);
  EXPECT_EQ(over.code, TESSERA_ERROR_LIMIT);
  EXPECT_EQ(over.message, "Image exceeds the scan limit: more than 1000 scans");
  // The repeated scans warn when they are decoded; the refused file was
  // counted before any of them was.
  EXPECT_GT(at_limit.report.warnings, 0);
  EXPECT_EQ(over.report.warnings, 0) << over.report.first_warning_text;
}

TEST(OneCallDecode, MemoryLimitMapping) {
  // Zero selects the default, values that fit pass unchanged, and larger ones are capped at
  // INT32_MAX. The step from INT32_MAX to INT32_MAX + 1 matters most: a bare conversion to a
  // signed 32-bit value would turn the limit negative there.
  EXPECT_EQ(one_call_memory_limit(0), TESSERA_DEFAULT_MAX_MEMORY);
  EXPECT_EQ(one_call_memory_limit(12345), 12345);
  EXPECT_EQ(one_call_memory_limit(size_t(INT32_MAX)), INT32_MAX);
  EXPECT_EQ(one_call_memory_limit(size_t(INT32_MAX) + 1), INT32_MAX);
  EXPECT_EQ(one_call_memory_limit(SIZE_MAX), INT32_MAX);
}

TEST(OneCallDecode, InvalidArgumentsAreRefused) {
  const std::vector<uint8_t> jpeg = read_corpus_file("jpeg/tower.jpg");
  // The first three rows have format numbers that name no format, with a valid scale; the last
  // three have a valid format with denominators other than 1, 2, 4 and 8. Each row has one wrong
  // value, so each check is reached on its own.
  const struct {
    int format;
    int scale;
  } cases[] = {{2, 1}, {8, 1}, {-1, 1}, {TESSERA_RGB, 3}, {TESSERA_RGB, 16}, {TESSERA_RGB, -2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.format << " 1/" << c.scale);
    const decoded d = one_call_decode(jpeg, c.format, c.scale);
    EXPECT_EQ(d.code, TESSERA_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(d.message.rfind("Invalid argument: ", 0), 0u) << d.message;
  }
  uint32_t w = 0, h = 0;
  // Without a place to store the pixels the call must refuse, even though the data and the null
  // options are acceptable.
  EXPECT_EQ(tessera_decode(jpeg.data(), jpeg.size(), nullptr, nullptr, &w, &h, nullptr, 0),
            TESSERA_ERROR_INVALID_ARGUMENT);
}

// ---- Encoding ---------------------------------------------------------------

// The caller's image in a one-call format, rows `stride` bytes apart.
std::vector<uint8_t> in_format(const pixel_image& bgrx, int format, size_t stride) {
  const int bytes = one_call_format_bytes(format);
  // The stride must be at least the width times the format's bytes, or rows would overlap. Bytes
  // between rows keep the value 0xEE, so an encoder that reads the padding as pixels produces
  // different output.
  std::vector<uint8_t> out(stride * bgrx.height, 0xEE);
  for (uint32_t y = 0; y < bgrx.height; ++y) {
    const uint8_t* in = bgrx.row(y);
    uint8_t* o = out.data() + y * stride;
    for (uint32_t x = 0; x < bgrx.width; ++x, in += 4, o += bytes) {
      const uint8_t b = in[0], g = in[1], r = in[2];
      switch (format) {
        case TESSERA_GRAY:
          // Gray is simply the green channel. The reference encoder below picks the same byte, and
          // the two must stay in step or the gray comparisons fail.
          o[0] = g;
          break;
        case TESSERA_RGB:
          o[0] = r, o[1] = g, o[2] = b;
          break;
        case TESSERA_RGBA:
          o[0] = r, o[1] = g, o[2] = b, o[3] = uint8_t(x * 7 + y);
          // The fourth byte varies from pixel to pixel, so if the encoder let it influence the
          // result, the bytes would no longer match the reference.
          break;
        default:
          o[0] = b, o[1] = g, o[2] = r, o[3] = uint8_t(x * 3 + y);
          break;
      }
    }
  }
  return out;
}

struct encode_case {
  int format;
  tessera_encode_options options;
};

// Starts from the initializer, which also sets the record's size, and changes only the fields
// named. Zero for quality or subsampling asks for the default, which the reference encoder spells
// out as 75 and 420.
tessera_encode_options encode_with(int quality, int subsampling, int progressive, int optimize,
                                   int effort = 0, int tune = TESSERA_TUNE_SSIM) {
  tessera_encode_options o = TESSERA_ENCODE_OPTIONS_INIT;
  o.quality = quality;
  o.subsampling = subsampling;
  o.progressive = progressive;
  o.optimize = optimize;
  o.effort = effort;
  o.tune = tune;
  return o;
}

// The predictor goes into the lossless field, where 0 means ordinary DCT coding. That lets the
// refusal table combine a precision of 12 with a DCT image.
tessera_encode_options lossless_with(int predictor, int point_transform, int precision) {
  tessera_encode_options o = TESSERA_ENCODE_OPTIONS_INIT;
  o.lossless = predictor;
  o.point_transform = point_transform;
  o.precision = precision;
  return o;
}

// The full API with the settings the one-call documents, from B,G,R,X or gray rows.
std::vector<uint8_t> full_api_encode(const pixel_image& bgrx, int format,
                                     const tessera_encode_options& o) {
  const bool gray = format == TESSERA_GRAY;
  // For gray the small synthetic image only supplies a gray pixel_image to start from; its size
  // and pixels are replaced at once by the green bytes of the B,G,R,X source, in rows without
  // padding.
  pixel_image input = gray ? synthetic_gray(1, 1) : bgrx;
  if (gray) {
    input.width = bgrx.width;
    input.height = bgrx.height;
    input.pixels.resize(size_t(bgrx.width) * bgrx.height);
    for (uint32_t y = 0; y < bgrx.height; ++y)
      for (uint32_t x = 0; x < bgrx.width; ++x)
        input.pixels[size_t(y) * bgrx.width + x] = bgrx.row(y)[x * 4 + 1];
  }
  test_error_handler errors;
  jpeg_compressor obj{};
  obj.error_handler = errors.get();
  jpeg_create_compress(&obj);
  memory_sink sink;
  sink.attach(&obj);
  obj.image_width = bgrx.width;
  obj.image_height = bgrx.height;
  obj.input_channels = gray ? 1 : 4;
  obj.input_color_space = gray ? CS_GRAY : CS_RGB;
  // The defaults come after the input description, from which they are derived, and before
  // quality, sampling and progression, which adjust them. Calling this later would undo those
  // settings.
  jpeg_set_defaults(&obj);
  jpeg_set_quality(&obj, o.quality == 0 ? 75 : o.quality, 1);
  if (!gray) {
    // Only the first component's factors change: 444 gives 1 x 1, 422 gives 2 x 1 and 420 gives 2
    // x 2. Any other value would be treated like 422, so callers must stay with these three or 0.
    const int sub = o.subsampling == 0 ? 420 : o.subsampling;
    obj.components[0].h_factor = sub == 444 ? 1 : 2;
    obj.components[0].v_factor = sub == 420 ? 2 : 1;
  }
  obj.optimize_huffman = o.optimize != 0;
  if (o.progressive) jpeg_simple_progression(&obj);
  tessera_set_effort(&obj, o.effort);
  tessera_set_tune(&obj, o.tune);
  jpeg_start_compress(&obj, 1);
  for (uint32_t y = 0; y < bgrx.height; ++y) {
    // The row address has no stride in it, so the input has to be tightly packed: width times 4
    // bytes for colour, or width bytes for gray.
    sample_row row = input.pixels.data() + size_t(y) * bgrx.width * uint32_t(obj.input_channels);
    jpeg_write_scanlines(&obj, &row, 1);
  }
  // Finishing writes out what the compressor still holds, so the sink's data is complete only
  // after this call.
  jpeg_finish_compress(&obj);
  jpeg_destroy_compress(&obj);
  return sink.data;
}

// Runs one encode and returns a copy of the datastream, or an empty vector on failure. Success
// must leave an empty message; failure must leave a null pointer and a size of zero. A caller that
// expects an error passes code to learn which one; the others notice failure through the empty
// result.
std::vector<uint8_t> one_call_encode(const std::vector<uint8_t>& pixels, uint32_t width,
                                     uint32_t height, size_t stride, int format,
                                     const tessera_encode_options* options, int* code = nullptr) {
  uint8_t* jpeg = nullptr;
  size_t size = 0;
  char message[JPEG_MESSAGE_LENGTH];
  const int rc = tessera_encode(pixels.data(), width, height, stride, format, options, &jpeg, &size,
                                message, sizeof(message));
  if (code != nullptr) *code = rc;
  std::vector<uint8_t> out;
  if (rc == 0) {
    EXPECT_STREQ(message, "");
    out.assign(jpeg, jpeg + size);
  } else {
    EXPECT_EQ(jpeg, nullptr);
    EXPECT_EQ(size, 0u);
  }
  tessera_free(jpeg);
  return out;
}

// The report names the process as the tool's info does: Huffman or
// arithmetic coding, sequential, progressive or lossless, and the precision;
// tessera_info_ex and a decode report agree.
TEST(OneCallInfo, ReportNamesTheProcess) {
  const pixel_image image = synthetic_bgrx(40, 24, 3);
  // These four files come from the full API harness, which makes the table's expected flags
  // independent of the one-call encoder. The lossless row alone is written by one_call_encode.
  auto full_api = [&](bool progressive, bool arithmetic) {
    encode_options o;
    o.progressive = progressive;
    o.arithmetic = arithmetic;
    return compress_image(image, o);
  };
  const tessera_encode_options lossless = lossless_with(4, 2, 8);
  const struct {
    const char* name;
    std::vector<uint8_t> jpeg;
    int progressive, arithmetic, lossless, point_transform;
  } cases[] = {
      {"Huffman sequential", full_api(false, false), 0, 0, 0, 0},
      {"Huffman progressive", full_api(true, false), 1, 0, 0, 0},
      {"arithmetic sequential", full_api(false, true), 0, 1, 0, 0},
      {"arithmetic progressive", full_api(true, true), 1, 1, 0, 0},
      {"lossless",
       one_call_encode(std::vector<uint8_t>(40 * 24, 77), 40, 24, 0, TESSERA_GRAY, &lossless), 0, 0,
       4, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.jpeg.empty());
    tessera_decode_report info;
    std::memset(&info, 0xA5, sizeof(info));  // every field must be written
    ASSERT_EQ(tessera_info_ex(c.jpeg.data(), c.jpeg.size(), &info, nullptr, 0), 0);
    const decoded d = one_call_decode(c.jpeg, TESSERA_RGB, 1);
    // The header-only report and the one from a full decode go through the same checks, so the two
    // can't drift apart.
    const tessera_decode_report* const reports[] = {&info, &d.report};
    for (const tessera_decode_report* r : reports) {
      EXPECT_EQ(r->progressive, c.progressive);
      EXPECT_EQ(r->arithmetic, c.arithmetic);
      EXPECT_EQ(r->lossless, c.lossless);
      EXPECT_EQ(r->point_transform, c.point_transform);
      // The precision stays 8 in the lossless row too, although its point transform drops two low
      // bits: the report names the sample precision, not the bits that remain.
      EXPECT_EQ(r->precision, 8);
    }
  }
}

TEST(OneCallEncode, WritesTheFullApisBytes) {
  const pixel_image image = synthetic_bgrx(93, 61, 5);
  const encode_case cases[] = {
      {TESSERA_RGB, encode_with(0, 0, 0, 0)},
      {TESSERA_RGB, encode_with(90, 444, 0, 0)},
      {TESSERA_RGBA, encode_with(50, 422, 0, 1)},
      {TESSERA_BGRA, encode_with(75, 420, 1, 0)},
      {TESSERA_BGRA, encode_with(100, 444, 1, 1)},
      {TESSERA_GRAY, encode_with(0, 0, 0, 0)},
      {TESSERA_GRAY, encode_with(30, 422, 1, 1)},
      {TESSERA_RGB, encode_with(1, 420, 1, 1)},
      {TESSERA_RGB, encode_with(85, 420, 0, 0, 2)},
      {TESSERA_GRAY, encode_with(60, 0, 1, 0, 3)},
      {TESSERA_RGB, encode_with(70, 444, 1, 0, 2, TESSERA_TUNE_PSNR)},
  };
  for (const encode_case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "format " << c.format << " q" << c.options.quality << " "
                 << c.options.subsampling << " p" << c.options.progressive << " o"
                 << c.options.optimize << " e" << c.options.effort << " t" << c.options.tune);
    const std::vector<uint8_t> want = full_api_encode(image, c.format, c.options);
    // For RGB a row of 93 pixels packs into 279 bytes, so the strides tried are 0, 279 and 292.
    // The first two describe the same memory, and the third adds 13 bytes of padding. All three
    // must give the same datastream.
    const size_t packed = size_t(image.width) * size_t(one_call_format_bytes(c.format));
    for (size_t stride : {size_t(0), packed, packed + 13}) {
      const std::vector<uint8_t> pixels = in_format(image, c.format, stride ? stride : packed);
      // Kept for comparison after the call, since the encoder may not use the caller's buffer as
      // scratch space.
      const std::vector<uint8_t> before = pixels;
      EXPECT_TRUE(
          one_call_encode(pixels, image.width, image.height, stride, c.format, &c.options) == want)
          << "stride " << stride;
      EXPECT_TRUE(pixels == before) << "the caller's pixels changed";
    }
  }
  // No options are the defaults.
  const std::vector<uint8_t> pixels = in_format(image, TESSERA_RGB, image.width * 3);
  // The empty record gives the reference zeros, which it turns into quality 75 and 4:2:0, while
  // the one-call side gets no record at all.
  EXPECT_TRUE(one_call_encode(pixels, image.width, image.height, 0, TESSERA_RGB, nullptr) ==
              full_api_encode(image, TESSERA_RGB, {}));
}

// Encoded by us, decoded by an unrelated decoder: close to the original.
TEST(OneCallEncode, IndependentDecoderAgrees) {
  // A row of 160 RGB pixels takes 480 bytes, the stride used below. Since DCT coding loses detail
  // even at quality 95, the result is judged by PSNR and not by equality.
  const pixel_image image = synthetic_bgrx(160, 120, 9);
  const tessera_encode_options options = encode_with(95, 444, 0, 0);
  const std::vector<uint8_t> jpeg =
      one_call_encode(in_format(image, TESSERA_RGB, 480), 160, 120, 0, TESSERA_RGB, &options);
  const plain_image stb = stb_decode_jpeg(jpeg, 3);
  ASSERT_FALSE(stb.empty());
  plain_image original;
  original.width = 160;
  original.height = 120;
  original.channels = 3;
  original.pixels = in_format(image, TESSERA_RGB, 480);
  EXPECT_GT(psnr(stb, original), 30.0);
  // And back through our one-call decoder with the same size.
  const decoded d = one_call_decode(jpeg, TESSERA_RGB, 1);
  ASSERT_EQ(d.code, 0);
  EXPECT_EQ(d.width, 160u);
  EXPECT_EQ(d.height, 120u);
}

TEST(OneCallEncode, RefusesBadArgumentsAndReportsLibraryErrors) {
  // These 16384 bytes are more than any 8 x 8 row of the table needs; the largest, RGB16, would
  // take 384.
  const std::vector<uint8_t> pixels(64 * 64 * 4, 128);
  // Each row has one thing wrong and is otherwise acceptable. A stride of 23 is one byte short of
  // 8 RGB pixels, and a point transform of 10 on 10-bit samples would leave no bits. Most rows end
  // in the invalid-argument code; the zero and too-wide sizes expect the library's own 32 and 41.
  const struct {
    const char* name;
    uint32_t width, height;
    size_t stride;
    int format;
    tessera_encode_options options;
    int code;
  } cases[] = {
      {"format 2", 8, 8, 0, 2, encode_with(0, 0, 0, 0), TESSERA_ERROR_INVALID_ARGUMENT},
      {"format 0", 8, 8, 0, 0, encode_with(0, 0, 0, 0), TESSERA_ERROR_INVALID_ARGUMENT},
      {"quality 101", 8, 8, 0, TESSERA_RGB, encode_with(101, 0, 0, 0),
       TESSERA_ERROR_INVALID_ARGUMENT},
      {"quality -1", 8, 8, 0, TESSERA_RGB, encode_with(-1, 0, 0, 0),
       TESSERA_ERROR_INVALID_ARGUMENT},
      {"subsampling 411", 8, 8, 0, TESSERA_RGB, encode_with(0, 411, 0, 0),
       TESSERA_ERROR_INVALID_ARGUMENT},
      {"effort 4", 8, 8, 0, TESSERA_RGB, encode_with(0, 0, 0, 0, 4),
       TESSERA_ERROR_INVALID_ARGUMENT},
      {"effort -1", 8, 8, 0, TESSERA_RGB, encode_with(0, 0, 0, 0, -1),
       TESSERA_ERROR_INVALID_ARGUMENT},
      {"tune 2", 8, 8, 0, TESSERA_RGB, encode_with(0, 0, 0, 0, 1, 2),
       TESSERA_ERROR_INVALID_ARGUMENT},
      {"stride too small", 8, 8, 23, TESSERA_RGB, encode_with(0, 0, 0, 0),
       TESSERA_ERROR_INVALID_ARGUMENT},
      {"zero width", 0, 8, 0, TESSERA_RGB, encode_with(0, 0, 0, 0), 32},
      {"zero height", 8, 0, 0, TESSERA_GRAY, encode_with(0, 0, 0, 0), 32},
      {"too wide", 65501, 1, 0, TESSERA_GRAY, encode_with(0, 0, 0, 0), 41},
      {"16-bit DCT", 8, 8, 0, TESSERA_GRAY16, encode_with(0, 0, 0, 0),
       TESSERA_ERROR_INVALID_ARGUMENT},
      {"predictor 8", 8, 8, 0, TESSERA_GRAY16, lossless_with(8, 0, 0),
       TESSERA_ERROR_INVALID_ARGUMENT},
      {"precision 17", 8, 8, 0, TESSERA_RGB16, lossless_with(1, 0, 17),
       TESSERA_ERROR_INVALID_ARGUMENT},
      {"precision 12 of bytes", 8, 8, 0, TESSERA_GRAY, lossless_with(1, 0, 12),
       TESSERA_ERROR_INVALID_ARGUMENT},
      {"DCT precision 12", 8, 8, 0, TESSERA_GRAY, lossless_with(0, 0, 12),
       TESSERA_ERROR_INVALID_ARGUMENT},
      {"all bits dropped", 8, 8, 0, TESSERA_GRAY16, lossless_with(1, 10, 10),
       TESSERA_ERROR_INVALID_ARGUMENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int code = 0;
    // The too-wide row is only read after the size check refuses it.
    one_call_encode(pixels, c.width, c.height, c.stride, c.format, &c.options, &code);
    EXPECT_EQ(code, c.code);
  }
  // Starts as a non-null value that is never dereferenced, so the final check shows that the
  // failing call itself stored null.
  uint8_t* jpeg = reinterpret_cast<uint8_t*>(1);
  size_t size = 0;
  char message[JPEG_MESSAGE_LENGTH];
  EXPECT_EQ(tessera_encode(nullptr, 8, 8, 0, TESSERA_RGB, nullptr, &jpeg, &size, message,
                           sizeof(message)),
            TESSERA_ERROR_INVALID_ARGUMENT);
  EXPECT_STREQ(message, "Invalid argument: pixels is NULL");
  EXPECT_EQ(jpeg, nullptr);
}

// ---- Threads ----------------------------------------------------------------

// Eight threads decoding and encoding at once give the bytes one thread gives.
TEST(OneCallThreads, ManyAtOnceGiveTheSameBytes) {
  const char* const files[] = {"jpeg/tower.jpg", "jpeg/tower_progressive.jpg",
                               "jpeg/video-001.q50.422.jpeg",
                               "jpeg/video-001.progressive.truncated.jpeg"};
  std::vector<std::vector<uint8_t>> inputs;
  for (const char* f : files) inputs.push_back(read_corpus_file(f));
  const pixel_image image = synthetic_bgrx(120, 90, 3);
  const std::vector<uint8_t> rgb = in_format(image, TESSERA_RGB, 360);
  const tessera_encode_options progressive = encode_with(80, 420, 1, 1);

  // One unit of work: the decoded pixels of a file followed by the bytes of an encode, joined so
  // that a single comparison covers both. With four files and eight threads, each file is decoded
  // by two threads at a time. The captured data is only read.
  auto work = [&](size_t i) {
    std::vector<uint8_t> out = one_call_decode(inputs[i % inputs.size()], TESSERA_RGB, 1).pixels;
    const std::vector<uint8_t> jpeg = one_call_encode(rgb, 120, 90, 0, TESSERA_RGB, &progressive);
    out.insert(out.end(), jpeg.begin(), jpeg.end());
    return out;
  };
  constexpr size_t kThreads = 8;
  constexpr size_t kRounds = 3;
  std::vector<std::vector<uint8_t>> alone(kThreads);
  // The expected results are made one after another before any thread starts, so they can't be
  // affected by concurrency.
  for (size_t t = 0; t < kThreads; ++t) alone[t] = work(t);
  // Sized in full beforehand so that it never moves while threads write to it. Each thread owns
  // the slots from t * kRounds on: thread 2 in round 1 writes slot 7. No two threads share a slot,
  // so no lock is needed.
  std::vector<std::vector<uint8_t>> together(kThreads * kRounds);
  std::vector<std::thread> threads;
  // The index t is captured by value because the loop changes it while earlier threads are still
  // running; everything else is captured by reference and must live until the joins.
  for (size_t t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (size_t r = 0; r < kRounds; ++r) together[t * kRounds + r] = work(t);
    });
  for (std::thread& th : threads) th.join();
  for (size_t t = 0; t < kThreads; ++t)
    for (size_t r = 0; r < kRounds; ++r) {
      // Without this check, a call that failed in the same way alone and in a thread would count
      // as agreement.
      EXPECT_FALSE(alone[t].empty());
      EXPECT_TRUE(together[t * kRounds + r] == alone[t]) << "thread " << t << " round " << r;
    }
}

// The options records carry their size: a record of an earlier release's
// layout is taken with the fields it lacks at their defaults (never read
// from past its end), a size of no layout is refused, and a newer header's
// record is taken while its extra fields are zero.
TEST(OneCallOptions, StructSizeSaysWhichLayoutTheCallerHas) {
  const pixel_image image = synthetic_bgrx(40, 24, 2);
  const std::vector<uint8_t> rgb = in_format(image, TESSERA_RGB, 120);
  const std::vector<uint8_t> want = one_call_encode(rgb, 40, 24, 0, TESSERA_RGB, nullptr);
  // Stands for the record of a later header: the fields known here come first, followed by four
  // this library has never heard of.
  struct newer {
    tessera_encode_options known;
    int unknown[4];
  };
  // The sizes cover both directions. Shorter records are accepted only if they end where an
  // earlier layout ended; longer ones only if the extra part is zero. The last row claims 4096
  // bytes more than the known record, which the object in memory doesn't have, so it has to be
  // refused on its size alone.
  const struct {
    const char* name;
    size_t size;
    int unknown;
    int code;
  } cases[] = {
      {"zero (no _INIT)", 0, 0, TESSERA_ERROR_INVALID_ARGUMENT},
      {"smaller, no layout", offsetof(tessera_encode_options, arithmetic) - 4, 0,
       TESSERA_ERROR_INVALID_ARGUMENT},
      {"1.2.0 layout (ends with effort)", offsetof(tessera_encode_options, arithmetic), 0, 0},
      {"exact", sizeof(tessera_encode_options), 0, 0},
      {"newer, unused fields", sizeof(newer), 0, 0},
      {"newer, a field asked for", sizeof(newer), 7, TESSERA_ERROR_INVALID_ARGUMENT},
      {"far too large (another layout)", sizeof(tessera_encode_options) + 4096, 0,
       TESSERA_ERROR_INVALID_ARGUMENT},
  };
  for (const auto& c : cases) {
    newer options{};
    tessera_encode_options_init(&options.known);
    // Written after the init call, which stores the true size and would otherwise overwrite the
    // value under test.
    options.known.struct_size = c.size;
    options.unknown[2] = c.unknown;
    // What an older program's record does not have is whatever lies past
    // it in the caller's memory: it must not be read.
    if (c.size <= offsetof(tessera_encode_options, arithmetic)) {
      // Both values would show if they were read: arithmetic coding changes the datastream, and 7
      // is not a valid tune, so the call would be refused.
      options.known.arithmetic = 1;
      options.known.tune = 7;
    }
    int code = -1;
    const std::vector<uint8_t> got =
        one_call_encode(rgb, 40, 24, 0, TESSERA_RGB, &options.known, &code);
    EXPECT_EQ(code, c.code) << c.name;
    if (c.code == 0) {
      EXPECT_TRUE(got == want) << c.name;
    }
  }
  // A zeroed record has a struct_size of 0, the same mistake as the first row above, and the
  // message must name the field so the caller can find it.
  tessera_decode_options decode{};
  uint8_t* pixels = nullptr;
  uint32_t width = 0, height = 0;
  char message[JPEG_MESSAGE_LENGTH];
  EXPECT_EQ(tessera_decode(want.data(), want.size(), &decode, &pixels, &width, &height, message,
                           sizeof(message)),
            TESSERA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(pixels, nullptr);
  EXPECT_NE(std::string(message).find("struct_size"), std::string::npos) << message;
}

// Every threads setting gives the same bytes and pixels, and the report
// asked for through the options is the one tessera_decode_ex gives.
TEST(OneCallOptions, ThreadsAndReportFields) {
  const pixel_image image = synthetic_bgrx(200, 130, 4);
  const std::vector<uint8_t> rgb = in_format(image, TESSERA_RGB, 600);
  for (int progressive : {0, 1}) {
    tessera_encode_options o = encode_with(85, 420, progressive, 1);
    // The single-threaded result is the reference. It is made anew for the sequential and the
    // progressive setting, because those produce different bytes.
    o.threads = 1;
    const std::vector<uint8_t> want = one_call_encode(rgb, 200, 130, 0, TESSERA_RGB, &o);
    for (int threads : {0, 2, 5}) {
      o.threads = threads;
      EXPECT_TRUE(one_call_encode(rgb, 200, 130, 0, TESSERA_RGB, &o) == want) << threads;
    }
  }
  // Half a file makes the decoder warn, so the loop can check that the warning count and the first
  // warning don't depend on the number of threads.
  std::vector<uint8_t> cut = read_corpus_file("jpeg/tower.jpg");
  cut.resize(cut.size() / 2);
  const decoded ex = one_call_decode(cut, TESSERA_RGB, 1);
  for (int threads : {1, 0, 3}) {
    tessera_decode_report report{};
    tessera_decode_options o = TESSERA_DECODE_OPTIONS_INIT;
    o.threads = threads;
    o.report = &report;
    uint8_t* pixels = nullptr;
    uint32_t width = 0, height = 0;
    char message[JPEG_MESSAGE_LENGTH];
    ASSERT_EQ(tessera_decode(cut.data(), cut.size(), &o, &pixels, &width, &height, message,
                             sizeof(message)),
              0);
    EXPECT_TRUE(std::vector<uint8_t>(pixels, pixels + ex.pixels.size()) == ex.pixels);
    tessera_free(pixels);
    EXPECT_GT(report.warnings, 0);
    EXPECT_EQ(report.warnings, ex.report.warnings);
    EXPECT_EQ(report.first_warning, ex.report.first_warning);
    EXPECT_EQ(report.image_width, ex.report.image_width);
  }
}

}  // namespace
}  // namespace tessera_test

namespace {

// tessera_decode_ex is the call of 1.1, whose report ends after
// icc_profile_size: it writes the 1.1 fields and not one byte past them,
// while the same decode through options->report fills the later ones too.
TEST(OneCall, DecodeExWritesOnlyTheFieldsOf11) {
  const std::vector<uint8_t> jpeg =
      tessera_test::compress_image(tessera_test::synthetic_bgrx(40, 24, 3), {});
  // The offset of precision is where the older report ends; every byte from there on belongs to
  // fields that came later.
  const size_t first_new = offsetof(tessera_decode_report, precision);
  // Raw bytes instead of a report object, so that the memory past the old end can be inspected
  // byte by byte, padding included. The alignment is required for the cast below.
  alignas(tessera_decode_report) unsigned char record[sizeof(tessera_decode_report)];
  std::memset(record, 0xAB, sizeof record);
  auto* report = reinterpret_cast<tessera_decode_report*>(record);
  uint8_t* pixels = nullptr;
  uint32_t width = 0, height = 0;
  char message[JPEG_MESSAGE_LENGTH];
  ASSERT_EQ(tessera_decode_ex(jpeg.data(), jpeg.size(), nullptr, &pixels, &width, &height, report,
                              message, sizeof message),
            0)
      << message;
  tessera_free(pixels);
  EXPECT_EQ(report->image_width, 40u);
  EXPECT_EQ(report->icc_profile_size, 0u);
  // Each byte must still hold the 0xAB it was filled with, so a write of even one later field is
  // caught.
  for (size_t i = first_new; i < sizeof record; i++) EXPECT_EQ(record[i], 0xAB) << i;

  // The same datastream through the options record must fill the later fields, which shows that
  // the untouched bytes above belong to the older call and not to the image.
  tessera_decode_report full{};
  tessera_decode_options options = TESSERA_DECODE_OPTIONS_INIT;
  options.report = &full;
  ASSERT_EQ(tessera_decode(jpeg.data(), jpeg.size(), &options, &pixels, &width, &height, message,
                           sizeof message),
            0);
  tessera_free(pixels);
  EXPECT_EQ(full.precision, 8);
  EXPECT_EQ(full.arithmetic, 0);
}

// An ICC profile given to tessera_encode_ex comes back from
// tessera_decode_ex byte for byte, from one chunk to several.
TEST(OneCall, IccProfileRoundTrips) {
  const uint32_t w = 24, h = 16;
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 7);
  // One chunk holds at most 65519 profile bytes. The sizes therefore cover a nearly empty chunk,
  // one filled exactly, and 200000 bytes, which need three full chunks and a fourth of 3443 bytes.
  for (size_t profile_size : {size_t{1}, size_t{65519}, size_t{200000}}) {
    SCOPED_TRACE(profile_size);
    std::vector<uint8_t> profile(profile_size);
    // The pattern repeats every 256 bytes, and 65519 is not a multiple of 256, so chunks joined in
    // the wrong order would not match.
    for (size_t i = 0; i < profile.size(); ++i) profile[i] = uint8_t(i * 31 + 5);
    uint8_t* jpeg = nullptr;
    size_t jpeg_size = 0;
    char message[JPEG_MESSAGE_LENGTH];
    ASSERT_EQ(tessera_encode_ex(rgb.data(), w, h, 0, TESSERA_RGB, nullptr, profile.data(),
                                profile.size(), &jpeg, &jpeg_size, message, sizeof(message)),
              0)
        << message;
    uint8_t* pixels = nullptr;
    uint32_t width = 0, height = 0;
    tessera_decode_report report{};
    ASSERT_EQ(tessera_decode_ex(jpeg, jpeg_size, nullptr, &pixels, &width, &height, &report,
                                message, sizeof(message)),
              0)
        << message;
    ASSERT_NE(report.icc_profile, nullptr);
    EXPECT_EQ(
        std::vector<uint8_t>(report.icc_profile, report.icc_profile + report.icc_profile_size),
        profile);
    EXPECT_EQ(report.warnings, 0);
    tessera_free(report.icc_profile);
    tessera_free(pixels);

    // Cut right after the profile's chunks (SOI, JFIF, the APP2 markers),
    // the datastream has no image: the call fails and hands back no profile.
    const size_t chunks = (profile_size + 65518) / 65519;
    // Two bytes of SOI, 18 of JFIF, then for each chunk 4 bytes of marker and length and 14 of ICC
    // header, plus the profile itself. For 200000 bytes in 4 chunks that is 2 + 18 + 72 + 200000 =
    // 200092.
    const size_t cut = 2 + 18 + chunks * (4 + 14) + profile_size;
    ASSERT_LT(cut + 1, jpeg_size);
    // Confirms that the computed position is the start of the next marker, so the cut falls
    // between segments and not inside the profile.
    ASSERT_EQ(jpeg[cut], 0xFF);
    // The old profile was freed above; resetting the record drops that stale pointer before it is
    // used again.
    report = tessera_decode_report{};
    EXPECT_NE(tessera_decode_ex(jpeg, cut, nullptr, &pixels, &width, &height, &report, message,
                                sizeof(message)),
              0);
    EXPECT_EQ(report.icc_profile, nullptr);
    // The variable still held the address of the buffer freed earlier, so null here means that the
    // failing call cleared it.
    EXPECT_EQ(pixels, nullptr);

    // Without a profile there is none to free; a failed call leaves none.
    tessera_free(jpeg);
    // The previous datastream had to be freed first, because this call stores a new pointer in the
    // same variable.
    ASSERT_EQ(tessera_encode(rgb.data(), w, h, 0, TESSERA_RGB, nullptr, &jpeg, &jpeg_size, message,
                             sizeof(message)),
              0);
    report = tessera_decode_report{};
    ASSERT_EQ(tessera_decode_ex(jpeg, jpeg_size, nullptr, &pixels, &width, &height, &report,
                                message, sizeof(message)),
              0);
    EXPECT_EQ(report.icc_profile, nullptr);
    EXPECT_EQ(report.icc_profile_size, 0u);
    tessera_free(pixels);
    tessera_free(jpeg);
  }
  // A null profile with a size is a caller error.
  uint8_t* jpeg = nullptr;
  size_t jpeg_size = 0;
  // A length of 10 with no data can't be taken as having no profile, so the call refuses it and
  // hands back no datastream.
  EXPECT_EQ(tessera_encode_ex(rgb.data(), w, h, 0, TESSERA_RGB, nullptr, nullptr, 10, &jpeg,
                              &jpeg_size, nullptr, 0),
            TESSERA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(jpeg, nullptr);
}

}  // namespace
