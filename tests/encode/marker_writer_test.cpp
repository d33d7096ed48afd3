// Marker writer: byte-exact segment layouts, table selection, SOF choice,
// DRI placement, application-marker framing and the refusal to suspend.
#include "encode/marker_writer.h"

#include <gtest/gtest.h>

#include <vector>

#include "frame/utils.h"
#include "support/memory_sink.h"
#include "support/test_errors.h"

namespace {

using bytes = std::vector<uint8_t>;
using tessera_test::memory_sink;
using tessera_test::test_error_handler;

// One parsed marker. The code is kept without its 0xFF prefix, and since the payload excludes the
// length field, payload.size() + 2 is the length that was written.
struct segment {
  int marker;
  bytes payload;  // without the length field
};

// Splits marker segments (no entropy-coded data is expected in between).
std::vector<segment> split(const bytes& data) {
  std::vector<segment> out;
  size_t i = 0;
  // A marker needs two bytes. A single stray byte at the end stops the loop and is then caught by
  // the final comparison of i with the data size.
  while (i + 1 < data.size()) {
    EXPECT_EQ(data[i], 0xFF) << "at " << i;
    int marker = data[i + 1];
    i += 2;
    // SOI and EOI stand alone without a length field, so they are stored with an empty payload and
    // parsing goes on directly behind them.
    if (marker == 0xD8 || marker == 0xD9) {
      out.push_back({marker, {}});
      continue;
    }
    // The length is big-endian and counts its own two bytes: 0x00 0x10 means 16, which leaves 14
    // payload bytes starting at i + 2.
    size_t length = static_cast<size_t>(data[i] << 8 | data[i + 1]);
    EXPECT_GE(length, 2u);
    EXPECT_LE(i + length, data.size());
    out.push_back({marker, bytes(data.begin() + static_cast<long>(i + 2),
                                 data.begin() + static_cast<long>(i + length))});
    i += length;
  }
  EXPECT_EQ(i, data.size());
  return out;
}

std::vector<int> markers_of(const std::vector<segment>& segs) {
  std::vector<int> m;
  for (const auto& s : segs) m.push_back(s.marker);
  return m;
}

// Sums the number of codes of length 1 to 16, which is also the number of entries in use in
// values. bits[0] is not a code length and is skipped.
int count_of(const jpeg_huff_table* t) {
  int n = 0;
  for (int k = 1; k <= 16; k++) n += t->bits[k];
  return n;
}

// A compressor with defaults and a marker writer over a memory sink; the
// scan fields are set by the tests as the master would set them.
struct writer_fixture : ::testing::Test {
  test_error_handler errors;
  jpeg_compressor obj{};
  memory_sink sink{7};  // a small buffer: many flushes, same bytes

  // The order matters: the error handler is in place before the object is created, and the sink is
  // attached before setup(), which calls init through obj.sink.
  void SetUp() override {
    obj.error_handler = errors.get();
    jpeg_create_compress(&obj);
    sink.attach(&obj);
    setup(CS_GRAY, 1);
  }
  void TearDown() override { jpeg_destroy_compress(&obj); }

