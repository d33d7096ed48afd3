// A few megabytes of tiny marker segments, all saved: appending each costs
// the same, so such a file is read in time proportional to its size (a
// quadratic walk made it hang), and every marker is kept in order.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/decode_harness.h"
#include "support/encode_harness.h"
#include "support/memory_source.h"

namespace {

TEST(HostileMarkers, HundredsOfThousandsOfSavedMarkersAreKeptInOrder) {
  const std::vector<uint8_t> image = tessera_test::compress_image(
      tessera_test::synthetic_bgrx(16, 16, 4), tessera_test::encode_options{});
  constexpr uint32_t kMarkers = 300000;
  std::vector<uint8_t> data = {0xFF, 0xD8};
  for (uint32_t i = 0; i < kMarkers; i++) {
    // A COM segment of one byte: the low byte of its number.
    const uint8_t segment[] = {0xFF, 0xFE, 0x00, 0x03, static_cast<uint8_t>(i)};
    data.insert(data.end(), segment, segment + sizeof segment);
  }
  data.insert(data.end(), image.begin() + 2, image.end());

  tessera_test::test_decoder dec;
  tessera_test::memory_source src(data);
  src.attach(dec.get());
  jpeg_save_markers(dec.get(), 0xFE, 16);
  ASSERT_EQ(jpeg_read_header(dec.get(), 1), HEADER_IMAGE_FOUND);
  uint32_t count = 0;
  bool in_order = true;
  for (const jpeg_marker_record* m = dec->saved_markers; m != nullptr; m = m->next) {
    if (m->length_kept != 1 || m->data[0] != static_cast<uint8_t>(count)) in_order = false;
    count++;
  }
  EXPECT_EQ(count, kMarkers);
  EXPECT_TRUE(in_order);
  // The next image starts a list of its own.
  jpeg_abort_decompress(dec.get());
  tessera_test::memory_source again(image);
  again.attach(dec.get());
  const uint8_t comment[] = {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x03, 0x2A};
  std::vector<uint8_t> second(comment, comment + sizeof comment);
  second.insert(second.end(), image.begin() + 2, image.end());
  tessera_test::memory_source with_comment(second);
  with_comment.attach(dec.get());
  ASSERT_EQ(jpeg_read_header(dec.get(), 1), HEADER_IMAGE_FOUND);
  ASSERT_NE(dec->saved_markers, nullptr);
  EXPECT_EQ(dec->saved_markers->data[0], 0x2A);
  EXPECT_EQ(dec->saved_markers->next, nullptr);
}

}  // namespace
