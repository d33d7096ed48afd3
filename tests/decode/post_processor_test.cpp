// Post-processing controller with a fake upsampler and quantizer: the direct
// path adds no copy, one-pass strips follow the caller's room, the prepass
// counts rows it does not write, and the final pass stops at the image height.
#include "decode/post_processor.h"

#include <gtest/gtest.h>

#include <vector>

#include "decode/upsampler.h"
#include "quantize/color_quantizer.h"
#include "support/hand_decompressor.h"

namespace {

using tessera_test::hand_decompressor;
using tessera_test::sample_image;

struct post_fixture {
  hand_decompressor hand;
  upsampler up{};
  color_quantizer quant{};
  uint32_t next_image_row = 0;                       // rows the fake upsampler has produced
  std::vector<uint32_t> upsample_limits;             // room offered per upsample call
  std::vector<std::pair<uint32_t, bool>> quantized;  // rows per call, output given

  post_fixture(uint32_t height, int32_t max_v, bool quantize) : hand(CS_RGB, 4, 4, height) {
    jpeg_decompressor& o = hand.obj;
    o.user_context = this;
    o.quantize = quantize;
    o.max_v_factor = max_v;
    o.output_color_channels = 4;
    up.upsample_rows = fake_upsample;
    o.upsampler = &up;
    quant.quantize_rows = fake_quantize;
    o.quantizer = &quant;
  }
  jpeg_decompressor* obj() { return &hand.obj; }
  static post_fixture* self(jpeg_decompressor* obj) {
    return static_cast<post_fixture*>(obj->user_context);
  }
  // Writes the image row number into byte 0 of each row, up to the room
  // given and the image height, one row group (max_v rows) per group.
  static void fake_upsample(jpeg_decompressor* obj, sample_planes, uint32_t* in_group, uint32_t,
                            sample_rows output, uint32_t* out_row, uint32_t out_available) {
    post_fixture* f = self(obj);
    f->upsample_limits.push_back(out_available - *out_row);
    while (*out_row < out_available && f->next_image_row < obj->output_height) {
      output[*out_row][0] = static_cast<sample_t>(f->next_image_row++);
      ++*out_row;
    }
    if (in_group != nullptr) ++*in_group;
  }
  static void fake_quantize(jpeg_decompressor* obj, sample_rows input, sample_rows output,
                            uint32_t rows) {
    self(obj)->quantized.emplace_back(rows, output != nullptr);
    for (uint32_t r = 0; output != nullptr && r < rows; ++r) output[r][0] = input[r][0];
  }
};

TEST(PostProcessor, WithoutQuantizationTheUpsamplerWritesDirectly) {
  post_fixture f(5, 2, false);
  tessera::create_post_processor(f.obj(), false);
  f.obj()->post->setup_pass(f.obj(), BUF_PASS_THROUGH);
  EXPECT_EQ(f.obj()->post->process_rows, f.up.upsample_rows);
}

TEST(PostProcessor, OnePassStripFollowsTheCallersRoom) {
  post_fixture f(5, 2, true);
  tessera::create_post_processor(f.obj(), false);
  f.obj()->post->setup_pass(f.obj(), BUF_PASS_THROUGH);
  sample_image out(4, 5);
  uint32_t group = 0, row = 0;
  // One row of room at a time: at most one row goes into the strip.
  f.obj()->post->process_rows(f.obj(), nullptr, &group, 1, out.rows(), &row, 1);
  EXPECT_EQ(row, 1u);
  EXPECT_EQ(f.upsample_limits.back(), 1u);
  f.obj()->post->process_rows(f.obj(), nullptr, &group, 1, out.rows(), &row, 5);
  EXPECT_EQ(f.upsample_limits.back(), 2u);  // a strip holds max_v_factor rows
  EXPECT_EQ(row, 3u);
  while (row < 5) f.obj()->post->process_rows(f.obj(), nullptr, &group, 1, out.rows(), &row, 5);
  for (uint32_t r = 0; r < 5; ++r) EXPECT_EQ(out.at(r, 0), r);
}

TEST(PostProcessor, TwoPassPrepassCountsRowsAndFinalPassStopsAtTheHeight) {
  // Height 5 with strips of 2: the whole-image array has 6 rows.
  post_fixture f(5, 2, true);
  tessera::create_post_processor(f.obj(), true);
  f.obj()->allocator->realize_arrays(reinterpret_cast<jpeg_object_header*>(f.obj()));
  f.obj()->post->setup_pass(f.obj(), BUF_SAVE_AND_PASS);
  uint32_t group = 0, row = 0;
  while (row < 5) f.obj()->post->process_rows(f.obj(), nullptr, &group, 1, nullptr, &row, 0);
  EXPECT_EQ(row, 5u);
  uint32_t gathered = 0;
  for (auto& q : f.quantized) {
    EXPECT_FALSE(q.second) << "the prepass writes no output";
    gathered += q.first;
  }
  EXPECT_EQ(gathered, 5u);

  f.quantized.clear();
  f.obj()->post->setup_pass(f.obj(), BUF_CRANK_OUTPUT);
  sample_image out(4, 8);
  row = 0;
  for (int calls = 0; calls < 10 && row < 8; ++calls)
    f.obj()->post->process_rows(f.obj(), nullptr, nullptr, 0, out.rows(), &row, 8);
  EXPECT_EQ(row, 5u);  // not 6: the array's padding row is never emitted
  for (uint32_t r = 0; r < 5; ++r) EXPECT_EQ(out.at(r, 0), r);
}

TEST(PostProcessor, OnePassBorrowsTheWholeImageArrayAsItsStrip) {
  post_fixture f(4, 2, true);
  tessera::create_post_processor(f.obj(), true);
  f.obj()->allocator->realize_arrays(reinterpret_cast<jpeg_object_header*>(f.obj()));
  f.obj()->post->setup_pass(f.obj(), BUF_PASS_THROUGH);
  sample_image out(4, 4);
  uint32_t group = 0, row = 0;
  while (row < 4) f.obj()->post->process_rows(f.obj(), nullptr, &group, 1, out.rows(), &row, 4);
  for (uint32_t r = 0; r < 4; ++r) EXPECT_EQ(out.at(r, 0), r);
}

TEST(PostProcessor, ModesThatDoNotFitTheStorage) {
  post_fixture f(4, 2, true);
  tessera::create_post_processor(f.obj(), false);
  EXPECT_JPEG_ERROR(f.obj()->post->setup_pass(f.obj(), BUF_SAVE_AND_PASS), 4);
  EXPECT_JPEG_ERROR(f.obj()->post->setup_pass(f.obj(), BUF_CRANK_OUTPUT), 4);
  EXPECT_JPEG_ERROR(f.obj()->post->setup_pass(f.obj(), BUF_SAVE_SOURCE), 4);
}

}  // namespace