  // Can be called again inside a test to switch the colour space, as many tests do after SetUp has
  // chosen gray. The input fields come before jpeg_set_defaults, which derives the components from
  // them. The size 300 x 200 gives a width of 0x012C, so both bytes of that field are non-zero.
  void setup(color_space in, int32_t channels) {
    obj.input_color_space = in;
    obj.input_channels = channels;
    obj.image_width = 300;
    obj.image_height = 200;
    jpeg_set_defaults(&obj);
    obj.sink->init(&obj);
    tessera::create_marker_writer(&obj);
  }
  // Selects up to four components in one scan over the full coefficient range 0 to 63 with no
  // successive approximation.
  void sequential_scan() {
    obj.progressive = 0;
    scan({0, 1, 2, 3}, obj.component_count > 4 ? 4 : obj.component_count, 0, 63, 0, 0);
  }
  void scan(std::initializer_list<int> comps, int count, int Ss, int Se, int Ah, int Al) {
    obj.scan_component_count = count;
    int i = 0;
    for (int c : comps) {
      // count decides, not the list length: for a gray image sequential_scan passes four indices
      // with count 1, and the loop ends before components[1] is stored.
      if (i == count) break;
      obj.scan_components[i++] = &obj.components[c];
    }
    obj.Ss = Ss;
    obj.Se = Se;
    obj.Ah = Ah;
    obj.Al = Al;
  }
  marker_writer* w() { return obj.marker_writer; }
  // Copies the output so far, then initialises the sink again so that the next call returns just
  // what is written after this one.
  bytes take() {
    bytes b = sink.bytes();
    sink.get()->init(&obj);
    return b;
  }
  bool traced(int code) const {
    for (const auto& t : errors.traces)
      if (t.code == code) return true;
    return false;
  }
};

TEST_F(writer_fixture, GrayDefaultHeadersByteExact) {
  w()->emit_file_header(&obj);
  // The APP0 length 0x0010 is 2 for itself, 5 for the identifier with its zero, 2 for the version,
  // 1 for the units, 4 for the densities and 2 for the empty thumbnail.
  const bytes header = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I', 'F',
                        0x00, 1,    1,    0,    0x00, 0x01, 0x00, 0x01, 0,   0};
  EXPECT_EQ(take(), header);

  w()->emit_frame_header(&obj);
  auto segs = split(take());
  ASSERT_EQ(markers_of(segs), (std::vector<int>{0xDB, 0xC0}));
  ASSERT_EQ(segs[0].payload.size(), 65u);  // length field 67
  EXPECT_EQ(segs[0].payload[0], 0x00);
  // The table is held in natural order but sent in zigzag order. natural_order maps a zigzag
  // position to its natural index, hence the offset of 1 for the index byte on one side only.
  for (int k = 0; k < 64; k++)
    EXPECT_EQ(segs[0].payload[1 + k], obj.quant_tables[0]->values[tessera::natural_order[k]]);
  EXPECT_EQ(segs[0].payload[1 + 2], 6) << "zigzag position 2 is row 1, column 0: 12 x 0.5";
  EXPECT_TRUE(obj.quant_tables[0]->sent);
  EXPECT_FALSE(obj.quant_tables[1]->sent) << "the unused chroma table stays unsent";
  // Precision, height 200, width 300, one component: id 1, 1x1, table 0.
  EXPECT_EQ(segs[1].payload, (bytes{8, 0x00, 200, 0x01, 0x2C, 1, 1, 0x11, 0}));

  sequential_scan();
  w()->emit_scan_header(&obj);
  segs = split(take());
  ASSERT_EQ(markers_of(segs), (std::vector<int>{0xC4, 0xDA}));
  const jpeg_huff_table* dc = obj.dc_huff_tables[0];
  const jpeg_huff_table* ac = obj.ac_huff_tables[0];
  bytes dht = {0x00};
  // bits + 1 to bits + 17 is the 16 counts for lengths 1 to 16, leaving out bits[0].
  dht.insert(dht.end(), dc->bits + 1, dc->bits + 17);
  dht.insert(dht.end(), dc->values, dc->values + count_of(dc));
  dht.push_back(0x10);
  dht.insert(dht.end(), ac->bits + 1, ac->bits + 17);
  dht.insert(dht.end(), ac->values, ac->values + count_of(ac));
  EXPECT_EQ(segs[0].payload, dht);
  // Both tables share one DHT segment: 2 + 29 + 179 = 210. A table takes an index byte, 16 counts
  // and its values, 12 for DC and 162 for AC.
  EXPECT_EQ(segs[0].payload.size() + 2, 2u + (17 + 12) + (17 + 162));
  EXPECT_EQ(segs[1].payload, (bytes{1, 1, 0x00, 0, 63, 0x00}));  // length field 8

