// Encoder coefficient buffer: MCU assembly with dummy edge blocks, the
// whole-image arrays of multi-pass compression, non-interleaved scans,
// resumption after a suspended MCU and the buffer-mode checks.
#include "encode/encoder_coef_buffer.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "encode/forward_dct.h"
#include "encode/huff_encoder.h"
#include "support/memory_sink.h"
#include "support/test_errors.h"

namespace {

using block = std::array<coef_t, 64>;
using mcu = std::vector<block>;

// Records every MCU it is offered; refuses the MCU numbered `refuse_at`
// once, the way a suspending sink makes the real encoder refuse.
struct recording_encoder : entropy_encoder {
  std::vector<mcu> log;
  int offered = 0;
  int refuse_at = -1;
};

bool record_mcu(jpeg_compressor* obj, coef_block* const* blocks) {
  auto* rec = static_cast<recording_encoder*>(obj->entropy);
  if (rec->offered++ == rec->refuse_at) return false;
  mcu m;
  for (int b = 0; b < obj->blocks_per_mcu; b++) {
    block copy;
    std::copy(*blocks[b], *blocks[b] + 64, copy.begin());
    m.push_back(copy);
  }
  rec->log.push_back(m);
  return true;
}

// A started 17x17 4:2:0 compression whose entropy encoder is replaced by
// the recorder, with component planes of distinct flat blocks.
struct coef_fixture {
  jpeg_compressor obj{};
  tessera_test::test_error_handler handler;
  tessera_test::memory_sink sink;
  recording_encoder rec;
  std::vector<std::vector<uint8_t>> storage[3];
  std::vector<sample_row> rows[3];
  sample_rows planes[3];

  explicit coef_fixture(bool multi_pass) {
    obj.error_handler = handler.get();
    jpeg_create_compress(&obj);
    sink.attach(&obj);
    obj.image_width = 17;
    obj.image_height = 17;
    obj.input_channels = 4;
    obj.input_color_space = CS_RGB;
    jpeg_set_defaults(&obj);
    obj.optimize_huffman = multi_pass;
    jpeg_start_compress(&obj, 1);
    rec.setup_pass = [](jpeg_compressor*, bool) {};
    rec.encode_mcu_blocks = record_mcu;
    rec.close_pass = [](jpeg_compressor*) {};
    obj.entropy = &rec;
    for (int c = 0; c < 3; c++) {
      const jpeg_component& comp = obj.components[c];
      const uint32_t width = comp.width_blocks * 8;
      const uint32_t height = uint32_t(comp.v_factor) * 8;
      storage[c].assign(height, std::vector<uint8_t>(width));
      for (uint32_t y = 0; y < height; y++) {
        for (uint32_t x = 0; x < width; x++)
          storage[c][y][x] = uint8_t(40 + 20 * c + 9 * (x / 8) + 30 * (y / 8) + (x * y) % 5);
        rows[c].push_back(storage[c][y].data());
      }
      planes[c] = rows[c].data();
    }
  }
  ~coef_fixture() { jpeg_destroy_compress(&obj); }

