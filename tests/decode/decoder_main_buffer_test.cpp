// Decoder main buffer: every row group handed on sees the right rows above
// and below it (context arrangement), across iMCU rows and at both edges,
// whatever the caller's row capacity; the simple arrangement and the errors.
#include "decode/decoder_main_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "decode/decoder_coef_buffer.h"
#include "decode/post_processor.h"
#include "decode/upsampler.h"
#include "support/hand_decompressor.h"

namespace {

using tessera_test::hand_decompressor;

// Fakes: the coefficient buffer writes each component's absolute row number
// (plus 1) into the first sample of every row; the post-processor acts like
// the upsampler's row bookkeeping and checks the context of every group.
struct main_fixture {
  hand_decompressor hand;
  std::vector<jpeg_component> comps;
  decoder_coef_buffer coef{};
  post_processor post{};
  upsampler up{};
  // Post-processor state (as the upsampler keeps it).
  int32_t next_output_row = 0;
  uint32_t rows_left = 0;
  std::vector<std::string> errors_seen;
  int groups_checked = 0;
  bool context = true;

  main_fixture(uint32_t height, int32_t m, bool with_context)
      : hand(CS_YCC, 3, 8, 1), comps(3), context(with_context) {
    jpeg_decompressor& o = hand.obj;
    o.quantize = 0;
    o.user_context = this;
    o.component_count = 3;
    o.components = comps.data();
    o.max_h_factor = o.max_v_factor = 2;
    o.min_scaled_block = m;
    o.image_height = height;
    o.output_height = (height * static_cast<uint32_t>(m) + 7) / 8;
    o.imcu_rows = (height + 15) / 16;
    for (int i = 0; i < 3; ++i) {
      jpeg_component& c = comps[i];
      c.index = i;
      c.needed = 1;
      c.h_factor = c.v_factor = i == 0 ? 2 : 1;
      // Chroma gets the larger inverse DCT, as the output geometry does.
      c.scaled_block = i == 0 ? m : std::min(8, 2 * m);
      c.width_blocks = 1;
      c.sampled_height = (height * static_cast<uint32_t>(c.v_factor * c.scaled_block) + 15) / 16;
    }
    coef.decompress_rows = fake_decompress;
    post.process_rows = fake_process;
    up.needs_context_rows = with_context;
    o.coef_buffer = &coef;
    o.post = &post;
    o.upsampler = &up;
    tessera::create_decoder_main_buffer(&o, false);
    o.main_buffer->setup_pass(&o, BUF_PASS_THROUGH);
    next_output_row = o.max_v_factor;
    rows_left = o.output_height;
    o.output_imcu_row = 0;
  }
  jpeg_decompressor* obj() { return &hand.obj; }
  static main_fixture* self(jpeg_decompressor* obj) {
    return static_cast<main_fixture*>(obj->user_context);
  }
  uint32_t group_rows(int ci) const {
    const jpeg_component& c = comps[ci];
    return static_cast<uint32_t>(c.v_factor * c.scaled_block / hand.obj.min_scaled_block);
  }

  static int32_t fake_decompress(jpeg_decompressor* obj, sample_planes planes) {
    for (int ci = 0; ci < obj->component_count; ++ci) {
      const jpeg_component& c = obj->components[ci];
      const uint32_t h = static_cast<uint32_t>(c.v_factor * c.scaled_block);
      for (uint32_t r = 0; r < h; ++r)
        planes[ci][r][0] = static_cast<sample_t>(1 + obj->output_imcu_row * h + r);
    }
    return ++obj->output_imcu_row < obj->imcu_rows ? INPUT_ROW_COMPLETED : INPUT_SCAN_COMPLETED;
  }

  void check_group(sample_planes planes, uint32_t group, uint32_t shift = 0) {
    for (int ci = 0; ci < hand.obj.component_count; ++ci) {
      const int64_t g = group_rows(ci);
      // Absolute row of the group's first row: iMCU rows hold M groups.
      const int64_t m = hand.obj.min_scaled_block;
      const int64_t first = (static_cast<int64_t>(hand.obj.output_imcu_row) - 1) * m * g +
                            static_cast<int64_t>(group - shift) * g;
      const int64_t last_real = comps[ci].sampled_height - 1;
      sample_rows rows = planes[ci] + group * g;
      const int64_t lowest = context ? -g : 0, highest = context ? 2 * g : g;
      for (int64_t k = lowest; k < highest; ++k) {
        int64_t want = std::clamp<int64_t>(first + k, 0, last_real);
        if (first + k > last_real && !context) continue;  // beyond the image, unread
        int got = rows[k][0];
        if (got != static_cast<int>(1 + want))
          errors_seen.push_back("comp " + std::to_string(ci) + " group at row " +
                                std::to_string(first) + " offset " + std::to_string(k) + ": got " +
                                std::to_string(got - 1) + " want " + std::to_string(want));
      }
    }
    ++groups_checked;
  }