  w()->emit_file_trailer(&obj);
  EXPECT_EQ(take(), (bytes{0xFF, 0xD9}));
}

TEST_F(writer_fixture, YccSharesChromaTables) {
  setup(CS_RGB, 4);
  w()->emit_frame_header(&obj);
  auto segs = split(take());
  ASSERT_EQ(segs.size(), 2u);
  // 2 + 2 * 65 = 132. Components 2 and 3 both refer to table 1, which must not be repeated.
  ASSERT_EQ(segs[0].payload.size() + 2, 132u);  // tables 0 and 1, once each
  EXPECT_EQ(segs[0].payload[0], 0x00);
  EXPECT_EQ(segs[0].payload[65], 0x01);
  EXPECT_EQ(segs[1].payload, (bytes{8, 0, 200, 1, 0x2C, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1}));

  sequential_scan();
  w()->emit_scan_header(&obj);
  segs = split(take());
  ASSERT_EQ(markers_of(segs), (std::vector<int>{0xC4, 0xDA}));
  // DC0, AC0, DC1, AC1: Cr's tables are already listed.
  EXPECT_EQ(segs[0].payload.size() + 2, 2u + 2 * (17 + 12) + 2 * (17 + 162));
  // The index bytes mark where a table starts: 0, then 29, then 29 + 179 = 208, then 208 + 29 =
  // 237. The high nibble is 1 for AC and the low nibble is the slot.
  EXPECT_EQ(segs[0].payload[0], 0x00);
  EXPECT_EQ(segs[0].payload[17 + 12], 0x10);
  EXPECT_EQ(segs[0].payload[2 * 17 + 12 + 162], 0x01);
  EXPECT_EQ(segs[0].payload[3 * 17 + 2 * 12 + 162], 0x11);
  EXPECT_EQ(segs[1].payload, (bytes{3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0}));
}

TEST_F(writer_fixture, SixteenBitTableMakesExtendedFrame) {
  setup(CS_RGB, 4);
  // 256 is the smallest value that does not fit in one byte, so a single such entry forces the
  // whole table to 16-bit values.
  obj.quant_tables[0]->values[63] = 256;
  w()->emit_frame_header(&obj);
  auto segs = split(take());
  ASSERT_EQ(markers_of(segs), (std::vector<int>{0xDB, 0xC1}));
  // Table 0 takes 1 + 2 * 64 = 129 bytes and the 8-bit chroma table 65, so the chroma index byte
  // sits at offset 129.
  ASSERT_EQ(segs[0].payload.size(), 129u + 65u);
  EXPECT_EQ(segs[0].payload[0], 0x10);  // precision nibble 1, slot 0
  EXPECT_EQ(segs[0].payload[1], 0x00);  // value 8 as u16
  EXPECT_EQ(segs[0].payload[2], 8);
  EXPECT_EQ(segs[0].payload[127], 0x01);  // last zigzag entry is natural 63
  EXPECT_EQ(segs[0].payload[128], 0x00);
  EXPECT_EQ(segs[0].payload[129], 0x01);  // the chroma table stays 8-bit
  EXPECT_TRUE(traced(75));

  // A progressive frame is SOF2 whatever the tables, and says nothing.
  errors.clear();
  // The first frame header marked the tables as sent. Clearing the flags brings the DQT segment
  // back for the second frame.
  jpeg_suppress_tables(&obj, 0);
  obj.progressive = 1;
  w()->emit_frame_header(&obj);
  segs = split(take());
  EXPECT_EQ(markers_of(segs), (std::vector<int>{0xDB, 0xC2}));
  EXPECT_FALSE(traced(75));
}

