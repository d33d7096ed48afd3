// Output calls and the pipeline they drive: state transitions, raw data,
// buffered-image passes, scan geometry of the input controller, the
// range-limit table, progress, and mode refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "decode/input_controller.h"
#include "support/decode_harness.h"
#include "support/image_oracle.h"
#include "support/jpeg_builder.h"

namespace {

using tessera_test::builder_component;
using tessera_test::decode_options;
using tessera_test::memory_source;
using tessera_test::sequential_image;
using tessera_test::test_decoder;
using bytes = std::vector<uint8_t>;

// Component 1 is sampled 2x2 and the others 1x1, so an interleaved MCU covers 16x16 pixels and
// holds 4 + 1 + 1 = 6 blocks. The fourth value is the quantization table slot: components 2 and 3
// use slot 1, which leaves slot 0 to component 1 alone. The latched-table test depends on that.
sequential_image color_420(int width, int height) {
  sequential_image img;
  img.width = width;
  img.height = height;
  img.components = {{1, 2, 2}, {2, 1, 1, 1}, {3, 1, 1, 1}};
  return img;
}

// An owned decoder already past jpeg_read_header on its own copy of data.
struct started {
  // Declared first so that it is destroyed last: the source is built from these bytes and the
  // decoder reads through the source.
  bytes data;
  test_decoder dec;
  std::unique_ptr<memory_source> src;
  explicit started(bytes d) : data(std::move(d)) {
    src = std::make_unique<memory_source>(data);
    src->attach(dec.get());
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns from its function and so
    // cannot be used in a constructor.
    EXPECT_EQ(jpeg_read_header(dec.get(), 1), HEADER_IMAGE_FOUND);
  }
  // Reads one row per call into the same buffer, so pixels are discarded and only the number of
  // rows delivered is returned. It must run after the output has been started, since it sizes the
  // row from output_width, and channels_hint must be no smaller than the bytes written per pixel.
  // The loop ends only when output_row reaches output_height.
  uint32_t read_all(int channels_hint = 4) {
    std::vector<uint8_t> row(dec->output_width * static_cast<size_t>(channels_hint));
    sample_row rows[1] = {row.data()};
    uint32_t total = 0;
    while (dec->output_row < dec->output_height) total += jpeg_read_scanlines(dec.get(), rows, 1);
    return total;
  }
};

TEST(OutputApi, SingleScanDecodesLazilyAndFinishes) {
  started s(tessera_test::make_sequential_jpeg(color_420(37, 29)));
  // Taken after the header is read and before the start call, so the comparison below shows that
  // starting a single-scan image consumes no entropy-coded data.
  const size_t left = s.dec->source->bytes_left;
  ASSERT_TRUE(jpeg_start_decompress(s.dec.get()));
  EXPECT_EQ(s.dec->lifecycle_state, DEC_SCANNING);
  EXPECT_EQ(s.dec->source->bytes_left, left);  // nothing read beyond the scan header
  EXPECT_EQ(s.dec->output_width, 37u);
  EXPECT_EQ(s.dec->output_channels, 4);
  // Finishing with rows still unread is refused, and the refusal leaves the decoder usable: the
  // same object goes on to deliver all 29 rows.
  EXPECT_JPEG_ERROR(jpeg_finish_decompress(s.dec.get()), 67);
  EXPECT_EQ(s.read_all(), 29u);
  EXPECT_TRUE(s.dec.errors.warnings.empty());
  // One call too many: a warning and nothing delivered.
  std::vector<uint8_t> row(37 * 4);
  sample_row rows[1] = {row.data()};
  EXPECT_EQ(jpeg_read_scanlines(s.dec.get(), rows, 1), 0u);
  ASSERT_EQ(s.dec.errors.warnings.size(), 1u);
  EXPECT_EQ(s.dec.errors.warnings[0].text, "Application transferred too many scanlines");
  EXPECT_TRUE(jpeg_finish_decompress(s.dec.get()));
  EXPECT_EQ(s.dec->lifecycle_state, DEC_IDLE);
  // Only the finish that succeeded terminated the source; the refused one did not add a call.
  EXPECT_EQ(s.src->term_calls, 1);
}

TEST(OutputApi, RangeLimitTable) {
  started s(tessera_test::make_sequential_jpeg(sequential_image{}));
  ASSERT_TRUE(jpeg_start_decompress(s.dec.get()));
  // The pointer lies inside its table, so negative indexes are valid: values below 0 clamp to 0
  // and values above 255 clamp to 255.
  const sample_t* r = s.dec->range_limit;
  EXPECT_EQ(r[-256], 0);
  EXPECT_EQ(r[-1], 0);
  EXPECT_EQ(r[0], 0);
  EXPECT_EQ(r[200], 200);
  EXPECT_EQ(r[300], 255);
  EXPECT_EQ(r[639], 255);
  // Shifted by 128, the table serves signed sample values through a 10-bit mask, with the negative
  // half wrapped to the upper end. For example v = -1 masks to 1023 and must read 127, v = -512
  // masks to 512 and must read 0, and v = 127 reads 255.
  const sample_t* p = r + 128;
  for (int v = -512; v <= 511; v++) {
    int want = v + 128 < 0 ? 0 : (v + 128 > 255 ? 255 : v + 128);
    ASSERT_EQ(p[v & 1023], want) << v;
  }
}

TEST(OutputApi, RawDataOneMcuRowPerCall) {
  started s(tessera_test::make_sequential_jpeg(color_420(40, 40)));
  s.dec->raw_output = 1;
  ASSERT_TRUE(jpeg_start_decompress(s.dec.get()));
  EXPECT_EQ(s.dec->lifecycle_state, DEC_RAW_OK);
  std::array<std::vector<uint8_t>, 3> storage;
  std::array<std::vector<sample_row>, 3> rows;
  sample_rows planes[3];
  for (int c = 0; c < 3; c++) {
    const auto& comp = s.dec->components[c];
    const size_t width = comp.width_blocks * 8 + 16;
    // One MCU row of this component: 16 lines for component 0 and 8 for each of the others.
    const int count = comp.v_factor * 8;
    storage[c].assign(width * count, 0);
    // The row pointers are taken only after the storage has its final size; resizing it later
    // would leave them dangling.
    for (int r = 0; r < count; r++) rows[c].push_back(storage[c].data() + r * width);
    planes[c] = rows[c].data();
  }
  // An MCU row is 2 * 8 = 16 lines, so room for 8 is refused. No data is lost by that, as the loop
  // below still gets every MCU row.
  EXPECT_JPEG_ERROR_TEXT(jpeg_read_raw_data(s.dec.get(), planes, 8), 23,
                         "Buffer passed to JPEG library is too small");
  uint32_t calls = 0;
  while (s.dec->output_row < s.dec->output_height) {
    ASSERT_EQ(jpeg_read_raw_data(s.dec.get(), planes, 16), 16u);
    calls++;
  }
  // 40 lines in MCU rows of 16 round up to 3 calls, which deliver 48 lines. Finishing must
  // therefore accept an output_row beyond output_height.
  EXPECT_EQ(calls, 3u);
  EXPECT_EQ(s.dec->output_row, 48u);  // the last MCU row counts whole
  EXPECT_TRUE(jpeg_finish_decompress(s.dec.get()));
}

TEST(OutputApi, ModeRefusals) {
  {
    started s(tessera_test::make_sequential_jpeg(sequential_image{}));
    s.dec->raw_output = 1;
    s.dec->quantize = 1;
    // The two fields are plain settings, so the conflict between them is reported only when
    // decompression starts.
    EXPECT_JPEG_ERROR_TEXT(jpeg_start_decompress(s.dec.get()), 47, "Not implemented yet");
  }
  {
    // A new colormap needs an external-colormap request in buffered mode.
    sequential_image img;
    started s(tessera_test::make_sequential_jpeg(img));
    s.dec->buffered_mode = 1;
    ASSERT_TRUE(jpeg_start_decompress(s.dec.get()));
    EXPECT_JPEG_ERROR_TEXT(jpeg_new_colormap(s.dec.get()), 46,
                           "Invalid color quantization mode change");
  }
}

TEST(OutputApi, InterleavedScanGeometry) {
  started s(tessera_test::make_sequential_jpeg(color_420(17, 17)));
  ASSERT_TRUE(jpeg_start_decompress(s.dec.get()));
  const jpeg_decompressor& d = s.dec.d;
  // 17 pixels need ceil(17 / 16) = 2 MCUs in each direction.
  EXPECT_EQ(d.mcus_per_row, 2u);
  EXPECT_EQ(d.mcu_rows_in_scan, 2u);
  EXPECT_EQ(d.blocks_per_mcu, 6);
  EXPECT_EQ(std::vector<int32_t>(d.mcu_block_component, d.mcu_block_component + 6),
            (std::vector<int32_t>{0, 0, 0, 0, 1, 2}));
  // Component 0 is 17 samples wide, which is 3 blocks; at 2 blocks per MCU the last MCU holds 3 -
  // 2 = 1 real block. The same holds for the rows.
  EXPECT_EQ(d.components[0].last_col_blocks, 1);
  EXPECT_EQ(d.components[0].last_row_blocks, 1);
  EXPECT_EQ(d.components[1].last_col_blocks, 1);
  EXPECT_EQ(d.components[0].mcu_width_samples, 16);
  EXPECT_EQ(s.read_all(), 17u);
}

TEST(OutputApi, NonInterleavedScanGeometryAndLatchedTables) {
  sequential_image img = color_420(17, 17);
  img.scans = {{0}, {1}, {2}};
  // Between the scans slot 0 (used by Y) is redefined; Y keeps its table.
  tessera_test::jpeg_builder dqt;
  dqt.dqt_flat(0, 99);
  img.between_scans = dqt.bytes;
  {
    started s(tessera_test::make_sequential_jpeg(img));
    // Buffered mode returns from the start call with the first scan still current, so the geometry
    // below is that of component 1 alone.
    s.dec->buffered_mode = 1;
    ASSERT_TRUE(jpeg_start_decompress(s.dec.get()));
    const jpeg_decompressor& d = s.dec.d;
    // In a scan of one component an MCU is a single block, so the count is ceil(17 / 8) = 3
    // instead of the 2 MCUs of the interleaved case.
    EXPECT_EQ(d.mcus_per_row, 3u);
    EXPECT_EQ(d.mcu_rows_in_scan, 3u);
    EXPECT_EQ(d.blocks_per_mcu, 1);
    // Still counted against the vertical sampling factor, although the MCU is one block high: 3
    // block rows leave 1 in the last group of 2.
    EXPECT_EQ(d.components[0].last_row_blocks, 1);
    EXPECT_EQ(d.components[0].mcu_width_samples, 8);
  }
  {
    started s(tessera_test::make_sequential_jpeg(img));
    ASSERT_TRUE(jpeg_start_decompress(s.dec.get()));  // absorbs every scan
    EXPECT_TRUE(jpeg_input_complete(s.dec.get()));
    EXPECT_EQ(s.dec->input_scan, 3);
    // The slot holds the redefinition while the component keeps the table that was in force when
    // its own scan began. Dequantizing from the slot would use the wrong values for component 1.
    EXPECT_EQ(s.dec->quant_tables[0]->values[0], 99);
    EXPECT_EQ(s.dec->components[0].latched_qtable->values[0], img.quant_value);
    EXPECT_EQ(s.read_all(), 17u);
    EXPECT_TRUE(jpeg_finish_decompress(s.dec.get()));
  }
}

TEST(OutputApi, ScanStructureFaults) {
  {
    sequential_image img;
    // Four components of 2x2 blocks make 16 blocks per MCU, over the limit of 10 that the JPEG
    // standard sets for an interleaved scan. The scan header alone triggers the error, so no image
    // data is needed.
    img.components = {{1, 2, 2}, {2, 2, 2}, {3, 2, 2}, {4, 2, 2}};
    started s(tessera_test::make_header_only(img));
    EXPECT_JPEG_ERROR_TEXT(jpeg_start_decompress(s.dec.get()), 13,
                           "Sampling factors too large for interleaved scan");
  }
  {
    // All components in the first scan, then another scan.
    sequential_image img;
    img.components = {{1}, {2}, {3}};
    img.scans = {{0, 1, 2}, {0}};
    started s(tessera_test::make_sequential_jpeg(img));
    ASSERT_TRUE(jpeg_start_decompress(s.dec.get()));
    EXPECT_EQ(s.read_all(), 24u);
    // The first scan holds every component, so rows are decoded straight from it and all 24 come
    // out. The extra scan is met only when finishing reads on towards the end of the image.
    EXPECT_JPEG_ERROR_TEXT(jpeg_finish_decompress(s.dec.get()), 35,
                           "Didn't expect more than one scan");
  }
  {
    tessera_test::jpeg_builder b;
    // The component names table 3 and no table is defined. The header still reads successfully;
    // the missing table is reported when the scan is started.
    b.soi().sof(0xC0, 16, 16, {{1, 1, 1, 3}}).sos({1}, {0}).eoi();
    started s(b.bytes);
    EXPECT_JPEG_ERROR_TEXT(jpeg_start_decompress(s.dec.get()), 52,
                           "Quantization table 0x03 was not defined");
  }
}

struct progress_log {
  // Must stay the first member: on() receives only the decoder and casts its progress pointer,
  // which is the address of this hook, back to the whole log.
  jpeg_progress_hook hook{};
  std::vector<std::array<int32_t, 4>> calls;
  static void on(jpeg_object_header* obj) {
    auto* self =
        reinterpret_cast<progress_log*>(reinterpret_cast<jpeg_decompressor*>(obj)->progress);
    self->calls.push_back({self->hook.units_done, self->hook.units_total, self->hook.passes_done,
                           self->hook.passes_total});
  }
  progress_log() { hook.on_progress = on; }
};

TEST(OutputApi, ProgressWhileAbsorbingMultiScanInput) {
  sequential_image img = color_420(32, 48);
  img.scans = {{0}, {1, 2}};
  started s(tessera_test::make_sequential_jpeg(img));
  progress_log log;
  // Installed before the start call because the multi-scan input is absorbed, and its progress
  // reported, inside that call.
  s.dec->progress = &log.hook;
  ASSERT_TRUE(jpeg_start_decompress(s.dec.get()));
  ASSERT_FALSE(log.calls.empty());
  EXPECT_EQ(log.calls.front()[1], 3 * 3);  // imcu_rows x components
  EXPECT_EQ(log.calls.front()[3], 2);
  // Per scan two completed rows (the third completes the scan), plus the
  // second scan's SOS.
  EXPECT_EQ(log.hook.units_done, 5);
  EXPECT_EQ(log.hook.passes_done, 1);  // the input pass counted as the first
  EXPECT_EQ(log.hook.passes_total, 2);
  log.calls.clear();
  EXPECT_EQ(s.read_all(), 48u);
  ASSERT_EQ(log.calls.size(), 48u);
  // The hook runs before the row is counted, so the sixth call reports 5 rows done of 48.
  EXPECT_EQ(log.calls[5][0], 5);
  EXPECT_EQ(log.calls[5][1], 48);
}

TEST(OutputApi, BufferedModePasses) {
  sequential_image img = color_420(24, 24);
  img.scans = {{0}, {1}, {2}};
  started s(tessera_test::make_sequential_jpeg(img));
  s.dec->buffered_mode = 1;
  ASSERT_TRUE(jpeg_start_decompress(s.dec.get()));
  EXPECT_EQ(s.dec->lifecycle_state, DEC_BUFFERED_IMAGE);
  // No output pass is open yet, so the call is refused for its state.
  EXPECT_JPEG_ERROR(jpeg_read_scanlines(s.dec.get(), nullptr, 1), 20);
  // Scan 0 is raised to 1, the lowest valid scan number.
  ASSERT_TRUE(jpeg_start_output(s.dec.get(), 0));
  EXPECT_EQ(s.dec->output_scan, 1);
  EXPECT_EQ(s.read_all(), 24u);
  ASSERT_TRUE(jpeg_finish_output(s.dec.get()));
  EXPECT_EQ(s.dec->input_scan, 2);  // read on to the next scan
  while (!jpeg_input_complete(s.dec.get())) jpeg_consume_input(s.dec.get());
  // With the whole input read, a request beyond the last scan is clamped to it, here 3.
  ASSERT_TRUE(jpeg_start_output(s.dec.get(), 99));
  EXPECT_EQ(s.dec->output_scan, 3);
  EXPECT_EQ(s.read_all(), 24u);
  ASSERT_TRUE(jpeg_finish_output(s.dec.get()));
  // The pass was already closed by the call above, and a second finish without a new start is a
  // state error.
  EXPECT_JPEG_ERROR(jpeg_finish_output(s.dec.get()), 20);
  EXPECT_TRUE(jpeg_finish_decompress(s.dec.get()));
  EXPECT_EQ(s.dec->lifecycle_state, DEC_IDLE);
}

TEST(OutputApi, TablesOnlyThenAbbreviatedImage) {
  sequential_image img = color_420(30, 20);
  const auto full = tessera_test::decode_memory(tessera_test::make_sequential_jpeg(img));
  // The image stream now carries no tables of its own, so it can decode only with those the
  // decoder kept from the tables-only stream.
  img.tables = false;
  const bytes abbreviated = tessera_test::make_sequential_jpeg(img);
  const bytes tables = tessera_test::make_tables_only(img);

  test_decoder dec;
  memory_source t(tables);
  t.attach(dec.get());
  // The 0 permits a stream without an image; the next call passes 1 because an image is then
  // required.
  ASSERT_EQ(jpeg_read_header(dec.get(), 0), HEADER_TABLES_ONLY);
  memory_source a(abbreviated);
  a.attach(dec.get());
  ASSERT_EQ(jpeg_read_header(dec.get(), 1), HEADER_IMAGE_FOUND);
  ASSERT_TRUE(jpeg_start_decompress(dec.get()));
  std::vector<uint8_t> pixels(full.pixels.size());
  const size_t stride = 30 * 4;
  while (dec->output_row < dec->output_height) {
    sample_row row = pixels.data() + dec->output_row * stride;
    ASSERT_EQ(jpeg_read_scanlines(dec.get(), &row, 1), 1u);
  }
  EXPECT_TRUE(jpeg_finish_decompress(dec.get()));
  // Equal pixels show that the tables survived the change of source on the same decoder.
  EXPECT_EQ(pixels, full.pixels);
}

}  // namespace

