// Marker reader: datastream syntax, structural faults, garbage between
// markers, saved markers and their limits, caller handlers, restart resync,
// and header reading through a source that suspends before every byte.
#include "decode/marker_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "support/decode_harness.h"
#include "support/jpeg_builder.h"

namespace {

using tessera_test::builder_component;
using tessera_test::jpeg_builder;
using tessera_test::memory_source;
using tessera_test::test_decoder;

using bytes = std::vector<uint8_t>;

// SOI + the given middle + a minimal one-component frame and scan header.
bytes with_frame(const jpeg_builder& middle) {
  // The frame's table goes into slot 2, apart from slots 0 and 3 that the quantization test fills.
  // The first marker after the middle is that DQT, so it ends any garbage placed in the middle.
  jpeg_builder b;
  b.soi().raw(middle.bytes);
  b.dqt_flat(2, 1).sof(0xC0, 8, 8, {{1, 1, 1, 2}}).sos({1}, {0}).eoi();
  return b.bytes;
}

// Keeps the data and its source alive for as long as the decoder may read.
struct held_source {
  // Declared before the source that is built over it, so it is destroyed after it.
  bytes data;
  std::unique_ptr<memory_source> source;
};

int32_t read_header(test_decoder& dec, const bytes& data) {
  // Held on the heap so that the bytes and the source keep their addresses when the list below
  // grows. The bytes are copied because callers pass temporaries such as the result of with_frame.
  auto held = std::make_shared<held_source>();
  held->data = data;
  held->source = std::make_unique<memory_source>(held->data);
  held->source->attach(dec.get());
  // Entries stay until the thread ends, so a source outlives the local decoder attached to it,
  // which the test may go on using after this function returns.
  static thread_local std::vector<std::shared_ptr<held_source>> alive;
  alive.push_back(held);
  return jpeg_read_header(dec.get(), 0);
}

TEST(MarkerReader, NotAJpegReportsFirstTwoBytes) {
  test_decoder dec;
  EXPECT_JPEG_ERROR_TEXT(read_header(dec, {0x89, 0x50, 0x4E, 0x47}), 53,
                         "Not a JPEG file: starts with 0x89 0x50");
  test_decoder dec2;
  // A valid SOI at offset 1 does not help: the search that skips garbage between markers does not
  // apply to the start of the datastream.
  EXPECT_JPEG_ERROR(read_header(dec2, {0x00, 0xFF, 0xD8}), 53);  // nothing may precede SOI
}

TEST(MarkerReader, FillBytesAreSilentGarbageIsCountedOnce) {
  {
    jpeg_builder mid;
    // With the DQT's own 0xFF this makes four in a row before 0xDB, and none of them may count as
    // garbage.
    mid.raw({0xFF, 0xFF, 0xFF});  // fill bytes before the DQT marker code
    test_decoder dec;
    bytes data = with_frame(mid);
    // Replace the DQT's own 0xFF: three fill bytes then 0xFF 0xDB.
    EXPECT_EQ(read_header(dec, data), HEADER_IMAGE_FOUND);
    EXPECT_TRUE(dec.errors.warnings.empty());
  }
  {
    jpeg_builder mid;
    // Eight bytes, of which 7 count: x, y and z one each, and two for each 0xFF that ends in 0x00.
    // The doubled 0xFF is a fill byte and is left out of the count.
    mid.raw({'x', 'y', 0xFF, 0x00, 0xFF, 0xFF, 0x00, 'z'});
    test_decoder dec;
    EXPECT_EQ(read_header(dec, with_frame(mid)), HEADER_IMAGE_FOUND);
    ASSERT_EQ(dec.errors.warnings.size(), 1u);
    EXPECT_EQ(dec.errors.warnings[0].text,
              "Corrupt JPEG data: 7 extraneous bytes before marker 0xdb");
  }
}

TEST(MarkerReader, QuantTablesBothPrecisionsInNaturalOrder) {
  // One segment carries two tables, so the reader must go on to a second table while length
  // remains. The first byte means 8-bit values for slot 0.
  bytes payload{0x00};
  for (int k = 0; k < 64; k++) payload.push_back(static_cast<uint8_t>(k + 1));
  payload.push_back(0x13);  // slot 3, 16-bit
  for (int k = 0; k < 64; k++) {
    // High byte first. Values from 1000 to 1063 need both bytes, so a reader that dropped or
    // swapped one would be noticed.
    payload.push_back(static_cast<uint8_t>((1000 + k) >> 8));
    payload.push_back(static_cast<uint8_t>(1000 + k));
  }
  ASSERT_EQ(payload.size(), 65u + 129u);
  {
    jpeg_builder mid;
    mid.segment(0xDB, payload);
    test_decoder dec;
    ASSERT_EQ(read_header(dec, with_frame(mid)), HEADER_IMAGE_FOUND);
    // zigzag position 2 is natural index 8 (row 1, column 0)
    EXPECT_EQ(dec->quant_tables[0]->values[0], 1);
    EXPECT_EQ(dec->quant_tables[0]->values[1], 2);
    // A reader that kept stream order would give 9 here, and 1008 in slot 3.
    EXPECT_EQ(dec->quant_tables[0]->values[8], 3);
    EXPECT_EQ(dec->quant_tables[0]->values[63], 64);
    EXPECT_EQ(dec->quant_tables[3]->values[8], 1002);
    EXPECT_EQ(dec->quant_tables[3]->values[63], 1063);
  }
  // The body is 194 bytes, so the right length is 196 and the loop declares 195 and 197. At 195
  // the second table lacks its last byte. At 197 the segment takes in the 0xFF of the next marker,
  // which must be reported as a bad length (11) and not as a bad slot (31).
  for (int delta : {-1, +1}) {
    bytes p = payload;
    jpeg_builder mid;
    // The declared length is off by one; the body is unchanged.
    size_t len = p.size() + 2 + static_cast<size_t>(delta);
    mid.raw({0xFF, 0xDB, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)}).raw(p);
    test_decoder dec;
    EXPECT_JPEG_ERROR(read_header(dec, with_frame(mid)), 11);
  }
  {
    jpeg_builder mid;
    bytes p(65, 1);
    // The 64 values that follow are complete, which leaves the slot number, above the highest slot
    // 3, as the sole fault.
    p[0] = 0x04;
    mid.segment(0xDB, p);
    test_decoder dec;
    EXPECT_JPEG_ERROR_TEXT(read_header(dec, with_frame(mid)), 31, "Bogus DQT index 4");
  }
}