TEST_F(writer_fixture, HighTableSlotsMakeExtendedFrameSilently) {
  // The first pass moves the DC slot to 2, the second the AC slot. Baseline allows slots 0 and 1
  // only, so either one must be enough for SOF1.
  for (int which = 0; which < 2; which++) {
    setup(CS_GRAY, 1);
    errors.clear();
    (which == 0 ? obj.components[0].dc_slot : obj.components[0].ac_slot) = 2;
    obj.quant_tables[0]->values[0] = 300;  // would also be too coarse
    // Slot 2 needs no Huffman table here, because those tables are written with the scan header
    // and not with the frame header.
    w()->emit_frame_header(&obj);
    auto segs = split(take());
    EXPECT_EQ(markers_of(segs), (std::vector<int>{0xDB, 0xC1}));
    EXPECT_FALSE(traced(75)) << "the caution is only for otherwise baseline frames";
  }
}

TEST_F(writer_fixture, SentQuantTablesAreLeftOut) {
  setup(CS_RGB, 4);
  jpeg_suppress_tables(&obj, 1);
  w()->emit_frame_header(&obj);
  EXPECT_EQ(markers_of(split(take())), (std::vector<int>{0xC0}));
  sequential_scan();
  w()->emit_scan_header(&obj);
  EXPECT_EQ(markers_of(split(take())), (std::vector<int>{0xC4, 0xDA}))
      << "every scan carries its Huffman tables";

  // Clearing one flag must bring back that table alone: 65 bytes with index 1, and nothing of
  // table 0.
  obj.quant_tables[1]->sent = 0;
  w()->emit_frame_header(&obj);
  auto segs = split(take());
  ASSERT_EQ(segs[0].marker, 0xDB);
  EXPECT_EQ(segs[0].payload.size(), 65u);
  EXPECT_EQ(segs[0].payload[0], 0x01);
}

TEST_F(writer_fixture, RestartIntervalOnlyWhenItChanges) {
  sequential_scan();
  // Pairs of interval and whether a DRI is expected. The starting interval counts as 0, so the
  // first two steps write none. The last step must write one, since going from 7 back to 0 has to
  // switch restarts off.
  const std::pair<uint32_t, bool> steps[] = {{0, false}, {0, false}, {5, true},
                                             {5, false}, {7, true},  {0, true}};
  for (auto [interval, dri] : steps) {
    obj.restart_interval = interval;
    w()->emit_scan_header(&obj);
    auto segs = split(take());
    if (!dri) {
      EXPECT_EQ(markers_of(segs), (std::vector<int>{0xC4, 0xDA})) << interval;
    } else {
      ASSERT_EQ(markers_of(segs), (std::vector<int>{0xC4, 0xDD, 0xDA})) << interval;
      EXPECT_EQ(segs[1].payload, (bytes{static_cast<uint8_t>(interval >> 8),
                                        static_cast<uint8_t>(interval & 0xFF)}));
    }
  }
  // A new datastream starts without a DRI on record.
  obj.restart_interval = 7;
  w()->emit_scan_header(&obj);
  take();
  // The preceding scan put 7 on record. The file header resets that record, so the same interval
  // has to be written again for the next scan.
  w()->emit_file_header(&obj);
  take();
  w()->emit_scan_header(&obj);
  EXPECT_EQ(markers_of(split(take())), (std::vector<int>{0xC4, 0xDD, 0xDA}));
}

