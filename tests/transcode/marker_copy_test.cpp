// Marker copying: which COM and APPn segments reach the destination for each
// option, in source order and byte for byte, and the drop rule for JFIF and
// Adobe segments the destination writes itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/encode_harness.h"
#include "support/memory_sink.h"
#include "support/memory_source.h"
#include "support/test_errors.h"
#include "support/transcode_harness.h"
#include "tessera/tessera.h"

namespace {

using namespace tessera_test;

std::vector<uint8_t> bytes(const std::string& text, size_t extra_zeros = 0) {
  std::vector<uint8_t> out(text.begin(), text.end());
  out.resize(out.size() + extra_zeros, 0);
  return out;
}

// A small JFIF image carrying `markers` after its own APP0.
std::vector<uint8_t> file_with_markers(const std::vector<segment>& markers) {
  test_error_handler handler;
  jpeg_compressor c{};
  c.error_handler = handler.get();
  jpeg_create_compress(&c);
  memory_sink sink;
  sink.attach(&c);
  const pixel_image img = synthetic_bgrx(16, 16, 2);
  c.image_width = 16;
  c.image_height = 16;
  c.input_channels = 4;
  c.input_color_space = CS_RGB;
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, 1);
  for (const segment& m : markers)
    jpeg_write_marker(&c, m.marker, m.payload.data(), static_cast<uint32_t>(m.payload.size()));
  std::vector<sample_row> rows;
  for (uint32_t y = 0; y < 16; y++) rows.push_back(const_cast<uint8_t*>(img.row(y)));
  jpeg_write_scanlines(&c, rows.data(), 16);
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return sink.data;
}

const segment kComment1{0xFE, bytes("first comment")};
const segment kComment2{0xFE, bytes("second")};
const segment kExif{0xE1, bytes("Exif", 2)};
const segment kAdobe{0xEE, {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 1}};
const segment kShortJfif{0xE0, bytes("JFIF")};
const segment kJfxx{0xE0, {0x4A, 0x46, 0x58, 0x58, 0x00, 0x13}};

bool same(const segment& a, const segment& b) {
  return a.marker == b.marker && a.payload == b.payload;
}

// The segments of `result` that are not its own JFIF APP0 or Adobe APP14,
// in order.
std::vector<segment> copied_segments(const std::vector<uint8_t>& result, bool own_jfif,
                                     bool own_adobe) {
  std::vector<segment> all = header_segments(result);
  std::vector<segment> out;
  for (size_t i = 0; i < all.size(); i++) {
    if (i == 0 && own_jfif) {
      EXPECT_EQ(all[i].marker, 0xE0);
      EXPECT_EQ(all[i].payload[0], 'J');
      continue;
    }
    if (i == (own_jfif ? 1u : 0u) && own_adobe) {
      EXPECT_EQ(all[i].marker, 0xEE);
      continue;
    }
    out.push_back(all[i]);
  }
  return out;
}

TEST(MarkerCopy, OptionsChooseWhatIsCopied) {
  const std::vector<uint8_t> source =
      file_with_markers({kComment1, kExif, kShortJfif, kJfxx, kComment2, kAdobe});
  struct row {
    int32_t option;
    bool dest_adobe;
    std::vector<segment> expected;
  };
  const row rows[] = {
      {MARKERS_NONE, false, {}},
      {MARKERS_COMMENTS, false, {kComment1, kComment2}},
      {7, false, {kComment1, kComment2}},  // other values act as comments only
      // The source's JFIF APP0 and (with the destination's own) its Adobe APP14
      // are dropped; a 4-byte "JFIF" and a JFXX extension are not JFIF APP0s.
      {MARKERS_ALL, true, {kComment1, kExif, kShortJfif, kJfxx, kComment2}},
      {MARKERS_ALL, false, {kComment1, kExif, kShortJfif, kJfxx, kComment2, kAdobe}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE("option " + std::to_string(r.option) + (r.dest_adobe ? " adobe" : ""));
    transcode_request request;
    request.copy_markers = r.option;
    request.configure_destination = [&r](jpeg_compressor* c) { c->emit_adobe = r.dest_adobe; };
    const std::vector<uint8_t> result = transcode_jpeg(source, request);
    const std::vector<segment> got = copied_segments(result, true, r.dest_adobe);
    ASSERT_EQ(got.size(), r.expected.size());
    for (size_t i = 0; i < got.size(); i++) EXPECT_TRUE(same(got[i], r.expected[i])) << i;
  }
}

// A destination that writes no JFIF segment keeps the source's, copied like
// any other marker; markers the application saved itself are copied even
// with MARKERS_NONE.
TEST(MarkerCopy, JfifKeptWithoutOwnAndApplicationSavedMarkers) {
  const std::vector<uint8_t> source = file_with_markers({kComment1, kExif});
  const std::vector<segment> original = header_segments(source);
  ASSERT_EQ(original.size(), 3u);  // JFIF, comment, Exif

  transcode_request request;
  request.copy_markers = MARKERS_ALL;
  request.configure_destination = [](jpeg_compressor* c) { c->emit_jfif = 0; };
  const std::vector<segment> got = header_segments(transcode_jpeg(source, request));
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; i++) EXPECT_TRUE(same(got[i], original[i])) << i;

  transcode_request own;
  own.copy_markers = MARKERS_NONE;
  own.configure_source = [](jpeg_decompressor* d) { jpeg_save_markers(d, 0xE1, 3); };
  const std::vector<segment> shortened = copied_segments(transcode_jpeg(source, own), true, false);
  ASSERT_EQ(shortened.size(), 1u);
  // Only the kept bytes go out, with a length that matches them.
  EXPECT_EQ(shortened[0].marker, 0xE1);
  EXPECT_EQ(shortened[0].payload, bytes("Exi"));
}

// Copying before jpeg_write_coefficients: the destination refuses markers
// (message 20).
TEST(MarkerCopy, DestinationMustBeWritingCoefficients) {
  const std::vector<uint8_t> source = file_with_markers({kComment1});
  transcode_pair p;
  memory_source in(source);
  in.attach(&p.src);
  jcopy_markers_setup(&p.src, MARKERS_COMMENTS);
  jpeg_read_header(&p.src, 1);
  jpeg_read_coefficients(&p.src);
  jpeg_copy_critical_parameters(&p.src, &p.dst);
  EXPECT_JPEG_ERROR_TEXT(jcopy_markers_execute(&p.src, &p.dst, MARKERS_COMMENTS), 20,
                         "Improper call to JPEG library in state 100");
}

}  // namespace
