// Exif orientation through the library: the tag is found in either byte
// order, and a block that is cut, mislinked or odd gives 0, never a read
// outside the segment.
#include <gtest/gtest.h>

#include <ostream>

#include "support/decode_harness.h"
#include "support/encode_harness.h"
#include "support/memory_source.h"
#include "support/segment_edit.h"

namespace tessera_test {
namespace {

// Compresses a small image, splices an APP1 payload into it and asks the library for the
// orientation after reading the header. Intact payloads must give back the value they were built
// with; the table of edits damages one field or cuts the block, and each edit must give 0. All
// these files go through orientation_of, which also requires that no warning was raised, so a bad
// Exif block stays silent. Keeping Exif has to be requested before the header is read, and the
// orientation can be asked for only afterwards.
std::vector<uint8_t> jpeg_with_app1(const std::vector<uint8_t>& payload) {
  split_jpeg parts = split_segments(compress_image(synthetic_bgrx(16, 16), {}));
  parts.segments.insert(parts.segments.begin() + 1, {0xE1, payload});  // after JFIF
  return join_segments(parts);
}

// With keep false the request is left out, which shows that the segment is ignored unless the
// caller asked for it.
int32_t orientation_of(const std::vector<uint8_t>& jpeg, bool keep = true) {
  test_decoder d;
  memory_source src(jpeg);
  src.attach(d.get());
  if (keep) tessera_keep_exif(d.get());
  jpeg_read_header(d.get(), 1);
  const int32_t o = tessera_exif_orientation(d.get());
  EXPECT_TRUE(d.errors.warnings.empty());
  return o;
}

struct order_case {
  bool big_endian;
  uint16_t orientation;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// order_case; without it a failure would print raw bytes.
void PrintTo(const order_case& c, std::ostream* os) {
  *os << (c.big_endian ? "MM " : "II ") << c.orientation;
}

class ExifOrientation : public ::testing::TestWithParam<order_case> {};

TEST_P(ExifOrientation, TagIsReadInEitherByteOrder) {
  const order_case c = GetParam();
  EXPECT_EQ(orientation_of(jpeg_with_app1(exif_payload(c.big_endian, c.orientation, 16, 16))),
            c.orientation);
}

std::vector<order_case> all_orders() {
  std::vector<order_case> out;
  for (bool big : {false, true})
    for (uint16_t o = 1; o <= 8; o++) out.push_back({big, o});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Orders, ExifOrientation, ::testing::ValuesIn(all_orders()),
                         [](const auto& p) {
                           // Test names may hold only letters, digits and underscores, hence
                           // "MM_6" here and not the spaced form of PrintTo.
                           return std::string(p.param.big_endian ? "MM_" : "II_") +
                                  std::to_string(p.param.orientation);
                         });

// Three ways to 0: no Exif segment, a payload built with orientation 0, and a valid 6 that was not
// kept.
TEST(ExifOrientationTag, AbsentOrNotKeptGivesZero) {
  EXPECT_EQ(orientation_of(compress_image(synthetic_bgrx(16, 16), {})), 0);
  EXPECT_EQ(orientation_of(jpeg_with_app1(exif_payload(false, 0, 16, 16))), 0);
  EXPECT_EQ(orientation_of(jpeg_with_app1(exif_payload(true, 6, 16, 16)), false), 0);
}

// XMP shares marker 0xE1 with Exif and differs only in its identifier, so it must not end the
// search. Of the two Exif segments the first, 3, wins over 5.
TEST(ExifOrientationTag, FirstExifSegmentCountsAndXmpIsSkipped) {
  split_jpeg parts = split_segments(compress_image(synthetic_bgrx(16, 16), {}));
  const std::string xmp = "http://ns.adobe.com/xap/1.0/";
  std::vector<uint8_t> xmp_payload(xmp.begin(), xmp.end());
  xmp_payload.push_back(0);
  parts.segments.push_back({0xE1, xmp_payload});
  parts.segments.push_back({0xE1, exif_payload(false, 3, 16, 16)});
  parts.segments.push_back({0xE1, exif_payload(false, 5, 16, 16)});
  EXPECT_EQ(orientation_of(join_segments(parts)), 3);
}

// Edits of a little-endian block (offsets in the TIFF structure, which
// starts 6 bytes into the payload) that must all read as "no orientation".
struct broken_case {
  // Also becomes the test name, so it must be unique and a valid identifier part.
  const char* name;
  void (*edit)(std::vector<uint8_t>& p);
};

void PrintTo(const broken_case& c, std::ostream* os) { *os << c.name; }

// In the offsets, 6 skips the Exif identifier, 10 the TIFF header (8) and entry count (2), and 12
// the first entry. Within the orientation entry the type is at 2, the count at 4 and the value at
// 8. Little-endian order lets one low byte change a whole field.
const broken_case kBroken[] = {
    {"value_out_of_range", [](std::vector<uint8_t>& p) { p[6 + 10 + 12 + 8] = 9; }},
    {"value_zero", [](std::vector<uint8_t>& p) { p[6 + 10 + 12 + 8] = 0; }},
    {"wrong_type", [](std::vector<uint8_t>& p) { p[6 + 10 + 12 + 2] = 7; }},
    {"count_two", [](std::vector<uint8_t>& p) { p[6 + 10 + 12 + 4] = 2; }},
    {"directory_past_end", [](std::vector<uint8_t>& p) { p[6 + 4 + 3] = 0x7F; }},
    {"directory_offset_wraps",
     [](std::vector<uint8_t>& p) {
       // The offset becomes 0xFFFFFFFF; adding even the 2 bytes of the entry count in 32 bits
       // would wrap to 1 and look in range.
       for (int i = 0; i < 4; i++) p[6 + 4 + size_t(i)] = 0xFF;
     }},
    {"cut_inside_the_entry", [](std::vector<uint8_t>& p) { p.resize(6 + 10 + 12 + 6); }},
    {"cut_inside_the_header", [](std::vector<uint8_t>& p) { p.resize(6 + 5); }},
    {"bad_byte_order", [](std::vector<uint8_t>& p) { p[6] = 'X'; }},
    {"not_42", [](std::vector<uint8_t>& p) { p[6 + 2] = 43; }},
    {"no_exif_tag", [](std::vector<uint8_t>& p) { p[0] = 'e'; }},
};

class ExifBroken : public ::testing::TestWithParam<broken_case> {};

TEST_P(ExifBroken, GivesZero) {
  std::vector<uint8_t> payload = exif_payload(false, 6, 16, 16);
  // Guards the fixed offsets: if the payload layout moved, the edits would hit other bytes and
  // could give 0 for the wrong reason.
  ASSERT_EQ(payload[6 + 10 + 12], 0x12);  // the orientation entry's tag, low byte
  GetParam().edit(payload);
  EXPECT_EQ(orientation_of(jpeg_with_app1(payload)), 0);
}

INSTANTIATE_TEST_SUITE_P(Edits, ExifBroken, ::testing::ValuesIn(kBroken),
                         [](const auto& p) { return std::string(p.param.name); });

// A count of 65535 claims 786420 bytes of entries. Orientation is the second entry and lies wholly
// inside the segment, so 8 is still found; after the cut only 4 of its 12 bytes remain.
TEST(ExifOrientationTag, EntryCountPastTheEndReadsOnlyTheEntriesThatFit) {
  std::vector<uint8_t> payload = exif_payload(true, 8, 16, 16);
  payload[6 + 8] = 0xFF;  // big-endian count 0xFFFF
  payload[6 + 9] = 0xFF;
  EXPECT_EQ(orientation_of(jpeg_with_app1(payload)), 8);
  payload.resize(6 + 10 + 12 + 4);  // now the orientation entry does not fit
  EXPECT_EQ(orientation_of(jpeg_with_app1(payload)), 0);
}

// Asking too early raises error 20 instead of returning 0, which would look like a file without
// the tag.
TEST(ExifOrientationTag, ReadingBeforeTheHeaderIsAStateError) {
  test_decoder d;
  EXPECT_JPEG_ERROR(tessera_exif_orientation(d.get()), 20);
}

}  // namespace
}  // namespace tessera_test