TEST(MarkerReader, HuffmanTableClassAndSlot) {
  // Builds a DHT whose codes are all 8 bits long: the index byte, sixteen counts with only the
  // eighth set, then the symbols 0, 1, 2 and so on.
  auto dht = [](int index, int count) {
    bytes p{static_cast<uint8_t>(index)};
    for (int k = 1; k <= 16; k++) p.push_back(k == 8 ? static_cast<uint8_t>(count) : 0);
    for (int k = 0; k < count; k++) p.push_back(static_cast<uint8_t>(k));
    jpeg_builder mid;
    mid.segment(0xC4, p);
    return with_frame(mid);
  };
  {
    test_decoder dec;
    // In 0x11 the high digit selects the AC class and the low digit slot 1. The DC table of the
    // same slot must therefore stay null.
    ASSERT_EQ(read_header(dec, dht(0x11, 3)), HEADER_IMAGE_FOUND);
    ASSERT_NE(dec->ac_huff_tables[1], nullptr);
    EXPECT_EQ(dec->ac_huff_tables[1]->bits[8], 3);
    EXPECT_EQ(dec->ac_huff_tables[1]->values[2], 2);
    EXPECT_EQ(dec->dc_huff_tables[1], nullptr);
  }
  // A null text marks a case that must succeed. The index in the messages is what remains after
  // the class bit 0x10 is taken off: 0x14 gives 4, while 0x21 lacks that bit and appears whole as
  // 33. 255 is the most that 8-bit codes allow, since the code of all ones is reserved.
  struct {
    int index;
    int count;
    int code;
    const char* text;
  } bad[] = {{0x14, 3, 30, "Bogus DHT index 4"},
             {0x21, 3, 30, "Bogus DHT index 33"},
             {0x00, 255, 0, nullptr}};  // 255 symbols fit
  for (const auto& c : bad) {
    test_decoder dec;
    if (c.text)
      EXPECT_JPEG_ERROR_TEXT(read_header(dec, dht(c.index, c.count)), c.code, c.text);
    else
      EXPECT_EQ(read_header(dec, dht(c.index, c.count)), HEADER_IMAGE_FOUND);
  }
  {
    // The counts promise more symbols than the segment holds.
    bytes p{0x00};
    for (int k = 1; k <= 16; k++) p.push_back(k == 2 ? 4 : 0);
    // One symbol where four are promised: taking the counts at their word would read three bytes
    // of the next marker segment as symbols.
    p.push_back(0);
    jpeg_builder mid;
    mid.segment(0xC4, p);
    test_decoder dec;
    EXPECT_JPEG_ERROR(read_header(dec, with_frame(mid)), 8);
  }
}