namespace {

bytes corpus(const char* name) {
  return tessera_test::read_corpus_file(std::string("jpeg/") + name);
}

TEST(OutputApi, ProgressiveProgressAndScanClamping) {
  const bytes data = corpus("video-001.progressive.jpeg");  // 10 scans
  ASSERT_FALSE(data.empty());
  {
    started s(data);
    progress_log log;
    s.dec->progress = &log.hook;
    ASSERT_TRUE(jpeg_start_decompress(s.dec.get()));
    ASSERT_FALSE(log.calls.empty());
    // The first total is an estimate of 3 scans per component plus 2, or 11 for three components,
    // rather than the file's actual 10.
    EXPECT_EQ(log.calls.front()[1], static_cast<int32_t>(s.dec->imcu_rows) * (3 * 3 + 2));
    EXPECT_TRUE(jpeg_input_complete(s.dec.get()));
    EXPECT_EQ(s.dec->input_scan, 10);
    EXPECT_EQ(s.read_all(), s.dec->output_height);
    EXPECT_TRUE(jpeg_finish_decompress(s.dec.get()));
  }
  {
    started s(data);
    s.dec->buffered_mode = 1;
    ASSERT_TRUE(jpeg_start_decompress(s.dec.get()));
    while (!jpeg_input_complete(s.dec.get())) jpeg_consume_input(s.dec.get());
    ASSERT_TRUE(jpeg_start_output(s.dec.get(), 99));
    EXPECT_EQ(s.dec->output_scan, 10);
    s.read_all();
    ASSERT_TRUE(jpeg_finish_output(s.dec.get()));
    EXPECT_TRUE(jpeg_finish_decompress(s.dec.get()));
  }
}

// This file stops after its fourth scan (a DHT, then EOI): a complete image
// from the scans present.
TEST(OutputApi, ProgressiveFileWithMissingScans) {
  const auto out = tessera_test::decode_memory(corpus("video-001.progressive.truncated.jpeg"));
  EXPECT_EQ(out.height, 103u);
  EXPECT_EQ(out.pixels.size(), 150u * 103u * 4u);
}

}  // namespace

