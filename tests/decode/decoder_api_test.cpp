// Header reading and input control: the state machine of the input calls,
// tables-only and abbreviated datastreams, and the default color spaces and
// parameters chosen at the first scan.
#include <gtest/gtest.h>

#include <functional>

#include "support/decode_harness.h"
#include "support/encode_harness.h"
#include "support/jpeg_builder.h"
#include "support/memory_source.h"

namespace {

using tessera_test::builder_component;
using tessera_test::jpeg_builder;
using tessera_test::memory_source;
using tessera_test::test_decoder;
using bytes = std::vector<uint8_t>;

// A refused creation leaves the object in a state that can still be destroyed and created again.
// The test runs both refusals, one destroy and then a good creation on the same object.
TEST(DecoderApi, CreateChecksVersionAndSize) {
  tessera_test::test_error_handler errors;
  jpeg_decompressor d;
  // The handler must be in place before the first creation call, because a refused creation is
  // reported through it. The rest of the object is still uninitialized here.
  d.error_handler = errors.get();
  EXPECT_JPEG_ERROR(jpeg_CreateDecompress(&d, 61, sizeof d), 12);
  // The version is right this time, so the call gets past that check and fails on the structure
  // size, with 21 instead of 12.
  EXPECT_JPEG_ERROR(jpeg_CreateDecompress(&d, LIBRARY_VERSION, sizeof d + 4), 21);
  jpeg_destroy_decompress(&d);
  jpeg_create_decompress(&d);
  EXPECT_EQ(d.lifecycle_state, DEC_IDLE);
  EXPECT_NE(d.marker_reader, nullptr);
  EXPECT_NE(d.input_ctl, nullptr);
  // Creation sets up the marker reader and the input control but no data source; the caller has to
  // attach one before reading.
  EXPECT_EQ(d.source, nullptr);
  jpeg_destroy_decompress(&d);
}

// The same tables are read twice by fresh decoders. Only the second argument of jpeg_read_header
// differs: 0 accepts a datastream without an image, 1 makes it a fatal error.
TEST(DecoderApi, TablesOnlyDatastream) {
  jpeg_builder tables;
  tables.soi().dqt_flat(0, 3).dht_test_tables().eoi();
  {
    test_decoder dec;
    memory_source src(tables.bytes);
    src.attach(dec.get());
    EXPECT_EQ(jpeg_read_header(dec.get(), 0), HEADER_TABLES_ONLY);
    // Back in the idle state, the object could take another datastream, and the tables just read
    // are still in place. Abbreviated datastreams depend on this: the tables come first, the image
    // that uses them later.
    EXPECT_EQ(dec->lifecycle_state, DEC_IDLE);
    // ASSERT rather than EXPECT, since the next line reads through this pointer.
    ASSERT_NE(dec->quant_tables[0], nullptr);
    EXPECT_EQ(dec->quant_tables[0]->values[5], 3);
    EXPECT_NE(dec->dc_huff_tables[1], nullptr);
    EXPECT_NE(dec->ac_huff_tables[0], nullptr);
  }
  {
    test_decoder dec;
    memory_source src(tables.bytes);
    src.attach(dec.get());
    EXPECT_JPEG_ERROR_TEXT(jpeg_read_header(dec.get(), 1), 51, "JPEG datastream contains no image");
  }
  {
    // SOI EOI alone is a (trivial) tables-only datastream too.
    test_decoder dec;
    bytes empty{0xFF, 0xD8, 0xFF, 0xD9};
    memory_source src(empty);
    src.attach(dec.get());
    EXPECT_EQ(jpeg_read_header(dec.get(), 0), HEADER_TABLES_ONLY);
  }
}

// One decoder is taken from idle to a read header and back by an abort, with calls tried in states
// that do not allow them. Code 20 is the wrong-state error, and its text carries the number of the
// state.
TEST(DecoderApi, HeaderStateTransitions) {
  tessera_test::sequential_image img;
  const bytes data = tessera_test::make_header_only(img);
  test_decoder dec;
  memory_source src(data);
  src.attach(dec.get());
  EXPECT_JPEG_ERROR(jpeg_has_multiple_scans(dec.get()), 20);
  // Unlike its neighbors, this query is allowed before a header has been read; it just answers no.
  EXPECT_FALSE(jpeg_input_complete(dec.get()));
  EXPECT_JPEG_ERROR(jpeg_calc_output_dimensions(dec.get()), 20);
  EXPECT_JPEG_ERROR(jpeg_start_decompress(dec.get()), 20);
  EXPECT_EQ(jpeg_read_header(dec.get(), 1), HEADER_IMAGE_FOUND);
  EXPECT_EQ(dec->lifecycle_state, DEC_HEADER_READY);
  // The refused calls above never started the source. It was initialized once, by the
  // jpeg_read_header call that succeeded.
  EXPECT_EQ(src.init_calls, 1);
  // 202 is not accepted by jpeg_read_header, while consume_input reports
  // the waiting scan without reading.
  EXPECT_JPEG_ERROR_TEXT(jpeg_read_header(dec.get(), 1), 20,
                         "Improper call to JPEG library in state 202");
  // Remembered to show that the next call consumes nothing: the header call already stopped at
  // SOS, and the scan is reported a second time from the stored state.
  const size_t left = dec->source->bytes_left;
  EXPECT_EQ(jpeg_consume_input(dec.get()), INPUT_REACHED_SOS);
  EXPECT_EQ(dec->source->bytes_left, left);
  EXPECT_FALSE(jpeg_has_multiple_scans(dec.get()));
  // The null row array is a fatal error of its own (132, see NullPointersAreFatalErrors), yet 20
  // is expected here: the state is checked before the arguments. The raw data call below behaves
  // the same way.
  EXPECT_JPEG_ERROR(jpeg_read_scanlines(dec.get(), nullptr, 1), 20);
  EXPECT_JPEG_ERROR(jpeg_read_raw_data(dec.get(), nullptr, 1), 20);
  EXPECT_JPEG_ERROR(jpeg_finish_decompress(dec.get()), 20);
  EXPECT_JPEG_ERROR(jpeg_start_output(dec.get(), 1), 20);
  EXPECT_JPEG_ERROR(jpeg_finish_output(dec.get()), 20);
  EXPECT_JPEG_ERROR(jpeg_new_colormap(dec.get()), 20);
  // After an abort the object takes a new datastream.
  jpeg_abort_decompress(dec.get());
  EXPECT_EQ(dec->lifecycle_state, DEC_IDLE);
  // The abort leaves the source attached, so it only has to be rewound. Reading the header again
  // initializes it a second time.
  src.rewind();
  EXPECT_EQ(jpeg_read_header(dec.get(), 1), HEADER_IMAGE_FOUND);
  EXPECT_EQ(src.init_calls, 2);
}

// The defaults are written when the header is read and overwrite whatever the caller had stored.
// Decoding parameters therefore have to be set after jpeg_read_header and before
// jpeg_start_decompress.
TEST(DecoderApi, DefaultParameters) {
  tessera_test::sequential_image img;
  const bytes data = tessera_test::make_header_only(img);
  test_decoder dec;
  memory_source src(data);
  src.attach(dec.get());
  dec->scale_denominator = 7;  // stale values are replaced
  dec->quantize = 1;
  ASSERT_EQ(jpeg_read_header(dec.get(), 1), HEADER_IMAGE_FOUND);
  EXPECT_EQ(dec->scale_numerator, 1u);
  EXPECT_EQ(dec->scale_denominator, 1u);
  EXPECT_EQ(dec->gamma_out, 1.0);
  EXPECT_FALSE(dec->buffered_mode);
  EXPECT_FALSE(dec->raw_output);
  EXPECT_EQ(dec->dct_method, DCT_ACCURATE_INT);
  EXPECT_TRUE(dec->fancy_upsampling);
  EXPECT_TRUE(dec->block_smoothing);
  EXPECT_FALSE(dec->quantize);
  EXPECT_EQ(dec->dither_mode, DITHER_FLOYD_STEINBERG);
  EXPECT_TRUE(dec->prefer_two_pass);
  EXPECT_EQ(dec->desired_colors, 256);
  EXPECT_EQ(dec->colormap, nullptr);
  EXPECT_FALSE(dec->allow_one_pass_quant || dec->allow_external_colormap ||
               dec->allow_two_pass_quant);
}

// With three components a JFIF marker decides first, then the Adobe transform code, then the
// component ids. An unknown Adobe code falls back to YCC with warning 114, and unknown ids to YCC
// with trace 111. With four components only the Adobe marker matters: without one, or with code 0,
// the file is CMYK, otherwise YCCK, with a warning unless the code is 2. The output space is RGB
// for YCC and CMYK for YCCK; the other spaces stay as they are.
TEST(DecoderApi, DefaultColorSpaces) {
  struct cs_case {
    const char* name;
    std::vector<int> ids;
    bool jfif;
    int adobe;  // -1 = none
    color_space file;
    color_space out;
    int warning;  // 0 = none
    int trace;    // 0 = none
  } cases[] = {
      {"gray", {1}, false, -1, CS_GRAY, CS_GRAY, 0, 0},
      {"ids 1 2 3", {1, 2, 3}, false, -1, CS_YCC, CS_RGB, 0, 0},
      {"ids 0 1 2", {0, 1, 2}, false, -1, CS_YCC, CS_RGB, 0, 111},
      {"ids R G B", {'R', 'G', 'B'}, false, -1, CS_RGB, CS_RGB, 0, 0},
      {"JFIF beats Adobe 0", {'R', 'G', 'B'}, true, 0, CS_YCC, CS_RGB, 0, 0},
      {"Adobe 0", {1, 2, 3}, false, 0, CS_RGB, CS_RGB, 0, 0},
      {"Adobe 1", {'R', 'G', 'B'}, false, 1, CS_YCC, CS_RGB, 0, 0},
      {"Adobe 9", {1, 2, 3}, false, 9, CS_YCC, CS_RGB, 114, 0},
      {"CMYK", {1, 2, 3, 4}, true, -1, CS_CMYK, CS_CMYK, 0, 0},
      {"Adobe CMYK", {1, 2, 3, 4}, false, 0, CS_CMYK, CS_CMYK, 0, 0},
      {"Adobe YCCK", {1, 2, 3, 4}, false, 2, CS_YCCK, CS_CMYK, 0, 0},
      {"Adobe 1 on four", {1, 2, 3, 4}, false, 1, CS_YCCK, CS_CMYK, 114, 0},
      {"two components", {1, 2}, false, -1, CS_UNKNOWN, CS_UNKNOWN, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    jpeg_builder b;
    b.soi();
    if (c.jfif) b.jfif();
    if (c.adobe >= 0) b.adobe(c.adobe);
    std::vector<builder_component> comps;
    for (int id : c.ids) comps.push_back({id});
    // The scan names only the first component, which is enough because the color space follows
    // from the frame and the markers before it. No Huffman tables are defined either: reading the
    // header stops at SOS, before any entropy-coded data is decoded.
    b.dqt_flat(0, 1).sof(0xC0, 16, 16, comps).sos({c.ids[0]}, {0});
    test_decoder dec;
    // Set before reading, because the guess made for ids 0 1 2 shows up only as a trace message,
    // not as a warning.
    dec.errors.base.trace_depth = 1;
    memory_source src(b.bytes);
    src.attach(dec.get());
    ASSERT_EQ(jpeg_read_header(dec.get(), 1), HEADER_IMAGE_FOUND);
    EXPECT_EQ(dec->file_color_space, c.file);
    EXPECT_EQ(dec->output_color_space, c.out);
    if (c.warning) {
      ASSERT_EQ(dec.errors.warnings.size(), 1u);
      EXPECT_EQ(dec.errors.warnings[0].code, c.warning);
    } else {
      EXPECT_TRUE(dec.errors.warnings.empty());
    }
    // Other trace messages may be recorded as well, so the list is searched for 111 instead of
    // being compared as a whole.
    bool traced = false;
    for (const auto& t : dec.errors.traces) traced |= t.code == 111;
    EXPECT_EQ(traced, c.trace == 111);
  }
}

TEST(DecoderApi, FrameWithoutScanAndUnsupportedGeometry) {
  struct frame_case {
    const char* name;
    int width, height, precision;
    std::vector<builder_component> comps;
    int code;
    // nullptr: only the code is checked.
    const char* text;
  } cases[] = {
      {"65501 wide", 65501, 8, 8, {{1}}, 41, "Maximum supported image dimension is 65500 pixels"},
      {"65501 high", 8, 65501, 8, {{1}}, 41, nullptr},
      {"10-bit DCT", 8, 8, 10, {{1}}, 15, "Unsupported JPEG data precision 10"},
      {"11 components", 8, 8, 8, std::vector<builder_component>(11, {1}), 26,
       "Too many color components: 11, max 10"},
      {"factor 0", 8, 8, 8, {{1, 0, 1}}, 18, "Bogus sampling factors"},
      {"factor 5", 8, 8, 8, {{1, 1, 5}}, 18, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    jpeg_builder b;
    // Tables and a scan are supplied as well, so the frame header is the only thing left to
    // refuse. A component is given as id, horizontal and vertical factor: {1, 0, 1} has a
    // horizontal factor of 0 and {1, 1, 5} a vertical factor of 5, just outside the legal 1 to 4.
    b.soi().dqt_flat(0, 1).sof(0xC0, c.width, c.height, c.comps, c.precision).sos({1}, {0});
    test_decoder dec;
    memory_source src(b.bytes);
    src.attach(dec.get());
    if (c.text)
      EXPECT_JPEG_ERROR_TEXT(jpeg_read_header(dec.get(), 1), c.code, c.text);
    else
      EXPECT_JPEG_ERROR(jpeg_read_header(dec.get(), 1), c.code);
  }
  {
    jpeg_builder b;
    // The largest accepted size, one less than the refused 65501. Without subsampling an iMCU row
    // is 8 lines high, so 65500 / 8 = 8187.5 rounds up to 8188 rows.
    b.soi().dqt_flat(0, 1).sof(0xC0, 65500, 65500, {{1}, {2}, {3}}).sos({1, 2, 3}, {0, 0, 0});
    test_decoder dec;
    memory_source src(b.bytes);
    src.attach(dec.get());
    EXPECT_EQ(jpeg_read_header(dec.get(), 1), HEADER_IMAGE_FOUND);
    EXPECT_EQ(dec->imcu_rows, 8188u);
  }
  {
    jpeg_builder b;
    // A frame that ends in EOI without a scan is not a tables-only datastream: it is fatal even
    // though the second argument is 0.
    b.soi().sof(0xC0, 8, 8, {{1}}).eoi();
    test_decoder dec;
    memory_source src(b.bytes);
    src.attach(dec.get());
    EXPECT_JPEG_ERROR_TEXT(jpeg_read_header(dec.get(), 0), 59,
                           "Invalid JPEG file structure: missing SOS marker");
  }
}

// 17 x 17, 4:2:0: the frame-wide geometry worked out at the first scan.
TEST(DecoderApi, ImageGeometryAtFirstScan) {
  tessera_test::sequential_image img;
  img.width = img.height = 17;
  img.components = {{1, 2, 2}, {2, 1, 1, 1}, {3, 1, 1, 1}};
  const bytes data = tessera_test::make_header_only(img);
  test_decoder dec;
  memory_source src(data);
  src.attach(dec.get());
  ASSERT_EQ(jpeg_read_header(dec.get(), 1), HEADER_IMAGE_FOUND);
  EXPECT_EQ(dec->max_h_factor, 2);
  EXPECT_EQ(dec->max_v_factor, 2);
  // Luma has the full 17 samples, and 17 / 8 rounds up to 3 blocks. Chroma is halved to 8.5,
  // rounded up to 9 samples, which need 2 blocks. An iMCU row covers 2 * 8 = 16 lines, so 17 lines
  // take 2 of them.
  EXPECT_EQ(dec->components[0].width_blocks, 3u);
  EXPECT_EQ(dec->components[0].height_blocks, 3u);
  EXPECT_EQ(dec->components[0].sampled_width, 17u);
  EXPECT_EQ(dec->components[1].width_blocks, 2u);
  EXPECT_EQ(dec->components[2].height_blocks, 2u);
  EXPECT_EQ(dec->components[1].sampled_width, 9u);
  EXPECT_EQ(dec->components[2].sampled_height, 9u);
  EXPECT_EQ(dec->imcu_rows, 2u);
  EXPECT_EQ(dec->min_scaled_block, 8);
  EXPECT_TRUE(dec->components[1].needed);
  EXPECT_FALSE(jpeg_has_multiple_scans(dec.get()));
}

TEST(DecoderApi, PartialFirstScanMeansMultiScan) {
  tessera_test::sequential_image img;
  img.components = {{1}, {2}, {3}};
  // The first scan carries one of the three components, so others must follow. That can be told at
  // the first SOS, before any later scan has been seen.
  img.scans = {{0}, {1, 2}};
  const bytes data = tessera_test::make_header_only(img);
  test_decoder dec;
  memory_source src(data);
  src.attach(dec.get());
  ASSERT_EQ(jpeg_read_header(dec.get(), 1), HEADER_IMAGE_FOUND);
  EXPECT_TRUE(jpeg_has_multiple_scans(dec.get()));
}

// A null pointer where a call needs one is a fatal error through the
// handler, for every entry point that would otherwise dereference it.
TEST(ApiArguments, NullPointersAreFatalErrors) {
  // The code shared by the missing-argument errors; the message text tells the cases apart.
  constexpr int32_t kMissingArgument = 132;
  const bytes jpeg = tessera_test::compress_image(tessera_test::synthetic_bgrx(16, 16, 1), {});
  struct null_case {
    const char* name;
    std::function<void()> call;
    const char* text;
  };
  // Each call runs on fresh objects: a decoder that has read the header and
  // started decompressing (when the case needs it), and a compressor set up
  // for a 16x16 RGB image.
  test_decoder dec;
  // Two sources over the same file, because two cases decode from the start and neither rewinds
  // its source.
  memory_source src(jpeg), raw_src(jpeg);
  tessera_test::test_error_handler cerrors;
  jpeg_compressor c{};
  c.error_handler = cerrors.get();
  jpeg_create_compress(&c);
  c.image_width = 16;
  c.image_height = 16;
  c.input_channels = 4;
  c.input_color_space = CS_RGB;
  jpeg_set_defaults(&c);
  // Brings the decoder to the point where scanlines may be read. Without this the state check
  // would fail first and hide the null check.
  auto started = [&] {
    src.attach(dec.get());
    jpeg_read_header(dec.get(), 1);
    jpeg_start_decompress(dec.get());
  };
  // The order matters. The case without a source must come before those that attach one, since an
  // abort does not detach it. The cases without a sink likewise rely on the refused
  // jpeg_stdio_dest and tessera_memory_sink calls before them having installed nothing.
  const null_case cases[] = {
      {"read_header without source", [&] { jpeg_read_header(dec.get(), 1); },
       "Invalid argument: no data source (jpeg_stdio_src or tessera_memory_source sets one)"},
      {"read_scanlines into NULL",
       [&] {
         started();
         jpeg_read_scanlines(dec.get(), nullptr, 1);
       },
       "Invalid argument: the row array is NULL"},
      {"read_raw_data into NULL",
       [&] {
         raw_src.attach(dec.get());
         jpeg_read_header(dec.get(), 1);
         // Set between the two calls because reading the header resets it to off and
         // jpeg_start_decompress acts on it. The 16 rows asked for below cover the full image
         // height, leaving the null array as the only thing wrong.
         dec->raw_output = 1;
         jpeg_start_decompress(dec.get());
         jpeg_read_raw_data(dec.get(), nullptr, 16);
       },
       "Invalid argument: the plane array is NULL"},
      {"stdio_src of NULL", [&] { jpeg_stdio_src(dec.get(), nullptr); },
       "Invalid argument: the stream is NULL"},
      {"stdio_dest of NULL", [&] { jpeg_stdio_dest(&c, nullptr); },
       "Invalid argument: the stream is NULL"},
      {"memory_sink to NULL", [&] { tessera_memory_sink(&c, nullptr, nullptr); },
       "Invalid argument: buffer and size must not be NULL"},
      {"start_compress without sink", [&] { jpeg_start_compress(&c, 1); },
       "Invalid argument: no data destination (jpeg_stdio_dest or tessera_memory_sink sets one)"},
      {"write_tables without sink", [&] { jpeg_write_tables(&c); },
       "Invalid argument: no data destination (jpeg_stdio_dest or tessera_memory_sink sets one)"},
      {"write_coefficients without sink", [&] { jpeg_write_coefficients(&c, nullptr); },
       "Invalid argument: no data destination (jpeg_stdio_dest or tessera_memory_sink sets one)"},
      {"add_quant_table of NULL", [&] { jpeg_add_quant_table(&c, 0, nullptr, 100, 1); },
       "Invalid argument: the quantization table is NULL"},
      {"copy_critical_parameters to NULL",
       [&] { jpeg_copy_critical_parameters(dec.get(), nullptr); },
       "Invalid argument: the destination is NULL"},
      {"copy_markers to NULL", [&] { jcopy_markers_execute(dec.get(), nullptr, MARKERS_ALL); },
       "Invalid argument: the destination is NULL"},
      {"request_workspace without options",
       [&] { jtransform_request_workspace(dec.get(), nullptr); },
       "Invalid argument: the transform options are NULL"},
      {"adjust_parameters without options",
       [&] { jtransform_adjust_parameters(dec.get(), &c, nullptr, nullptr); },
       "Invalid argument: the transform options are NULL"},
      {"execute_transformation without options",
       [&] { jtransform_execute_transformation(dec.get(), &c, nullptr, nullptr); },
       "Invalid argument: the destination and the transform options must not be NULL"},
  };
  for (const null_case& k : cases) {
    SCOPED_TRACE(k.name);
    // The setup steps inside a case run within the checked expression too, so a failure there
    // shows up as a wrong code or text.
    EXPECT_JPEG_ERROR_TEXT(k.call(), kMissingArgument, k.text);
    // The decoder and the compressor are shared by the cases. Both are aborted whichever one was
    // used, so that the next case finds them idle.
    jpeg_abort_decompress(dec.get());
    jpeg_abort_compress(&c);
  }
  // The compressor's own rows and marker data, once it has a sink.
  uint8_t* out = nullptr;
  size_t out_size = 0;
  // Only now may a sink be installed, as the loop above needs a compressor without one. Starting
  // compression then succeeds, and the calls below get past the state check to their own
  // arguments.
  tessera_memory_sink(&c, &out, &out_size);
  jpeg_start_compress(&c, 1);
  // Markers may be written only after jpeg_start_compress and before the first scanline, so this
  // check comes before the one for rows.
  EXPECT_JPEG_ERROR_TEXT(jpeg_write_marker(&c, 0xFE, nullptr, 4), kMissingArgument,
                         "Invalid argument: marker data is NULL but length is not 0");
  EXPECT_JPEG_ERROR_TEXT(jpeg_write_scanlines(&c, nullptr, 1), kMissingArgument,
                         "Invalid argument: the row array is NULL");
  jpeg_destroy_compress(&c);
  // Destroying the compressor does not release the output buffer; the caller frees it separately.
  tessera_free(out);
}

}  // namespace