// Structural faults of frame and scan headers, table-driven.
TEST(MarkerReader, StructuralFaultsAreFatal) {
  // Precision 8, height 8 and width 8, then three bytes per component. The extra zero bytes make
  // the segment longer than the 6 + 3 * count bytes its component count calls for.
  auto sof_payload = [](int count, int extra) {
    bytes p{8, 0, 8, 0, 8, static_cast<uint8_t>(count)};
    for (int i = 0; i < count; i++) p.insert(p.end(), {static_cast<uint8_t>(i + 1), 0x11, 0});
    p.insert(p.end(), static_cast<size_t>(extra), 0);
    return p;
  };
  // A null text means that only the error code is compared.
  struct fault {
    const char* name;
    bytes data;
    int code;
    const char* text;
  };
  std::vector<fault> faults;
  {
    jpeg_builder b;
    b.soi().soi();
    faults.push_back({"two SOI", b.bytes, 61, "Invalid JPEG file structure: two SOI markers"});
  }
  {
    jpeg_builder b;
    // Nine bytes would suit one component but the count says none, so the length is wrong as well.
    // Code 32 instead of 11 shows which check comes first.
    b.soi().segment(0xC0, sof_payload(0, 3));
    faults.push_back({"no components (before length check)", b.bytes, 32,
                      "Empty JPEG image (DNL not supported)"});
  }
  {
    jpeg_builder b;
    b.soi().segment(0xC0, {8, 0, 0, 0, 8, 1, 1, 0x11, 0});
    faults.push_back({"zero height", b.bytes, 32, nullptr});
  }
  {
    jpeg_builder b;
    b.soi().segment(0xC0, sof_payload(1, 1));
    faults.push_back({"SOF length", b.bytes, 11, "Bogus marker length"});
  }
  {
    jpeg_builder b;
    // The two frame headers use different SOF codes, so it is the second frame that is refused and
    // not merely a repeated marker.
    b.soi().sof(0xC0, 8, 8, {{1}}).sof(0xC1, 8, 8, {{1}});
    faults.push_back({"two SOF", b.bytes, 58, "Invalid JPEG file structure: two SOF markers"});
  }
  {
    jpeg_builder b;
    b.soi().sof(0xC8, 8, 8, {{1}});
    faults.push_back({"JPG", b.bytes, 60, "Unsupported JPEG process: SOF type 0xc8"});
  }
  {
    jpeg_builder b;
    b.soi().segment(0xDE, {0, 0});
    faults.push_back(
        {"DHP", b.bytes, 129, "Unsupported JPEG process: hierarchical mode (marker 0xde)"});
  }
  {
    jpeg_builder b;
    b.soi().sof(0xC5, 8, 8, {{1}});
    faults.push_back({"differential frame", b.bytes, 129,
                      "Unsupported JPEG process: hierarchical mode (marker 0xc5)"});
  }
  {
    jpeg_builder b;
    b.soi().sof(0xCF, 8, 8, {{1}});
    faults.push_back({"differential lossless arithmetic", b.bytes, 129,
                      "Unsupported JPEG process: hierarchical mode (marker 0xcf)"});
  }
  {
    jpeg_builder b;
    // The low digit of the value is the lower bound and the high digit the upper, so 0x01 means
    // lower 1 above upper 0.
    b.soi().segment(0xCC, {0x04, 0x01});
    faults.push_back({"DAC DC bounds", b.bytes, 29, "Bogus DAC value 0x1"});
  }
  {
    jpeg_builder b;
    // For an AC entry the value is Kx, which runs from 1 to 63; 0x40 is 64, one too many.
    b.soi().segment(0xCC, {0x12, 0x40});
    faults.push_back({"DAC Kx", b.bytes, 29, "Bogus DAC value 0x40"});
  }
  {
    jpeg_builder b;
    // Valid indices are 0 to 31, sixteen for DC and sixteen for AC, so 0x20 is the first one out
    // of range.
    b.soi().segment(0xCC, {0x20, 0x05});
    faults.push_back({"DAC index", b.bytes, 28, "Bogus DAC index 32"});
  }
  {
    jpeg_builder b;
    // Entries are pairs of index and value. The first pair is valid and the trailing 0x11 has no
    // value.
    b.soi().segment(0xCC, {0x10, 0x05, 0x11});
    faults.push_back({"DAC length", b.bytes, 11, "Bogus marker length"});
  }
  {
    jpeg_builder b;
    b.soi().raw({0xFF, 0x02});
    faults.push_back({"reserved code", b.bytes, 68, "Unsupported marker type 0x02"});
  }
  {
    jpeg_builder b;
    b.soi().sos({1}, {0});
    faults.push_back({"SOS first", b.bytes, 62, "Invalid JPEG file structure: SOS before SOF"});
  }
  {
    jpeg_builder b;
    b.soi().sof(0xC0, 8, 8, {{1}}).sos({7}, {0});
    faults.push_back({"SOS id", b.bytes, 5, "Invalid component ID 7 in SOS"});
  }
  // A component named twice leaves another one without any coded block:
  // refused rather than shown as whatever memory held.
  for (const std::vector<int>& ids : {std::vector<int>{2, 2, 3}, std::vector<int>{1, 2, 2}}) {
    jpeg_builder b;
    // The first list leaves out component 1 and the second component 3, so the repeat is tried
    // both at the start and at the end of a scan header that still names three components.
    b.soi().sof(0xC0, 8, 8, {{1}, {2}, {3}}).sos(ids, {0, 0, 0});
    faults.push_back({ids[0] == 2 ? "SOS ids 2,2,3" : "SOS ids 1,2,2", b.bytes, 5,
                      "Invalid component ID 2 in SOS"});
  }
  {
    jpeg_builder b;
    // One component needs six bytes: the count, two for the component and three closing
    // parameters. This payload has seven.
    b.soi().sof(0xC0, 8, 8, {{1}}).segment(0xDA, {1, 1, 0, 0, 63, 0, 0});
    faults.push_back({"SOS length", b.bytes, 11, nullptr});
  }
  {
    jpeg_builder b;
    // The 14 bytes do match a count of five, so the fault is the count itself, above the limit of
    // four per scan. The ids repeat too, yet the expected code is 11 and not 5: the count is
    // judged before the ids.
    b.soi().sof(0xC0, 8, 8, {{1}}).segment(0xDA, {5, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 0, 63, 0});
    faults.push_back({"five scan components", b.bytes, 11, nullptr});
  }
  {
    jpeg_builder b;
    b.soi().segment(0xDD, {0, 4, 0});
    faults.push_back({"DRI length", b.bytes, 11, nullptr});
  }
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    test_decoder dec;
    if (f.text)
      EXPECT_JPEG_ERROR_TEXT(read_header(dec, f.data), f.code, f.text);
    else
      EXPECT_JPEG_ERROR(read_header(dec, f.data), f.code);
  }
}

