// Pools, slack, row chunking, virtual arrays and JPEGMEM.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "frame/allocator.h"
#include "frame/lifecycle.h"
#include "support/test_errors.h"

namespace {

using tessera_test::test_error_handler;

// A bare object (no codec modules) with an allocator and the throwing
// handler: enough to drive the allocator on its own.
struct pool_object {
  test_error_handler errors;
  jpeg_compressor obj;

  pool_object() {
    obj.error_handler = errors.get();
    obj.user_context = nullptr;
    EXPECT_TRUE(tessera::init_object(h(), LIBRARY_VERSION, sizeof obj, sizeof obj, false));
  }
  ~pool_object() { jpeg_destroy(h()); }
  pool_object(const pool_object&) = delete;
  jpeg_object_header* h() { return reinterpret_cast<jpeg_object_header*>(&obj); }
  jpeg_allocator* mem() { return obj.allocator; }
  size_t obtained() { return tessera::allocator_bytes_obtained(h()); }
};

TEST(Allocator, SmallObjectsAreAlignedAndShareTheFirstChunk) {
  pool_object p;
  const size_t base = p.obtained();
  auto* a = static_cast<unsigned char*>(p.mem()->get_small(p.h(), POOL_PER_IMAGE, 1));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
  // First chunk of the per-image pool: size + header + 16000 slack.
  EXPECT_EQ(p.obtained() - base, 8u + 16u + 16000u);
  auto* b = static_cast<unsigned char*>(p.mem()->get_small(p.h(), POOL_PER_IMAGE, 3));
  EXPECT_EQ(b - a, 8);  // a used exactly 8 bytes of the chunk
  p.mem()->get_small(p.h(), POOL_PER_IMAGE, 15000);
  EXPECT_EQ(p.obtained() - base, 8u + 16u + 16000u);  // still fits in the slack
  // The next chunk carries the later slack of 5000.
  p.mem()->get_small(p.h(), POOL_PER_IMAGE, 2000);
  EXPECT_EQ(p.obtained() - base, (8u + 16u + 16000u) + (2000u + 16u + 5000u));
}

TEST(Allocator, LongLivedPoolSlackAndRelease) {
  pool_object p;
  const size_t base = p.obtained();
  p.mem()->get_small(p.h(), POOL_LONG_LIVED, 100);
  EXPECT_EQ(p.obtained() - base, 104u + 16u + 1600u);
  p.mem()->get_small(p.h(), POOL_LONG_LIVED, 2000);  // later chunks: no slack
  EXPECT_EQ(p.obtained() - base, (104u + 16u + 1600u) + (2000u + 16u));
  p.mem()->get_large(p.h(), POOL_PER_IMAGE, 10);
  p.mem()->get_small(p.h(), POOL_PER_IMAGE, 10);
  p.mem()->release_pool(p.h(), POOL_PER_IMAGE);
  EXPECT_EQ(p.obtained() - base, (104u + 16u + 1600u) + (2000u + 16u));
  p.mem()->release_pool(p.h(), POOL_LONG_LIVED);
  EXPECT_EQ(p.obtained(), base);
}

TEST(Allocator, SizeLimitsAndPoolCodes) {
  pool_object p;
  EXPECT_JPEG_ERROR(p.mem()->get_small(p.h(), POOL_PER_IMAGE, 999999985), 54);
  EXPECT_EQ(p.errors.base.message_params.i[0], 1);
  EXPECT_JPEG_ERROR(p.mem()->get_large(p.h(), POOL_PER_IMAGE, 999999985), 54);
  EXPECT_EQ(p.errors.base.message_params.i[0], 3);
  EXPECT_JPEG_ERROR(p.mem()->get_small(p.h(), 2, 8), 14);
  EXPECT_EQ(p.errors.base.message_params.i[0], 2);
  EXPECT_JPEG_ERROR(p.mem()->get_large(p.h(), -1, 8), 14);
  EXPECT_JPEG_ERROR(p.mem()->request_block_array(p.h(), POOL_LONG_LIVED, 1, 4, 4, 1), 14);
  EXPECT_EQ(p.errors.base.message_params.i[0], 0);
  EXPECT_JPEG_ERROR(p.mem()->get_sample_rows(p.h(), POOL_PER_IMAGE, 1000000000, 1), 70);
  EXPECT_JPEG_ERROR(p.mem()->get_block_rows(p.h(), POOL_PER_IMAGE, 7812500, 1), 70);
}

TEST(Allocator, SampleRowsShareOneBlock) {
  pool_object p;
  sample_rows rows = p.mem()->get_sample_rows(p.h(), POOL_PER_IMAGE, 1000, 3);
  EXPECT_EQ(rows[1] - rows[0], 1000);
  EXPECT_EQ(rows[2] - rows[1], 1000);
  EXPECT_EQ(tessera::allocator_last_rows_per_chunk(p.h()), 3u);
  block_rows blocks = p.mem()->get_block_rows(p.h(), POOL_PER_IMAGE, 5, 2);
  EXPECT_EQ(reinterpret_cast<char*>(blocks[1]) - reinterpret_cast<char*>(blocks[0]), 5 * 128);
}

TEST(Allocator, RowsAreChunkedUnderTheObjectLimit) {
  pool_object p;
  // 999999984 / 400000000 = 2 rows per chunk: five rows need three chunks.
  const uint32_t width = 400000000;
  const size_t base = p.obtained();
  // Only the row pointers and the chunk arithmetic are checked; the memory
  // is never touched, so the system does not have to back it.
  sample_rows rows = p.mem()->get_sample_rows(p.h(), POOL_PER_IMAGE, width, 5);
  EXPECT_EQ(tessera::allocator_last_rows_per_chunk(p.h()), 2u);
  EXPECT_EQ(rows[1] - rows[0], width);
  EXPECT_EQ(rows[3] - rows[2], width);
  EXPECT_GE(p.obtained() - base, size_t{5} * width + 3 * 16);
}

struct virtual_array : testing::Test {
  pool_object p;
};

TEST_F(virtual_array, PreZeroedReadBeforeWriteGivesZeros) {
  virt_block_array a = p.mem()->request_block_array(p.h(), POOL_PER_IMAGE, 1, 3, 10, 2);
  virt_block_array b = p.mem()->request_block_array(p.h(), POOL_PER_IMAGE, 0, 3, 10, 2);
  EXPECT_JPEG_ERROR(p.mem()->access_block_array(p.h(), a, 0, 1, 0), 22);  // not realized
  p.mem()->realize_arrays(p.h());
  block_rows rows = p.mem()->access_block_array(p.h(), a, 4, 2, 0);
  for (int r = 0; r < 2; ++r)
    for (int blk = 0; blk < 3; ++blk)
      for (int k = 0; k < 64; ++k) ASSERT_EQ(rows[r][blk][k], 0);
  EXPECT_JPEG_ERROR(p.mem()->access_block_array(p.h(), b, 0, 1, 0), 22);
}

TEST_F(virtual_array, AccessErrors) {
  virt_sample_array a = p.mem()->request_sample_array(p.h(), POOL_PER_IMAGE, 1, 16, 10, 4);
  p.mem()->realize_arrays(p.h());
  EXPECT_JPEG_ERROR(p.mem()->access_sample_array(p.h(), a, 8, 3, 1), 22);  // past the end
  EXPECT_JPEG_ERROR(p.mem()->access_sample_array(p.h(), a, 0, 5, 1), 22);  // over max_access
  EXPECT_JPEG_ERROR(p.mem()->access_sample_array(p.h(), a, 2, 2, 1), 22);  // writer leaves a gap
  EXPECT_JPEG_ERROR(p.mem()->access_sample_array(p.h(), a, 0xFFFFFFFFu, 2, 0), 22);  // wraps
}

TEST_F(virtual_array, WrittenRowsKeepTheirDataAndReadAheadClearsItsOwnRows) {
  virt_sample_array a = p.mem()->request_sample_array(p.h(), POOL_PER_IMAGE, 1, 8, 6, 2);
  p.mem()->realize_arrays(p.h());
  sample_rows w = p.mem()->access_sample_array(p.h(), a, 0, 2, 1);
  w[0][0] = 11;
  w[1][7] = 22;
  // Reading ahead past the written rows is allowed and clears from its start.
  sample_rows ahead = p.mem()->access_sample_array(p.h(), a, 4, 2, 0);
  EXPECT_EQ(ahead[0][0], 0);
  ahead[0][0] = 99;
  // Writing the next rows clears them from the first undefined row.
  sample_rows next = p.mem()->access_sample_array(p.h(), a, 2, 2, 1);
  EXPECT_EQ(next[0][3], 0);
  sample_rows again = p.mem()->access_sample_array(p.h(), a, 0, 2, 0);
  EXPECT_EQ(again[0][0], 11);
  EXPECT_EQ(again[1][7], 22);
}

TEST_F(virtual_array, ReleasedWithThePerImagePool) {
  p.mem()->request_sample_array(p.h(), POOL_PER_IMAGE, 0, 8, 6, 2);
  p.mem()->realize_arrays(p.h());
  auto* keep = static_cast<int*>(p.mem()->get_small(p.h(), POOL_LONG_LIVED, sizeof(int)));
  *keep = 1234;
  jpeg_abort(p.h());
  EXPECT_EQ(*keep, 1234);
  // A new image requests and realizes again from scratch.
  virt_sample_array b = p.mem()->request_sample_array(p.h(), POOL_PER_IMAGE, 1, 8, 6, 2);
  p.mem()->realize_arrays(p.h());
  EXPECT_NE(p.mem()->access_sample_array(p.h(), b, 0, 2, 1), nullptr);
}

struct jpegmem_case {
  const char* value;
  int32_t limit;
};

class JpegMem : public testing::TestWithParam<jpegmem_case> {};

TEST_P(JpegMem, ParsesThousandsOrMillions) {
  setenv("JPEGMEM", GetParam().value, 1);
  pool_object p;
  unsetenv("JPEGMEM");
  EXPECT_EQ(p.mem()->memory_limit, GetParam().limit);
  EXPECT_EQ(p.mem()->max_chunk, 1000000000);
}

INSTANTIATE_TEST_SUITE_P(Values, JpegMem,
                         testing::Values(jpegmem_case{"2M", 2000000}, jpegmem_case{"40m", 40000000},
                                         jpegmem_case{"500", 500000}, jpegmem_case{"40k", 40000},
                                         jpegmem_case{"abc", 0},
                                         jpegmem_case{"99999999999", INT32_MAX}),
                         [](const testing::TestParamInfo<jpegmem_case>& param_info) {
                           return "case" + std::to_string(param_info.index);
                         });

}  // namespace