  // The block at (column, row) of component c's current plane.
  block transformed(int c, uint32_t column, uint32_t row) {
    coef_block out;
    obj.fdct->transform_blocks(&obj, &obj.components[c], planes[c], &out, row * 8, column * 8, 1);
    block b;
    std::copy(out, out + 64, b.begin());
    return b;
  }
};

block dummy(coef_t dc) {
  block b{};
  b[0] = dc;
  return b;
}

// The four luminance blocks and two chroma blocks of the 17x17 image's MCU
// (x, imcu), as the coefficient buffer must assemble them.
mcu expected_mcu(coef_fixture& f, uint32_t x, bool last_imcu_row) {
  mcu m;
  const uint32_t c0 = 2 * x;
  const bool right_dummy = x == 1;  // luminance is 3 blocks wide
  block b0 = f.transformed(0, c0, 0);
  m.push_back(b0);
  m.push_back(right_dummy ? dummy(b0[0]) : f.transformed(0, c0 + 1, 0));
  if (last_imcu_row) {
    // Only one real luminance block row: the second repeats the DC of the
    // block before it in the MCU.
    m.push_back(dummy(m[1][0]));
    m.push_back(dummy(m[1][0]));
  } else {
    block b2 = f.transformed(0, c0, 1);
    m.push_back(b2);
    m.push_back(right_dummy ? dummy(b2[0]) : f.transformed(0, c0 + 1, 1));
  }
  m.push_back(f.transformed(1, x, 0));
  m.push_back(f.transformed(2, x, 0));
  return m;
}

TEST(EncoderCoefBuffer, SinglePassAddsDummyBlocksAtTheEdges) {
  coef_fixture f(false);
  ASSERT_EQ(f.obj.mcus_per_row, 2u);
  ASSERT_EQ(f.obj.imcu_rows, 2u);
  f.obj.coef_buffer->setup_pass(&f.obj, BUF_PASS_THROUGH);
  for (uint32_t imcu = 0; imcu < 2; imcu++) {
    f.rec.log.clear();
    ASSERT_TRUE(f.obj.coef_buffer->compress_rows(&f.obj, f.planes));
    ASSERT_EQ(f.rec.log.size(), 2u);
    for (uint32_t x = 0; x < 2; x++) EXPECT_EQ(f.rec.log[x], expected_mcu(f, x, imcu == 1)) << x;
  }
}

TEST(EncoderCoefBuffer, RefusedMcuIsOfferedAgainAndNothingTwice) {
  coef_fixture plain(false);
  plain.obj.coef_buffer->setup_pass(&plain.obj, BUF_PASS_THROUGH);
  for (int i = 0; i < 2; i++) plain.obj.coef_buffer->compress_rows(&plain.obj, plain.planes);

  for (int refuse : {0, 1, 2, 3}) {
    coef_fixture f(false);
    f.rec.refuse_at = refuse;
    f.obj.coef_buffer->setup_pass(&f.obj, BUF_PASS_THROUGH);
    int calls = 0;
    for (uint32_t done = 0; done < 2; calls++)
      if (f.obj.coef_buffer->compress_rows(&f.obj, f.planes)) done++;
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(f.rec.log, plain.rec.log) << refuse;
  }
}

TEST(EncoderCoefBuffer, WholeImageArraysServeLaterScans) {
  coef_fixture single(false);
  single.obj.coef_buffer->setup_pass(&single.obj, BUF_PASS_THROUGH);
  for (int i = 0; i < 2; i++) single.obj.coef_buffer->compress_rows(&single.obj, single.planes);

  coef_fixture f(true);
  f.obj.coef_buffer->setup_pass(&f.obj, BUF_SAVE_AND_PASS);
  for (int i = 0; i < 2; i++) ASSERT_TRUE(f.obj.coef_buffer->compress_rows(&f.obj, f.planes));
  EXPECT_EQ(f.rec.log, single.rec.log);

  // Replayed from the arrays, interleaved: the same MCUs again.
  f.rec.log.clear();
  f.obj.coef_buffer->setup_pass(&f.obj, BUF_CRANK_OUTPUT);
  for (int i = 0; i < 2; i++) ASSERT_TRUE(f.obj.coef_buffer->compress_rows(&f.obj, nullptr));
  EXPECT_EQ(f.rec.log, single.rec.log);

  // A luminance-only scan uses the 3 x 3 real blocks and no dummies.
  jpeg_component& y = f.obj.components[0];
  f.obj.scan_component_count = 1;
  f.obj.scan_components[0] = &y;
  f.obj.mcus_per_row = y.width_blocks;
  f.obj.mcu_rows_in_scan = y.height_blocks;
  f.obj.blocks_per_mcu = 1;
  f.obj.mcu_block_component[0] = 0;
  y.mcu_width = y.mcu_height = y.mcu_blocks = 1;
  y.mcu_width_samples = 8;
  y.last_col_blocks = 1;
  y.last_row_blocks = 1;
  f.rec.log.clear();
  f.obj.coef_buffer->setup_pass(&f.obj, BUF_CRANK_OUTPUT);
  for (int i = 0; i < 2; i++) ASSERT_TRUE(f.obj.coef_buffer->compress_rows(&f.obj, nullptr));
  ASSERT_EQ(f.rec.log.size(), 9u);
  // Rows 0 and 1 came from the first iMCU row's planes, row 2 from the
  // second (the fixture feeds the same planes both times).
  for (uint32_t row = 0; row < 3; row++)
    for (uint32_t col = 0; col < 3; col++)
      EXPECT_EQ(f.rec.log[row * 3 + col][0], f.transformed(0, col, row % 2)) << row << "," << col;
}

TEST(EncoderCoefBuffer, ModeMustMatchTheBuffering) {
  coef_fixture single(false);
  EXPECT_JPEG_ERROR(single.obj.coef_buffer->setup_pass(&single.obj, BUF_SAVE_AND_PASS), 4);
  EXPECT_JPEG_ERROR(single.obj.coef_buffer->setup_pass(&single.obj, BUF_CRANK_OUTPUT), 4);
  EXPECT_JPEG_ERROR(single.obj.coef_buffer->setup_pass(&single.obj, BUF_SAVE_SOURCE), 4);
  coef_fixture whole(true);
  EXPECT_JPEG_ERROR(whole.obj.coef_buffer->setup_pass(&whole.obj, BUF_PASS_THROUGH), 4);
  EXPECT_JPEG_ERROR(whole.obj.coef_buffer->setup_pass(&whole.obj, BUF_SAVE_SOURCE), 4);
}

}  // namespace