TEST(MarkerReader, RestartIntervalAndIgnoredMarkers) {
  jpeg_builder mid;
  // Reading a length after RST3 would take 0xFF01, or 65281, and swallow the rest of the header.
  mid.dri(17).raw({0xFF, 0xD3, 0xFF, 0x01});  // a stray RST3 and TEM carry no segment
  test_decoder dec;
  dec.errors.base.trace_depth = 1;
  ASSERT_EQ(read_header(dec, with_frame(mid)), HEADER_IMAGE_FOUND);
  EXPECT_EQ(dec->restart_interval, 17u);
  int unexpected = 0;
  for (const auto& t : dec.errors.traces) unexpected += t.code == 92;
  // One trace for the RST3 and one for the TEM.
  EXPECT_EQ(unexpected, 2);
}

TEST(MarkerReader, JfifAndAdobeExamination) {
  {
    jpeg_builder mid;
    mid.jfif(2, 1);
    test_decoder dec;
    ASSERT_EQ(read_header(dec, with_frame(mid)), HEADER_IMAGE_FOUND);
    // The unknown revision draws a warning, but the marker is still accepted as JFIF.
    EXPECT_TRUE(dec->jfif_seen);
    EXPECT_EQ(dec->jfif_major, 2);
    ASSERT_EQ(dec.errors.warnings.size(), 1u);
    EXPECT_EQ(dec.errors.warnings[0].text, "Warning: unknown JFIF revision number 2.01");
  }
  {
    jpeg_builder mid;
    // The length in the trace is that of these nine bytes, without the two bytes of the length
    // field. An extension marker alone does not count as JFIF.
    mid.segment(0xE0, {'J', 'F', 'X', 'X', 0, 0x10, 1, 2, 3});
    test_decoder dec;
    dec.errors.base.trace_depth = 1;
    ASSERT_EQ(read_header(dec, with_frame(mid)), HEADER_IMAGE_FOUND);
    EXPECT_FALSE(dec->jfif_seen);
    bool traced = false;
    for (const auto& t : dec.errors.traces)
      traced |= t.text == "JFIF extension marker: JPEG-compressed thumbnail image, length 9";
    EXPECT_TRUE(traced);
  }
  {
    jpeg_builder mid;
    // A full Adobe segment has 12 bytes, the last being the transform code. Without it the segment
    // is only traced as an unknown APP14, and reading goes on.
    mid.segment(0xEE, {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0});  // 11 bytes
    test_decoder dec;
    dec.errors.base.trace_depth = 1;
    ASSERT_EQ(read_header(dec, with_frame(mid)), HEADER_IMAGE_FOUND);
    EXPECT_FALSE(dec->adobe_seen);
    bool traced = false;
    for (const auto& t : dec.errors.traces) traced |= t.code == 78;
    EXPECT_TRUE(traced);
  }
  {
    jpeg_builder mid;
    mid.adobe(2);
    test_decoder dec;
    ASSERT_EQ(read_header(dec, with_frame(mid)), HEADER_IMAGE_FOUND);
    EXPECT_TRUE(dec->adobe_seen);
    EXPECT_EQ(dec->adobe_transform_code, 2);
  }
}