namespace {

// Every size, sampling and scale delivers output_height rows, and the input
// side ends exactly with them: jpeg_finish_decompress then completes at once
// with a source that never suspends (the harness refuses any suspension).
TEST(OutputApi, RowsAndInputEndTogether) {
  const int sizes[][2] = {{1, 1}, {7, 9}, {17, 17}, {33, 8}, {16, 31}};
  const int samplings[][2] = {{1, 1}, {2, 2}, {2, 1}, {1, 2}, {4, 1}};
  for (const auto& size : sizes) {
    for (const auto& f : samplings) {
      sequential_image img;
      img.width = size[0];
      img.height = size[1];
      img.components = {{1, f[0], f[1]}, {2, 1, 1, 1}, {3, 1, 1, 1}};
      const bytes data = tessera_test::make_sequential_jpeg(img);
      for (uint32_t den : {1u, 2u, 4u, 8u}) {
        for (bool fancy : {true, false}) {
          SCOPED_TRACE(testing::Message() << size[0] << "x" << size[1] << " " << f[0] << "x" << f[1]
                                          << " 1/" << den << " fancy " << fancy);
          decode_options o;
          o.scale_denominator = den;
          o.fancy_upsampling = fancy;
          // Three rows per call does not line up with row groups of 1, 2 or 4, so calls end in the
          // middle of a group.
          o.rows_per_call = 3;
          const auto out = tessera_test::decode_memory(data, o);
          // Scaled heights round up: 17 rows at 1/8 give (17 + 7) / 8 = 3, and 1 row at any scale
          // still gives 1.
          EXPECT_EQ(out.height, static_cast<uint32_t>((size[1] + den - 1) / den));
          EXPECT_TRUE(out.warning_codes.empty());
        }
      }
    }
  }
}

}  // namespace