TEST_F(writer_fixture, ProgressiveScanTables) {
  setup(CS_RGB, 4);
  obj.progressive = 1;
  // DC first scan: DC tables only; the AC selector is 0.
  scan({0, 1, 2}, 3, 0, 0, 0, 1);
  w()->emit_scan_header(&obj);
  auto segs = split(take());
  ASSERT_EQ(markers_of(segs), (std::vector<int>{0xC4, 0xDA}));
  // Two DC tables, 2 * 29 = 58 bytes: components 2 and 3 share slot 1.
  EXPECT_EQ(segs[0].payload.size(), 2u * (17 + 12));
  EXPECT_EQ(segs[0].payload[17 + 12], 0x01);
  EXPECT_EQ(segs[1].payload, (bytes{3, 1, 0x00, 2, 0x10, 3, 0x10, 0, 0, 0x01}));

  // DC refinement: no tables at all, both selectors 0.
  scan({0, 1, 2}, 3, 0, 0, 1, 0);
  // Refinement scans send DC bits without Huffman coding, so the scan header needs no DHT. The
  // last byte 0x10 holds Ah = 1 in the high nibble and Al = 0 in the low one.
  w()->emit_scan_header(&obj);
  segs = split(take());
  ASSERT_EQ(markers_of(segs), (std::vector<int>{0xDA}));
  EXPECT_EQ(segs[0].payload, (bytes{3, 1, 0x00, 2, 0x00, 3, 0x00, 0, 0, 0x10}));

  // AC scan of Cb: its AC table only, the DC selector 0.
  scan({1}, 1, 1, 63, 0, 1);
  w()->emit_scan_header(&obj);
  segs = split(take());
  ASSERT_EQ(markers_of(segs), (std::vector<int>{0xC4, 0xDA}));
  EXPECT_EQ(segs[0].payload.size(), 17u + 162);
  EXPECT_EQ(segs[0].payload[0], 0x11);
  EXPECT_EQ(segs[1].payload, (bytes{1, 2, 0x01, 1, 63, 0x01}));
}

TEST_F(writer_fixture, AdobeSegment) {
  const std::pair<color_space, uint8_t> cases[] = {
      {CS_CMYK, 0}, {CS_YCC, 1}, {CS_YCCK, 2}, {CS_RGB, 0}};
  for (auto [space, transform] : cases) {
    jpeg_set_colorspace(&obj, space);
    // The flags are set after jpeg_set_colorspace so that they hold whatever that call selects.
    obj.emit_jfif = 0;
    obj.emit_adobe = 1;
    w()->emit_file_header(&obj);
    // The length 14 is 2 for itself, 5 for the name, 2 for the version 100, 4 for two zero flag
    // words and 1 for the transform.
    EXPECT_EQ(take(), (bytes{0xFF, 0xD8, 0xFF, 0xEE, 0, 14, 'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0,
                             0, 0, transform}))
        << space;
  }
  // Both flags: JFIF first.
  obj.emit_jfif = 1;
  // The comma operator emits the header first and hands the bytes taken afterwards to split.
  EXPECT_EQ(markers_of(split((w()->emit_file_header(&obj), take()))),
            (std::vector<int>{0xD8, 0xE0, 0xEE}));
}

TEST_F(writer_fixture, JfifFields) {
  obj.jfif_major = 1;
  obj.jfif_minor = 2;
  obj.density_units = 1;
  obj.x_density = 300;
  // Different densities with unequal bytes would show swapped fields as well as swapped byte
  // order.
  obj.y_density = 0x1234;
  w()->emit_file_header(&obj);
  auto segs = split(take());
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[1].payload, (bytes{'J', 'F', 'I', 'F', 0, 1, 2, 1, 0x01, 0x2C, 0x12, 0x34, 0, 0}));
}

TEST_F(writer_fixture, BeginMarkerLengthLimit) {
  // The argument is the payload length. 65533 + 2 = 65535 is the largest value the 16-bit length
  // field can hold, so 65534 must be refused below.
  w()->begin_marker(&obj, 0xE1, 65533);
  EXPECT_EQ(take(), (bytes{0xFF, 0xE1, 0xFF, 0xFF}));
  w()->begin_marker(&obj, 0xFE, 0);
  w()->put_marker_byte(&obj, 0x1AB);  // only the low byte
  EXPECT_EQ(take(), (bytes{0xFF, 0xFE, 0x00, 0x02, 0xAB}));
  EXPECT_JPEG_ERROR_TEXT(w()->begin_marker(&obj, 0xE1, 65534), 11, "Bogus marker length");
  // Adding 2 in 32 bits would wrap this length round to 1, so the limit has to hold for the
  // argument itself and not just for the sum.
  EXPECT_JPEG_ERROR(w()->begin_marker(&obj, 0xE1, 0xFFFFFFFFu), 11);
  EXPECT_TRUE(take().empty()) << "nothing of a rejected marker is written";
}