bytes comment(size_t n) {
  bytes c(n);
  // The letters repeat every 26 bytes, so a byte lost or doubled while copying shifts the rest and
  // shows in a comparison.
  for (size_t i = 0; i < n; i++) c[i] = static_cast<uint8_t>('a' + i % 26);
  return c;
}

TEST(MarkerReader, SavedMarkersRespectLimits) {
  const bytes text = comment(100);
  jpeg_builder mid;
  // The order matters below, where the saved list is walked in stream order: COM, APP0, APP5.
  mid.com(text).jfif().segment(0xE5, {1, 2, 3});
  const bytes data = with_frame(mid);
  {
    test_decoder dec;
    jpeg_save_markers(dec.get(), 0xFE, 0xFFFF);
    ASSERT_EQ(read_header(dec, data), HEADER_IMAGE_FOUND);
    ASSERT_NE(dec->saved_markers, nullptr);
    const jpeg_marker_record* m = dec->saved_markers;
    EXPECT_EQ(m->marker, 0xFE);
    EXPECT_EQ(m->length_in_stream, 100u);
    EXPECT_EQ(m->length_kept, 100u);
    EXPECT_EQ(bytes(m->data, m->data + 100), text);
    EXPECT_EQ(m->next, nullptr);  // APP0 and APP5 are not saved
    EXPECT_TRUE(dec->jfif_seen);
  }
  {
    test_decoder dec;
    jpeg_save_markers(dec.get(), 0xFE, 10);
    jpeg_save_markers(dec.get(), 0xE0, 5);  // raised to the 14 JFIF needs
    jpeg_save_markers(dec.get(), 0xE5, 0xFFFF);
    ASSERT_EQ(read_header(dec, data), HEADER_IMAGE_FOUND);
    const jpeg_marker_record* m = dec->saved_markers;
    ASSERT_NE(m, nullptr);
    // The length in the stream stays the full 100 although 10 bytes are kept, and the other 90
    // must be skipped for the APP0 to be found next.
    EXPECT_EQ(m->length_in_stream, 100u);
    EXPECT_EQ(m->length_kept, 10u);
    EXPECT_EQ(bytes(m->data, m->data + 10), bytes(text.begin(), text.begin() + 10));
    m = m->next;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->marker, 0xE0);
    EXPECT_EQ(m->length_kept, 14u);
    EXPECT_TRUE(dec->jfif_seen);  // still examined
    m = m->next;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->marker, 0xE5);
    EXPECT_EQ(bytes(m->data, m->data + m->length_kept), bytes({1, 2, 3}));
    EXPECT_EQ(m->next, nullptr);
    // The per-image list is gone after an abort.
    jpeg_abort_decompress(dec.get());
    EXPECT_EQ(dec->saved_markers, nullptr);
  }
  {
    test_decoder dec;
    // Saving and caller handlers are meant for COM and APPn. The reader needs tables such as DQT
    // and DHT itself, so both calls refuse them.
    EXPECT_JPEG_ERROR(jpeg_save_markers(dec.get(), 0xDB, 10), 68);
    EXPECT_JPEG_ERROR(jpeg_set_marker_processor(dec.get(), 0xC4, nullptr), 68);
  }
}