  // The postponed group of the previous iMCU row is looked at through the
  // new list, while output_imcu_row already counts the new iMCU row.
  static void fake_process(jpeg_decompressor* obj, sample_planes planes, uint32_t* in_group,
                           uint32_t, sample_rows, uint32_t* out_row, uint32_t out_available) {
    main_fixture* f = self(obj);
    if (f->next_output_row >= obj->max_v_factor) {
      uint32_t group = *in_group;
      if (f->context && group >= static_cast<uint32_t>(obj->min_scaled_block)) {
        // Index M + 1 of the new list is the previous iMCU row's last group.
        --obj->output_imcu_row;
        // check_group counts from output_imcu_row - 1, hence the shift; the
        // planes it indexes are offset so that index M + 1 reads as M - 1.
        f->check_group(planes, group, 2);
        ++obj->output_imcu_row;
      } else {
        f->check_group(planes, group);
      }
      f->next_output_row = 0;
    }
    uint32_t count = static_cast<uint32_t>(obj->max_v_factor - f->next_output_row);
    count = std::min({count, f->rows_left, out_available - *out_row});
    *out_row += count;
    f->rows_left -= count;
    f->next_output_row += static_cast<int32_t>(count);
    if (f->next_output_row >= obj->max_v_factor) ++*in_group;
  }

  // Reads the whole image `capacity` rows at a time; returns rows delivered.
  uint32_t read_all(uint32_t capacity) {
    uint32_t total = 0;
    for (int guard = 0; total < hand.obj.output_height && guard < 10000; ++guard) {
      uint32_t counter = 0;
      hand.obj.main_buffer->produce_rows(obj(), nullptr, &counter, capacity);
      total += counter;
    }
    return total;
  }
};

TEST(DecoderMainBuffer, ContextRowsAcrossIMcuRowsAndEdges) {
  struct kase {
    uint32_t height;
    int32_t m;
  } cases[] = {{16, 8}, {32, 8}, {37, 8}, {1, 8}, {9, 8}, {53, 4}, {64, 4}, {45, 2}, {16, 2}};
  for (const kase& k : cases) {
    for (uint32_t capacity : {1u, 2u, 5u, 64u}) {
      SCOPED_TRACE(testing::Message()
                   << "height " << k.height << " M " << k.m << " capacity " << capacity);
      main_fixture f(k.height, k.m, true);
      EXPECT_EQ(f.read_all(capacity), f.hand.obj.output_height);
      EXPECT_EQ(f.groups_checked, static_cast<int>((f.hand.obj.output_height + 1) / 2));
      for (size_t i = 0; i < f.errors_seen.size() && i < 5; ++i) ADD_FAILURE() << f.errors_seen[i];
    }
  }
}

TEST(DecoderMainBuffer, SimpleArrangementHandsOnEachIMcuRow) {
  for (uint32_t height : {16u, 37u, 3u}) {
    for (int32_t m : {8, 1}) {
      SCOPED_TRACE(testing::Message() << "height " << height << " M " << m);
      main_fixture f(height, m, false);
      EXPECT_EQ(f.read_all(3), f.hand.obj.output_height);
      for (size_t i = 0; i < f.errors_seen.size() && i < 5; ++i) ADD_FAILURE() << f.errors_seen[i];
      EXPECT_GT(f.groups_checked, 0);
    }
  }
}

TEST(DecoderMainBuffer, RejectsWholeImageModesAndContextAtOneEighth) {
  {
    main_fixture f(16, 8, true);
    EXPECT_JPEG_ERROR(tessera::create_decoder_main_buffer(f.obj(), true), 4);
    EXPECT_JPEG_ERROR(f.obj()->main_buffer->setup_pass(f.obj(), BUF_SAVE_AND_PASS), 4);
  }
  {
    main_fixture f(16, 8, false);
    f.obj()->min_scaled_block = 1;
    f.up.needs_context_rows = 1;
    EXPECT_JPEG_ERROR(tessera::create_decoder_main_buffer(f.obj(), false), 47);
  }
}

}  // namespace
