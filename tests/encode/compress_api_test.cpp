// Compression calls: datastream order, marker insertion, row accounting,
// raw data, progress, tables-only datastreams, state errors and suspension.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/encode_harness.h"
#include "support/image_oracle.h"
#include "support/memory_sink.h"
#include "support/memory_source.h"
#include "support/test_errors.h"

namespace {

using bytes = std::vector<uint8_t>;
using tessera_test::memory_sink;
using tessera_test::pixel_image;
using tessera_test::suspending_sink;
using tessera_test::test_error_handler;

// Marker codes of a datastream in order; the entropy-coded data after each
// SOS are skipped (stuffed zeros and restart markers belong to them).
std::vector<int> marker_list(const bytes& d) {
  std::vector<int> out;
  size_t i = 0;
  while (i + 1 < d.size()) {
    if (d[i] != 0xFF) {
      ADD_FAILURE() << "no marker at " << i;
      break;
    }
    int m = d[i + 1];
    out.push_back(m);
    i += 2;
    // SOI and EOI stand alone without a length field, so reading one here would take the next
    // marker for a size.
    if (m == 0xD8 || m == 0xD9) continue;
    // The big-endian length counts its own two bytes but not the marker, so adding it from here
    // lands just past the segment.
    i += size_t(d[i] << 8 | d[i + 1]);
    if (m == 0xDA) {
      // An 0xFF inside coded data ends the scan only if the next byte is neither 0 (stuffing) nor
      // 0xD0..0xD7 (restart). A file with several scans therefore yields one 0xDA per scan, plus
      // any tables between them.
      while (i + 1 < d.size() &&
             !(d[i] == 0xFF && d[i + 1] != 0 && (d[i + 1] < 0xD0 || d[i + 1] > 0xD7)))
        i++;
    }
  }
  return out;
}

// Offset just past the first SOS segment.
size_t end_of_first_sos(const bytes& d) {
  // Starts behind the two bytes of SOI. Here i stays on the marker itself, so each step adds 2 for
  // the marker to the length: an APP0 of length 16 moves i from 2 to 20.
  size_t i = 2;
  while (i + 3 < d.size()) {
    int m = d[i + 1];
    size_t len = size_t(d[i + 2] << 8 | d[i + 3]);
    i += 2 + len;
    if (m == 0xDA) return i;
  }
  // Zero means no SOS was found; a real offset is past the SOI and so at least 2.
  return 0;
}

// Our decoder's output for a datastream, optionally preceded by a
// tables-only datastream read first with its own jpeg_read_header.
struct our_decoding {
  uint32_t width = 0, height = 0;
  int channels = 0;
  bytes pixels;
};

// Both datastreams go through one decompressor object, because the tables read from the first must
// still be there when the abbreviated image is decoded. A null tables pointer means the image
// carries its own.
our_decoding our_decode(const bytes& image, const bytes* tables = nullptr) {
  test_error_handler errors;
  jpeg_decompressor d{};
  // The handler has to be in place before the create call, which may already need it to report an
  // error.
  d.error_handler = errors.get();
  jpeg_create_decompress(&d);
  our_decoding out;
  if (tables != nullptr) {
    tessera_test::memory_source src(*tables);
    src.attach(&d);
    // The 0 says that an image is not required, so a stream that ends after its tables is a valid
    // result; the image below is read with 1.
    EXPECT_EQ(jpeg_read_header(&d, 0), HEADER_TABLES_ONLY);
  }
  tessera_test::memory_source src(image);
  src.attach(&d);
  EXPECT_EQ(jpeg_read_header(&d, 1), HEADER_IMAGE_FOUND);
  jpeg_start_decompress(&d);
  out.width = d.output_width;
  out.height = d.output_height;
  out.channels = d.output_channels;
  // Sized only after jpeg_start_decompress, when the output dimensions and channel count are
  // final. Rows are packed without padding.
  out.pixels.resize(size_t(out.width) * out.height * size_t(out.channels));
  while (d.output_row < d.output_height) {
    // The library advances output_row itself, so the target pointer is worked out anew for each
    // single-row call.
    sample_row row = out.pixels.data() + size_t(d.output_row) * out.width * size_t(out.channels);
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  // A warning means the decoder met data it could recover from, which a stream written by our own
  // encoder must not contain.
  EXPECT_TRUE(errors.warnings.empty());
  jpeg_destroy_decompress(&d);
  return out;
}

// BGRX -> RGB, to compare with stb_image.
bytes rgb_of(const our_decoding& o) {
  bytes rgb;
  for (size_t i = 0; i + 3 < o.pixels.size(); i += 4)
    rgb.insert(rgb.end(), {o.pixels[i + 2], o.pixels[i + 1], o.pixels[i]});
  return rgb;
}

// Holds one compressor that a test can use for several images in turn. Every test starts from a 40
// x 24 color image with default settings, and TearDown destroys the object even after a failed
// assertion.
struct api_fixture : ::testing::Test {
  test_error_handler errors;
  jpeg_compressor obj{};
  memory_sink sink{64};
  pixel_image img;
  std::vector<sample_row> rows;

  // The order matters: creation keeps the error handler but clears the sink pointer
  // (CreationChecks shows both), so the sink is attached afterwards. The image comes last since it
  // calls jpeg_set_defaults.
  void SetUp() override {
    obj.error_handler = errors.get();
    jpeg_create_compress(&obj);
    sink.attach(&obj);
    rgb_image(40, 24);
  }
  void TearDown() override { jpeg_destroy_compress(&obj); }

  // Makes an image the current input. The row pointers refer into img, so they are rebuilt after
  // the move and any older ones are stale. Size, channels and color space are set before
  // jpeg_set_defaults, which derives the JPEG settings from them; a test sets its own options
  // after this call, or the defaults would overwrite them.
  void use(pixel_image image, color_space space) {
    img = std::move(image);
    rows.resize(img.height);
    for (uint32_t y = 0; y < img.height; y++) rows[y] = img.row(y);
    obj.image_width = img.width;
    obj.image_height = img.height;
    obj.input_channels = img.channels;
    obj.input_color_space = space;
    jpeg_set_defaults(&obj);
  }
  void rgb_image(uint32_t w, uint32_t h) { use(tessera_test::synthetic_bgrx(w, h), CS_RGB); }
  void gray_image(uint32_t w, uint32_t h) { use(tessera_test::synthetic_gray(w, h), CS_GRAY); }

  // Compresses the whole current image into the fixture's sink. Each turn continues from next_row,
  // so a short count is harmless, but nothing here drains a sink: with one that suspends the loop
  // would not end.
  bytes compress(bool write_all_tables = true) {
    jpeg_start_compress(&obj, write_all_tables);
    while (obj.next_row < obj.image_height)
      jpeg_write_scanlines(&obj, rows.data() + obj.next_row, obj.image_height - obj.next_row);
    jpeg_finish_compress(&obj);
    return sink.data;
  }
};

TEST_F(api_fixture, DatastreamOrderWithApplicationMarkers) {
  jpeg_start_compress(&obj, 1);
  const uint8_t exif[] = {'E', 'x', 'i', 'f', 0, 0};
  // Application markers belong between the start call and the first row. The tables and frame
  // header wait for the first jpeg_write_scanlines, which is why 0xE1 and 0xFE come before 0xDB in
  // the list below.
  jpeg_write_marker(&obj, 0xE1, exif, sizeof exif);
  // The announced 3 bytes must be matched by exactly three byte calls; the length field written is
  // 3 + 2 = 5.
  jpeg_write_m_header(&obj, 0xFE, 3);
  for (int c : {'a', 'b', 'c'}) jpeg_write_m_byte(&obj, c);
  EXPECT_EQ(jpeg_write_scanlines(&obj, rows.data(), 24), 24u);
  jpeg_finish_compress(&obj);
  EXPECT_EQ(obj.lifecycle_state, COMP_IDLE);
  EXPECT_EQ(sink.init_calls, 1);
  EXPECT_EQ(sink.term_calls, 1);
  const bytes& d = sink.data;
  EXPECT_EQ(marker_list(d),
            (std::vector<int>{0xD8, 0xE0, 0xE1, 0xFE, 0xDB, 0xC0, 0xC4, 0xDA, 0xD9}));
  const bytes app1 = {0xFF, 0xE1, 0, 8, 'E', 'x', 'i', 'f', 0, 0};
  // SOI takes 2 bytes and APP0 18 (marker 2, length 16), so APP1 starts at 20. If the bytes were
  // absent, search would return the end and the comparison would fail as well.
  EXPECT_TRUE(std::search(d.begin(), d.end(), app1.begin(), app1.end()) == d.begin() + 20);
  const bytes com = {0xFF, 0xFE, 0, 5, 'a', 'b', 'c'};
  // APP1 takes 2 + 8 = 10 bytes, which puts the comment at 30.
  EXPECT_TRUE(std::search(d.begin(), d.end(), com.begin(), com.end()) == d.begin() + 30);
  // The result decodes.
  auto decoded = tessera_test::stb_decode(d, 3);
  EXPECT_EQ(decoded.width, 40);
  EXPECT_EQ(decoded.height, 24);
}

// stb_image_write builds the same baseline header from the same standard
// tables and quality formula: everything up to the end of SOS must match.
TEST_F(api_fixture, HeaderMatchesIndependentWriter) {
  // Only headers are compared: the coded data after SOS depend on each encoder's own transform and
  // rounding. A changed table, sampling factor or segment order shows up here.
  for (int quality : {5, 30, 50, 75, 90}) {
    SCOPED_TRACE(quality);
    rgb_image(37, 21);
    jpeg_set_quality(&obj, quality, 1);
    bytes ours = compress();
    const bytes theirs =
        tessera_test::stb_encode_jpeg({37, 21, 3, tessera_test::bgrx_to_rgb(img)}, quality);
    ASSERT_FALSE(theirs.empty());
    size_t header = end_of_first_sos(ours);
    ASSERT_EQ(header, end_of_first_sos(theirs));
    EXPECT_TRUE(std::equal(ours.begin(), ours.begin() + long(header), theirs.begin()));
  }
}

TEST_F(api_fixture, RowAccounting) {
  jpeg_progress_hook progress{};
  // A lambda without captures is needed to convert to the plain function pointer, so the log must
  // be static; it is cleared because static data outlive one run of the test.
  static std::vector<std::pair<int32_t, int32_t>> seen;
  seen.clear();
  progress.on_progress = [](jpeg_object_header* o) {
    seen.push_back({o->progress->units_done, o->progress->units_total});
  };
  obj.progress = &progress;
  jpeg_start_compress(&obj, 1);
  size_t before = sink.bytes().size();
  // A call with no rows still reports progress and writes the headers.
  EXPECT_EQ(jpeg_write_scanlines(&obj, rows.data(), 0), 0u);
  // The Huffman segment alone takes 4 + 2 x (17 + 12) + 2 x (17 + 162) = 420 bytes, so growth
  // beyond 400 shows that the tables went out without any row.
  EXPECT_GT(sink.bytes().size(), before + 400);
  EXPECT_EQ(jpeg_write_scanlines(&obj, rows.data(), 10), 10u);
  // More rows than remain: only the remaining ones are taken.
  EXPECT_EQ(jpeg_write_scanlines(&obj, rows.data() + 10, 100), 14u);
  EXPECT_EQ(obj.next_row, 24u);
  EXPECT_TRUE(errors.warnings.empty());
  // All 24 rows are in, so this call takes none and warns, whereas the oversized request before it
  // was cut to 24 - 10 = 14 silently.
  EXPECT_EQ(jpeg_write_scanlines(&obj, rows.data(), 5), 0u);
  EXPECT_TRUE(errors.has_warning(123));
  // One report per write call, made before its rows are taken: the calls for 0, 10, 100 and 5 rows
  // see 0, 0, 10 and 24 rows done.
  EXPECT_EQ(seen, (std::vector<std::pair<int32_t, int32_t>>{{0, 24}, {0, 24}, {10, 24}, {24, 24}}));
  EXPECT_EQ(progress.passes_total, 1);
  jpeg_finish_compress(&obj);
}

TEST_F(api_fixture, StateErrors) {
  EXPECT_JPEG_ERROR_TEXT(jpeg_write_scanlines(&obj, rows.data(), 1), 20,
                         "Improper call to JPEG library in state 100");
  // The null planes are not reached, since the state is checked first.
  EXPECT_JPEG_ERROR(jpeg_write_raw_data(&obj, nullptr, 16), 20);
  EXPECT_JPEG_ERROR(jpeg_finish_compress(&obj), 20);
  EXPECT_JPEG_ERROR(jpeg_write_marker(&obj, 0xE1, nullptr, 0), 20);
  EXPECT_JPEG_ERROR(jpeg_write_m_header(&obj, 0xE1, 0), 20);
  EXPECT_JPEG_ERROR(jpeg_write_m_byte(&obj, 0), 20);

  jpeg_start_compress(&obj, 1);
  // The number in the text is the lifecycle state: 100 is the idle object above, 101 one that has
  // been started for scanlines.
  EXPECT_JPEG_ERROR_TEXT(jpeg_start_compress(&obj, 1), 20,
                         "Improper call to JPEG library in state 101");
  // Raw data are refused although compression has started, because raw_input was not set before
  // the start.
  EXPECT_JPEG_ERROR(jpeg_write_raw_data(&obj, nullptr, 16), 20);
  EXPECT_JPEG_ERROR(jpeg_write_tables(&obj), 20);
  EXPECT_JPEG_ERROR(jpeg_set_defaults(&obj), 20);
  EXPECT_JPEG_ERROR(jpeg_simple_progression(&obj), 20);
  EXPECT_EQ(errors.base.message_params.i[0], 101);
  EXPECT_JPEG_ERROR_TEXT(jpeg_finish_compress(&obj), 67,
                         "Application transferred too few scanlines");
  jpeg_write_scanlines(&obj, rows.data(), 1);
  // Markers are refused once a row is in, although the state is unchanged.
  EXPECT_JPEG_ERROR(jpeg_write_marker(&obj, 0xE1, nullptr, 0), 20);
  EXPECT_EQ(errors.base.message_params.i[0], 101);
  // Drops the unfinished image; without it the object stays in state 101 and compress() could not
  // start.
  jpeg_abort_compress(&obj);
  EXPECT_EQ(obj.lifecycle_state, COMP_IDLE);

  // After an abort the object compresses again.
  bytes d = compress();
  EXPECT_EQ(marker_list(d).back(), 0xD9);
  // No writer exists after the image.
  EXPECT_JPEG_ERROR(jpeg_write_m_byte(&obj, 0), 20);
}

TEST_F(api_fixture, CreationChecks) {
  jpeg_compressor other;
  // Fills the object with garbage so that a field the create call forgets to clear cannot pass as
  // zero by luck.
  std::memset(static_cast<void*>(&other), 0x5A, sizeof other);
  // These two fields are set by the caller beforehand and must survive the clearing; the handler
  // is also needed to report the two mismatches below.
  other.error_handler = errors.get();
  other.user_context = &other;
  EXPECT_JPEG_ERROR_TEXT(jpeg_CreateCompress(&other, 61, sizeof other), 12,
                         "Wrong JPEG library version: library is 62, caller expects 61");
  // The caller passes its own struct size, so code built with a different layout is turned away
  // before the library writes to the object.
  EXPECT_JPEG_ERROR(jpeg_CreateCompress(&other, LIBRARY_VERSION, sizeof other + 1), 21);
  jpeg_CreateCompress(&other, LIBRARY_VERSION, sizeof other);
  EXPECT_EQ(other.lifecycle_state, COMP_IDLE);
  EXPECT_FALSE(other.is_decoder);
  EXPECT_EQ(other.user_context, &other);
  EXPECT_EQ(other.progress, nullptr);
  EXPECT_EQ(other.sink, nullptr);
  EXPECT_EQ(other.components, nullptr);
  EXPECT_EQ(other.quant_tables[3], nullptr);
  EXPECT_EQ(other.ac_huff_tables[0], nullptr);
  EXPECT_EQ(other.generated_script, nullptr);
  EXPECT_EQ(other.gamma_in, 1.0);
  jpeg_destroy_compress(&other);
}

TEST_F(api_fixture, StartRejectsBadSetups) {
  obj.use_arithmetic = 1;
  obj.arith_ac_kx[0] = 0;
  EXPECT_JPEG_ERROR_TEXT(jpeg_start_compress(&obj, 1), 29, "Bogus DAC value 0x0");
  jpeg_abort_compress(&obj);
  obj.arith_ac_kx[0] = 5;
  obj.arith_dc_lower[1] = 3;
  obj.arith_dc_upper[1] = 2;
  // The DC value packs both bounds in a byte, upper in the high half: upper 2 and lower 3 give
  // 0x23, refused because lower exceeds upper. The AC value was restored to 5 first, or its error
  // would come up again.
  EXPECT_JPEG_ERROR_TEXT(jpeg_start_compress(&obj, 1), 29, "Bogus DAC value 0x23");
  jpeg_abort_compress(&obj);
  jpeg_set_defaults(&obj);
  use(tessera_test::synthetic_bgrx(8, 8), CS_UNKNOWN);
  // The image has four channels; raising the count and then setting the color space again makes
  // the component count follow to 6, over the limit of 4.
  obj.input_channels = 6;
  jpeg_set_colorspace(&obj, CS_UNKNOWN);
  EXPECT_JPEG_ERROR_TEXT(jpeg_start_compress(&obj, 1), 26, "Too many color components: 6, max 4");
  jpeg_abort_compress(&obj);
}

TEST_F(api_fixture, RawDataRows) {
  // 4:2:0 of height 20: two iMCU rows of 16 rows each.
  rgb_image(32, 20);
  // Must be set before the start call, which chooses between the scanline and the raw state.
  obj.raw_input = 1;
  jpeg_start_compress(&obj, 1);
  EXPECT_EQ(obj.lifecycle_state, COMP_RAW_OK);
  // One flat plane serves all three components. Chroma needs 8 rows of 16 samples, which fit
  // within the 32-byte rows used for luma.
  std::vector<uint8_t> plane(32 * 16, 128);
  std::vector<sample_row> luma(16), chroma(8);
  for (int r = 0; r < 16; r++) luma[r] = plane.data() + r * 32;
  for (int r = 0; r < 8; r++) chroma[r] = plane.data() + r * 32;
  sample_rows planes[3] = {luma.data(), chroma.data(), chroma.data()};
  // A call must offer a full iMCU row, 16 luma rows at 4:2:0; 15 is an error, not a partial write.
  EXPECT_JPEG_ERROR_TEXT(jpeg_write_raw_data(&obj, planes, 15), 23,
                         "Buffer passed to JPEG library is too small");
  EXPECT_EQ(jpeg_write_raw_data(&obj, planes, 16), 16u);
  // Offering 40 rows still takes 16, since one call consumes one iMCU row.
  EXPECT_EQ(jpeg_write_raw_data(&obj, planes, 40), 16u);
  EXPECT_EQ(obj.next_row, 32u) << "whole iMCU rows even past the image";
  EXPECT_EQ(jpeg_write_raw_data(&obj, planes, 16), 0u);
  EXPECT_TRUE(errors.has_warning(123));
  EXPECT_JPEG_ERROR(jpeg_write_scanlines(&obj, rows.data(), 1), 20);
  jpeg_finish_compress(&obj);
  auto decoded = tessera_test::stb_decode(sink.data, 1);
  ASSERT_EQ(decoded.height, 20);
  // Neutral chroma with luma 128 decodes to mid gray; the margin of 2 allows for rounding.
  EXPECT_NEAR(decoded.pixels[100], 128, 2);
}

TEST_F(api_fixture, ExtraPassesReportProgress) {
  static std::vector<std::string> seen;
  seen.clear();
  jpeg_progress_hook progress{};
  progress.on_progress = [](jpeg_object_header* o) {
    const jpeg_progress_hook* p = o->progress;
    seen.push_back(std::to_string(p->passes_done) + "/" + std::to_string(p->passes_total) + " " +
                   std::to_string(p->units_done) + "/" + std::to_string(p->units_total));
  };
  rgb_image(16, 40);  // three iMCU rows
  obj.optimize_huffman = 1;
  obj.progress = &progress;
  jpeg_start_compress(&obj, 1);
  jpeg_write_scanlines(&obj, rows.data(), 40);
  jpeg_finish_compress(&obj);
  // The first pass counts scanlines and reports once, for the single write call. The second runs
  // inside jpeg_finish_compress and counts iMCU rows, 40 / 16 rounded up to 3, reporting before
  // each.
  EXPECT_EQ(seen, (std::vector<std::string>{"0/2 0/40", "1/2 0/3", "1/2 1/3", "1/2 2/3"}));
  EXPECT_EQ(marker_list(sink.data), (std::vector<int>{0xD8, 0xE0, 0xDB, 0xC0, 0xC4, 0xDA, 0xD9}));
}

TEST_F(api_fixture, TableSentFlags) {
  gray_image(16, 16);
  // Marks tables in every slot checked here, including slot 1, which a gray image does not use.
  jpeg_suppress_tables(&obj, 1);
  EXPECT_TRUE(obj.quant_tables[1]->sent);
  EXPECT_TRUE(obj.ac_huff_tables[1]->sent);
  jpeg_suppress_tables(&obj, 0);
  EXPECT_FALSE(obj.quant_tables[0]->sent);
  EXPECT_FALSE(obj.dc_huff_tables[0]->sent);

  bytes full = compress();
  EXPECT_TRUE(obj.quant_tables[0]->sent) << "written tables are marked sent";
  // An image without write_all_tables leaves out tables already sent; the
  // Huffman tables of the scan are still written.
  sink.data.clear();
  bytes abbreviated = compress(false);
  EXPECT_EQ(marker_list(abbreviated), (std::vector<int>{0xD8, 0xE0, 0xC0, 0xC4, 0xDA, 0xD9}));
  // The missing part is one quantization segment: marker 2, length 2, table id 1 and 64 values
  // make 69 bytes.
  EXPECT_EQ(abbreviated.size(), full.size() - 69);
  sink.data.clear();
  EXPECT_EQ(compress(true), full) << "the same image again, every table included";
}

TEST_F(api_fixture, TablesOnlyThenAbbreviatedImage) {
  jpeg_write_tables(&obj);
  EXPECT_EQ(obj.lifecycle_state, COMP_IDLE);
  EXPECT_EQ(sink.term_calls, 1);
  bytes tables = sink.data;
  EXPECT_EQ(marker_list(tables), (std::vector<int>{0xD8, 0xDB, 0xC4, 0xC4, 0xC4, 0xC4, 0xD9}));
  // SOI and EOI take 4 bytes, and the two quantization tables share a segment of 4 + 2 x 65 = 134.
  // Each Huffman table has a segment of its own: 4 for marker and length, 17 for the id and the 16
  // code counts, then 12 DC or 162 AC symbols.
  EXPECT_EQ(tables.size(), 4u + 134 + 2 * (4 + 17 + 12) + 2 * (4 + 17 + 162));
  sink.data.clear();
  // jpeg_write_tables has marked the quantization tables as sent, so this image omits them.
  bytes image = compress(false);
  EXPECT_EQ(marker_list(image), (std::vector<int>{0xD8, 0xE0, 0xC0, 0xC4, 0xDA, 0xD9}));
  // The tables datastream followed by the image (without its SOI) is a
  // complete file for an independent decoder.
  bytes joined(tables.begin(), tables.end() - 2);
  // The EOI of the tables was cut off above and the image's SOI is skipped here, leaving one SOI
  // and one EOI in the joined file.
  joined.insert(joined.end(), image.begin() + 2, image.end());
  auto decoded = tessera_test::stb_decode(joined, 3);
  EXPECT_EQ(decoded.width, 40);
  // Our decoder takes the tables from their own datastream.
  our_decoding ours = our_decode(image, &tables);
  ASSERT_EQ(ours.width, 40u);
  ASSERT_EQ(ours.height, 24u);
  bytes rgb = rgb_of(ours);
  // The two decoders may differ in inverse DCT, chroma upsampling and rounding, so closeness is
  // asked for, not equality.
  EXPECT_GT(tessera_test::psnr(rgb.data(), decoded.pixels.data(), rgb.size()), 35.0);
  // Writing all tables again after jpeg_write_tables.
  sink.data.clear();
  EXPECT_EQ(marker_list(compress(true)),
            (std::vector<int>{0xD8, 0xE0, 0xDB, 0xC0, 0xC4, 0xDA, 0xD9}));
}

// Feeds rows through a sink that suspends whenever its room runs out; the
// headers are written first with suspension off, since they cannot suspend.
bytes compress_suspending(api_fixture& f, suspending_sink& s, int* retries) {
  s.attach(&f.obj);
  s.suspend = false;
  jpeg_start_compress(&f.obj, 1);
  jpeg_write_scanlines(&f.obj, f.rows.data(), 0);
  s.suspend = true;
  *retries = 0;
  while (f.obj.next_row < f.obj.image_height) {
    uint32_t before = f.obj.next_row;
    // Rows are offered from next_row each time, so those not accepted are offered again with the
    // same contents. A result below 5, even 0, is normal here.
    uint32_t n = jpeg_write_scanlines(&f.obj, f.rows.data() + before, 5);
    EXPECT_LE(n, 5u);
    if (s.suspended) {
      (*retries)++;
      // Makes room before the retry; without it the same row would be refused again.
      s.drain();
    }
  }
  // jpeg_finish_compress cannot be resumed, so the last bytes must go out without suspension.
  s.suspend = false;
  jpeg_finish_compress(&f.obj);
  return s.data;
}

TEST_F(api_fixture, SuspendingSinkGivesSameBytes) {
  for (int restarts : {0, 1}) {
    SCOPED_TRACE(restarts);
    rgb_image(40, 37);
    obj.restart_rows = restarts;
    bytes expected = compress();
    // Compressing changed the object, so the image and the restart setting are set up again to
    // give both runs the same starting point.
    rgb_image(40, 37);
    obj.restart_rows = restarts;
    suspending_sink s;
    int retries = 0;
    bytes got = compress_suspending(*this, s, &retries);
    // Guards the test itself: with few suspensions, equal bytes would say little about resuming.
    EXPECT_GT(retries, 100);
    EXPECT_EQ(got, expected);
    // The suspending sink dies with this loop turn, so the object must not keep pointing to it.
    sink.attach(&obj);
  }
}

TEST_F(api_fixture, SuspensionRefusedOutsideRowFeeding) {
  suspending_sink s;
  s.attach(&obj);
  // The file header is written by jpeg_start_compress.
  EXPECT_JPEG_ERROR_TEXT(jpeg_start_compress(&obj, 1), 24, "Suspension not allowed here");
  jpeg_abort_compress(&obj);
  // Tables-only datastreams.
  EXPECT_JPEG_ERROR(jpeg_write_tables(&obj), 24);
  // The output pass of an optimized image runs inside jpeg_finish_compress.
  obj.optimize_huffman = 1;
  s.suspend = false;
  jpeg_start_compress(&obj, 1);
  jpeg_write_scanlines(&obj, rows.data(), 24);
  s.suspend = true;
  // With optimized Huffman tables the rows are only gathered at first; the coded data are written
  // here, where the caller has no way to retry.
  EXPECT_JPEG_ERROR(jpeg_finish_compress(&obj), 24);
  jpeg_abort_compress(&obj);
  // Application markers.
  s.suspend = false;
  jpeg_start_compress(&obj, 1);
  s.suspend = true;
  const uint8_t data[64] = {};
  EXPECT_JPEG_ERROR(jpeg_write_marker(&obj, 0xE2, data, sizeof data), 24);
  jpeg_abort_compress(&obj);
  // The local sink is gone before TearDown runs, so the fixture's own is put back.
  sink.attach(&obj);
}

// Frames and scans of every kind the writer makes, read back by our decoder
// and by stb_image: restart segments, 16-bit tables in an extended frame,
// several sequential scans, a progressive script.
TEST_F(api_fixture, DecodersReadEveryFrameKind) {
  // Static, because the compressor keeps a pointer to the script and the lambda below cannot
  // capture. Each entry sends one component with all coefficients, 0 to 63, in the order 0, 2, 1,
  // so a reader must go by the component id and not by position.
  static const jpeg_scan_entry separate[] = {
      {1, {0}, 0, 63, 0, 0}, {1, {2}, 0, 63, 0, 0}, {1, {1}, 0, 63, 0, 0}};
  struct frame_case {
    const char* name;
    // The expected frame marker. Quality 3 without the baseline limit scales table values beyond
    // 255 (a base value of 16 becomes about 267), which needs 16-bit tables and hence the extended
    // frame 0xC1.
    int sof;
    void (*setup)(jpeg_compressor*);
  };
  const frame_case cases[] = {
      {"restart every row", 0xC0, [](jpeg_compressor* o) { o->restart_rows = 1; }},
      {"restart interval 3", 0xC0, [](jpeg_compressor* o) { o->restart_interval = 3; }},
      {"16-bit tables", 0xC1, [](jpeg_compressor* o) { jpeg_set_quality(o, 3, 0); }},
      {"separate scans", 0xC0,
       [](jpeg_compressor* o) {
         o->scan_script = separate;
         o->scan_count = 3;
       }},
      {"progressive", 0xC2, [](jpeg_compressor* o) { jpeg_simple_progression(o); }},
      {"progressive with restarts", 0xC2,
       [](jpeg_compressor* o) {
         jpeg_simple_progression(o);
         o->restart_interval = 2;
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Also resets what the previous case set up. Neither 45 nor 29 is a multiple of 8, so the
    // blocks at the right and bottom edges are partly padding.
    rgb_image(45, 29);
    k.setup(&obj);
    sink.data.clear();
    bytes d = compress();
    auto m = marker_list(d);
    EXPECT_NE(std::find(m.begin(), m.end(), k.sof), m.end());
    auto theirs = tessera_test::stb_decode(d, 3);
    ASSERT_EQ(theirs.width, 45);
    bytes original = tessera_test::bgrx_to_rgb(img);
    // The very coarse tables of quality 3 lose far more detail, hence the lower bound for that
    // case.
    EXPECT_GT(tessera_test::psnr(original.data(), theirs.pixels.data(), original.size()),
              k.sof == 0xC1 ? 15.0 : 28.0);
    our_decoding ours = our_decode(d);
    ASSERT_EQ(ours.width, 45u);
    bytes rgb = rgb_of(ours);
    EXPECT_GT(tessera_test::psnr(rgb.data(), theirs.pixels.data(), rgb.size()), 30.0);
  }
}

// Raw planes through a suspending sink: a refused iMCU row is reported as 0
// rows and offered again with the same data; the result is unchanged.
TEST_F(api_fixture, RawDataSuspensionRepeatsTheRow) {
  const uint32_t width = 32, height = 48;  // 4:2:0, three iMCU rows
  std::vector<uint8_t> luma(32 * 48), chroma(16 * 24);
  for (size_t i = 0; i < luma.size(); i++) luma[i] = uint8_t(i * 7 + i / 32 * 3);
  for (size_t i = 0; i < chroma.size(); i++) chroma[i] = uint8_t(90 + i % 61);
  auto run = [&](jpeg_output_sink* out, suspending_sink* s) {
    // Only the dimensions and defaults matter here; with raw_input the pixels of this image are
    // not read.
    rgb_image(width, height);
    obj.raw_input = 1;
    obj.sink = out;
    jpeg_start_compress(&obj, 1);
    int refusals = 0;
    while (obj.next_row < height) {
      // Derived from next_row, so after a refusal the same planes are built and offered again.
      const uint32_t imcu = obj.next_row / 16;
      std::vector<sample_row> y(16), cb(8), cr(8);
      for (uint32_t r = 0; r < 16; r++) y[r] = luma.data() + (imcu * 16 + r) * 32;
      for (uint32_t r = 0; r < 8; r++) {
        cb[r] = chroma.data() + (imcu * 8 + r) * 16;
        // Cr reads the 24 chroma rows from the bottom up, so it differs from Cb without a third
        // plane.
        cr[r] = chroma.data() + (23 - (imcu * 8 + r)) * 16;
      }
      sample_rows planes[3] = {y.data(), cb.data(), cr.data()};
      const uint32_t before = obj.next_row;
      uint32_t n = jpeg_write_raw_data(&obj, planes, 16);
      if (s != nullptr) s->suspend = true;  // the headers went out with the first row
      if (n == 0) {
        // A refused call must leave the row count alone, or the retry would skip data.
        EXPECT_EQ(obj.next_row, before);
        EXPECT_TRUE(s != nullptr && s->suspended);
        refusals++;
        s->drain();
      } else {
        EXPECT_EQ(n, 16u);
      }
    }
    if (s != nullptr) s->suspend = false;
    jpeg_finish_compress(&obj);
    return refusals;
  };
  memory_sink plain;
  EXPECT_EQ(run(plain.get(), nullptr), 0);
  suspending_sink s;
  s.suspend = false;
  // Just three iMCU rows are fed, so more than 20 refusals mean that single rows were interrupted
  // many times over.
  EXPECT_GT(run(s.get(), &s), 20);
  EXPECT_EQ(s.data, plain.data);
  sink.attach(&obj);
}

}  // namespace