// A caller's handler must consume the whole segment itself.
jpeg_bool count_app3(jpeg_decompressor* obj) {
  jpeg_input_source* src = obj->source;
  // Takes one byte and asks for more input only when the buffer is empty. The count and the
  // pointer must move together, because the marker reader continues from them after the handler
  // returns.
  auto next = [&]() -> int {
    if (src->bytes_left == 0 && !src->fill_buffer(obj)) return -1;
    src->bytes_left--;
    return *src->next_byte++;
  };
  // The two initializers run in order, so the high byte is read first. As arguments of one call
  // they would have no fixed order.
  int hi = next(), lo = next();
  // The length field counts its own two bytes, which are already consumed.
  int length = (hi << 8 | lo) - 2;
  *static_cast<int*>(obj->user_context) += length;
  // Leaves the source at the next marker, where the reader resumes.
  src->skip_bytes(obj, length);
  return 1;
}

TEST(MarkerReader, CallerMarkerProcessor) {
  jpeg_builder mid;
  mid.segment(0xE3, comment(40)).segment(0xE3, comment(2));
  int total = 0;
  test_decoder dec;
  dec->user_context = &total;
  jpeg_set_marker_processor(dec.get(), 0xE3, count_app3);
  ASSERT_EQ(read_header(dec, with_frame(mid)), HEADER_IMAGE_FOUND);
  // 40 + 2, so the handler ran for both segments and the second was found right after the first.
  EXPECT_EQ(total, 42);
}