TEST_F(writer_fixture, FrameDimensionLimit) {
  obj.image_width = 65536;
  EXPECT_JPEG_ERROR_TEXT(w()->emit_frame_header(&obj), 41,
                         "Maximum supported image dimension is 65535 pixels");
  obj.image_width = 65535;
  obj.image_height = 65535;
  // Makes the tables count as unsent, and the take() below drops earlier output, so the header is
  // checked from a known start. SOF is the last segment, after the DQT.
  jpeg_suppress_tables(&obj, 0);
  take();
  w()->emit_frame_header(&obj);
  auto segs = split(take());
  EXPECT_EQ(segs.back().payload, (bytes{8, 0xFF, 0xFF, 0xFF, 0xFF, 1, 1, 0x11, 0}));
}

TEST_F(writer_fixture, TablesOnlyDatastream) {
  setup(CS_RGB, 4);
  // An extra AC table in slot 3; slot 2 stays empty.
  obj.ac_huff_tables[3] = jpeg_alloc_huff_table(reinterpret_cast<jpeg_object_header*>(&obj));
  *obj.ac_huff_tables[3] = *obj.ac_huff_tables[0];
  // The struct copy above also copied the sent flag, so it is set explicitly to make slot 3 due
  // for output.
  obj.ac_huff_tables[3]->sent = 0;
  obj.dc_huff_tables[1]->sent = 1;  // already sent: left out
  w()->emit_tables_only(&obj);
  auto segs = split(take());
  // Here every Huffman table has a DHT segment of its own, unlike in a scan header, while the two
  // quantization tables still share one DQT.
  ASSERT_EQ(markers_of(segs), (std::vector<int>{0xD8, 0xDB, 0xC4, 0xC4, 0xC4, 0xC4, 0xD9}));
  EXPECT_EQ(segs[1].payload.size(), 130u);
  // Slots are walked in order, DC before AC: 0x00, 0x10, then 0x11 because DC 1 is already sent,
  // then 0x13 for the extra table.
  const int index[] = {0x00, 0x10, 0x11, 0x13};
  const size_t size[] = {17 + 12, 17 + 162, 17 + 162, 17 + 162};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(segs[2 + i].payload[0], index[i]);
    EXPECT_EQ(segs[2 + i].payload.size(), size[i]);
  }
  for (int slot = 0; slot < 2; slot++) {
    EXPECT_TRUE(obj.quant_tables[slot]->sent);
    EXPECT_TRUE(obj.dc_huff_tables[slot]->sent);
    EXPECT_TRUE(obj.ac_huff_tables[slot]->sent);
  }
  // All sent: only SOI and EOI remain.
  w()->emit_tables_only(&obj);
  EXPECT_EQ(take(), (bytes{0xFF, 0xD8, 0xFF, 0xD9}));
}

TEST_F(writer_fixture, SuspendingSinkIsRefused) {
  tessera_test::suspending_sink suspending;
  suspending.attach(&obj);
  obj.sink->init(&obj);
  EXPECT_JPEG_ERROR_TEXT(w()->emit_file_header(&obj), 24, "Suspension not allowed here");
  // Starts the sink afresh after the refused header, so that begin_marker is tested on its own.
  // With the first attempt this makes two suspensions.
  obj.sink->init(&obj);
  EXPECT_JPEG_ERROR(w()->begin_marker(&obj, 0xE2, 3), 24);
  EXPECT_EQ(suspending.suspensions, 2);
  // The suspending sink is local to this test, so the fixture's sink is attached again before
  // TearDown destroys the compressor.
  sink.attach(&obj);
}

}  // namespace
