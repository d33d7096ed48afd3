// Object creation checks, abort and destroy, and the shared utilities.
#include <gtest/gtest.h>

#include <cstring>

#include "frame/lifecycle.h"
#include "frame/utils.h"
#include "support/test_errors.h"

namespace {

using tessera_test::test_error_handler;

// Takes a decompressor record through creation, abort and destruction, then checks the rounding,
// zigzag and copying helpers. The tests share no state, and those that create an object put an
// error handler in the record first, because a failed check is reported through it. The cast gives
// the header view that creation, table allocation and the generic abort and destroy calls take. A
// null allocator marks a record with no live object, and destroying returns lifecycle_state to 0.
jpeg_object_header* h(jpeg_decompressor* d) { return reinterpret_cast<jpeg_object_header*>(d); }

TEST(InitObject, VersionAndSizeChecks) {
  test_error_handler errors;
  jpeg_decompressor d;
  d.error_handler = errors.get();
  EXPECT_JPEG_ERROR_TEXT(tessera::init_object(h(&d), 61, sizeof d, sizeof d, true), 12,
                         "Wrong JPEG library version: library is 62, caller expects 61");
  EXPECT_EQ(d.allocator, nullptr);
  EXPECT_JPEG_ERROR(tessera::init_object(h(&d), 62, sizeof d - 8, sizeof d, true), 21);
  // The first parameter is the library's own record size, the second the size the caller passed.
  EXPECT_EQ(errors.base.message_params.i[0], static_cast<int32_t>(sizeof d));
  EXPECT_EQ(errors.base.message_params.i[1], static_cast<int32_t>(sizeof d - 8));
  EXPECT_EQ(d.allocator, nullptr);
  jpeg_destroy(h(&d));  // harmless after a failed creation
  EXPECT_EQ(d.lifecycle_state, 0);
}

// A handler that returns from on_fatal: creation must not write past a
// record of the wrong size.
TEST(InitObject, ReturningHandlerOnSizeMismatchLeavesObjectUncreated) {
  jpeg_error_handler handler;
  jpeg_std_error(&handler);
  handler.on_fatal = [](jpeg_object_header*) {};
  jpeg_decompressor d;
  std::memset(static_cast<void*>(&d), 0x77, sizeof d);
  d.error_handler = &handler;
  // The caller claims 16 bytes, so clearing the library's full record size would overrun such a
  // record. As the handler returns, the false result is what tells the caller to stop.
  EXPECT_FALSE(tessera::init_object(h(&d), 62, 16, sizeof d, true));
  // The fill made this pointer non-null, so the refused creation itself must have stored the null.
  EXPECT_EQ(d.allocator, nullptr);
  EXPECT_EQ(d.image_width, 0x77777777u);  // untouched
}

TEST(InitObject, GarbageRecordIsClearedButHandlerAndContextKept) {
  test_error_handler errors;
  jpeg_decompressor d;
  // Fill first, then set the two kept fields: the other order would overwrite them.
  std::memset(static_cast<void*>(&d), 0xA5, sizeof d);
  int context = 0;
  d.error_handler = errors.get();
  d.user_context = &context;
  ASSERT_TRUE(tessera::init_object(h(&d), 62, sizeof d, sizeof d, true));
  EXPECT_EQ(d.error_handler, errors.get());
  EXPECT_EQ(d.user_context, &context);
  EXPECT_EQ(d.is_decoder, 1);
  EXPECT_EQ(d.progress, nullptr);
  EXPECT_EQ(d.image_width, 0u);
  EXPECT_NE(d.allocator, nullptr);
  jpeg_destroy(h(&d));
  EXPECT_EQ(d.allocator, nullptr);
  EXPECT_EQ(d.lifecycle_state, 0);
  jpeg_destroy(h(&d));  // twice is harmless
  EXPECT_EQ(d.lifecycle_state, 0);
}

TEST(Abort, KeepsLongLivedTablesAndResetsState) {
  test_error_handler errors;
  jpeg_decompressor d;
  d.error_handler = errors.get();
  ASSERT_TRUE(tessera::init_object(h(&d), 62, sizeof d, sizeof d, true));
  d.lifecycle_state = DEC_SCANNING;
  jpeg_quant_table* q = jpeg_alloc_quant_table(h(&d));
  jpeg_huff_table* t = jpeg_alloc_huff_table(h(&d));
  EXPECT_EQ(q->sent, 0);
  EXPECT_EQ(t->sent, 0);
  q->values[5] = 77;
  t->bits[3] = 2;
  d.quant_tables[0] = q;
  // Any non-null address will do, as the test never follows it; abort has to drop the pointer.
  d.saved_markers = reinterpret_cast<jpeg_marker_record*>(&d);
  jpeg_abort_decompress(&d);
  EXPECT_EQ(d.lifecycle_state, DEC_IDLE);
  EXPECT_EQ(d.saved_markers, nullptr);
  // Both tables are read after the abort, so they must live in storage that abort does not
  // release.
  EXPECT_EQ(d.quant_tables[0]->values[5], 77);
  EXPECT_EQ(t->bits[3], 2);
  jpeg_destroy_decompress(&d);
}

TEST(Abort, WithoutAllocatorDoesNothing) {
  // The braces zero the record, which makes the allocator null; the odd state 205 then shows
  // whether abort touched anything.
  jpeg_decompressor d{};
  d.lifecycle_state = 205;
  jpeg_abort(h(&d));
  EXPECT_EQ(d.lifecycle_state, 205);
}

TEST(Utils, RoundingHelpers) {
  EXPECT_EQ(tessera::div_round_up(0, 8), 0);
  EXPECT_EQ(tessera::div_round_up(1, 8), 1);
  EXPECT_EQ(tessera::div_round_up(16, 8), 2);
  EXPECT_EQ(tessera::div_round_up(17, 8), 3);
  // 17 needs 3 units of 8, hence 24; an exact multiple such as 16 stays as it is.
  EXPECT_EQ(tessera::round_up(17, 8), 24);
  EXPECT_EQ(tessera::round_up(16, 8), 16);
  EXPECT_EQ(tessera::round_up(0, 8), 0);
}

TEST(Utils, NaturalOrderIsAZigzagPermutationWithGuards) {
  using tessera::natural_order;
  EXPECT_EQ(natural_order[0], 0);
  EXPECT_EQ(natural_order[1], 1);
  EXPECT_EQ(natural_order[2], 8);
  EXPECT_EQ(natural_order[3], 16);
  EXPECT_EQ(natural_order[63], 63);
  // Entries past 63 repeat the last position, so an index that overshoots the block still maps
  // inside it.
  EXPECT_EQ(natural_order[64], 63);
  EXPECT_EQ(natural_order[79], 63);
  bool seen[64] = {};
  for (int k = 0; k < 64; ++k) {
    // 64 entries without a repeat, all within 0 to 63, must cover every position.
    ASSERT_FALSE(seen[natural_order[k]]);
    seen[natural_order[k]] = true;
    if (k > 0) {
      // Consecutive zigzag positions are neighbours (one step along a row,
      // a column or a diagonal).
      int r0 = natural_order[k - 1] / 8, c0 = natural_order[k - 1] % 8;
      // For k = 2, position 1 is row 0, column 1 and position 8 is row 1, column 0: a diagonal
      // step.
      int r1 = natural_order[k] / 8, c1 = natural_order[k] % 8;
      EXPECT_LE(std::abs(r0 - r1), 1) << k;
      EXPECT_LE(std::abs(c0 - c1), 1) << k;
    }
  }
}

TEST(Utils, CopyRowsAndBlocks) {
  sample_t a[2][5] = {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}};
  sample_t b[3][5] = {};
  sample_row src[2] = {a[0], a[1]};
  sample_row dst[3] = {b[0], b[1], b[2]};
  tessera::copy_sample_rows(src, 0, dst, 1, 0, 5);  // nothing
  EXPECT_EQ(b[1][0], 0);
  // Copies two rows of four samples to rows 1 and 2, so the fifth column keeps its zero.
  tessera::copy_sample_rows(src, 0, dst, 1, 2, 4);
  EXPECT_EQ(b[1][3], 4);
  EXPECT_EQ(b[1][4], 0);
  EXPECT_EQ(b[2][0], 6);
  coef_block x[2], y[2];
  for (int k = 0; k < 64; ++k) x[0][k] = x[1][k] = static_cast<coef_t>(k - 32);
  tessera::copy_block_row(x, y, 2);
  EXPECT_EQ(std::memcmp(x, y, sizeof x), 0);
  tessera::zero_fill(y, sizeof y);
  // This last coefficient was 31 before the fill, so zero shows that the byte count reached the
  // end of the second block.
  EXPECT_EQ(y[1][63], 0);
}

}  // namespace