// Header reading one byte at a time gives the same result, including a
// saved marker that is copied across many suspensions.
TEST(MarkerReader, SuspendingSourceReadsSameHeader) {
  jpeg_builder mid;
  // Three bytes of garbage, so that the search for the next marker is suspended as well.
  mid.com(comment(300)).dri(5).raw({'g', 0xFF, 0x00});
  const bytes data = with_frame(mid);
  // Reads the same bytes without suspending, as the reference for the comparisons below.
  test_decoder one_shot;
  jpeg_save_markers(one_shot.get(), 0xFE, 200);
  ASSERT_EQ(read_header(one_shot, data), HEADER_IMAGE_FOUND);

  test_decoder dec;
  jpeg_save_markers(dec.get(), 0xFE, 200);
  tessera_test::suspending_source src(data);
  src.attach(dec.get());
  int32_t result;
  long calls = 0;
  while ((result = jpeg_read_header(dec.get(), 1)) == HEADER_SUSPENDED) calls++;
  EXPECT_EQ(result, HEADER_IMAGE_FOUND);
  // Nearly one suspended call per byte, with a slack of 200. The cast keeps the subtraction
  // signed, to match the counter.
  EXPECT_GT(calls, static_cast<long>(data.size()) - 200);
  EXPECT_EQ(dec->restart_interval, 5u);
  EXPECT_EQ(dec->image_width, 8u);
  ASSERT_NE(dec->saved_markers, nullptr);
  EXPECT_EQ(dec->saved_markers->length_kept, 200u);
  EXPECT_EQ(bytes(dec->saved_markers->data, dec->saved_markers->data + 200),
            bytes(one_shot->saved_markers->data, one_shot->saved_markers->data + 200));
  EXPECT_EQ(dec->saved_markers->next, nullptr);
  // Garbage is reported once even though the search was suspended often.
  EXPECT_EQ(dec.errors.warnings.size(), one_shot.errors.warnings.size());
}

// Recovery when the marker at a restart boundary is not the expected one.
TEST(MarkerReader, ResyncActions) {
  struct resync_case {
    // The marker already read when recovery starts. The expected one is RST3, 0xD3, so 0xD5 is two
    // ahead and 0xD1 two behind.
    int found;
    // What the source still holds. Where it is empty, the decision has to come from the found
    // marker alone.
    bytes following;
    bool discarded;    // the marker was taken as the expected restart
    int left_pending;  // marker left for the decoder (when not discarded)
  } cases[] = {
      {0xD5, {}, false, 0xD5},                  // desired + 2: leave it
      {0xD4, {}, false, 0xD4},                  // desired + 1
      {0xD7, {}, true, 0},                      // far away: take it
      {0xDA, {}, false, 0xDA},                  // a real marker stays for the reader
      {0xD1, {0x12, 0xFF, 0xD9}, false, 0xD9},  // desired - 2: scan on to EOI
      {0xD2, {0xFF, 0xD3}, true, 0},            // desired - 1: scan on, then RST3 taken
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.found);
    test_decoder dec;
    memory_source src(c.following);
    src.attach(dec.get());
    // Set by hand to the state the reader is in after meeting the wrong marker at a restart
    // boundary.
    dec->pending_marker = c.found;
    EXPECT_TRUE(jpeg_resync_to_restart(dec.get(), 3));
    // Zero means the marker is used up and decoding goes on with the next interval. Otherwise it
    // stays pending: in the 0xD1 case the scan passes 0x12 and leaves 0xD9.
    EXPECT_EQ(dec->pending_marker, c.discarded ? 0 : c.left_pending);
    // Not an exact count, since scanning past bytes such as 0x12 may add warnings after the first.
    ASSERT_FALSE(dec.errors.warnings.empty());
    EXPECT_EQ(dec.errors.warnings[0].code, 121);
  }
}

}  // namespace
