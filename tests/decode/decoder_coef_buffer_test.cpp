// Decoder coefficient buffer with fake neighbours: single-pass edge blocks,
// unneeded components and suspension resume points; whole-image reading; and
// the block-smoothing estimates, their preconditions and input pacing.
#include "decode/decoder_coef_buffer.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "decode/huff_decoder.h"
#include "decode/idct.h"
#include "decode/input_controller.h"
#include "frame/errors.h"
#include "support/hand_decompressor.h"

namespace {

using tessera_test::hand_decompressor;

// One recorded call of the inverse DCT. The coefficients are copied because the buffer may reuse
// its block for the next MCU, and row0 is kept only as an address, to tell which plane row the
// block was aimed at.
struct transformed {
  int component;
  uint32_t column;
  const sample_t* row0;
  std::array<coef_t, 64> block;
};

// A hand-made decompressor whose entropy decoder, inverse DCT and input controller are fakes, so
// that only the coefficient buffer under test is real. By default every component has factors 1 x
// 1 and one block per MCU; tests change the geometry before creating the buffer. The object holds
// pointers into this fixture, and user_context points back to it, so a fixture must stay where it
// was built.
struct coef_fixture {
  hand_decompressor hand;
  std::vector<jpeg_component> comps;
  std::vector<jpeg_quant_table> qtables;
  entropy_decoder entropy{};
  inverse_dct idct{};
  input_controller input{};
  std::vector<transformed> calls;
  int decode_calls = 0;
  int fail_at_call = -1;  // decode_mcu_blocks suspends once at this call
  int absorb_calls = 0;
  std::vector<std::vector<sample_t>> plane_data;
  std::vector<std::vector<sample_row>> plane_rows;
  std::vector<sample_rows> planes;

  coef_fixture(int count, uint32_t width_blocks, uint32_t height_blocks)
      : hand(CS_GRAY, 1, width_blocks * 8, height_blocks * 8), comps(count), qtables(count) {
    jpeg_decompressor& o = hand.obj;
    o.quantize = 0;
    o.user_context = this;
    o.component_count = count;
    o.components = comps.data();
    o.max_h_factor = o.max_v_factor = 1;
    o.imcu_rows = height_blocks;
    for (int i = 0; i < count; ++i) {
      jpeg_component& c = comps[i];
      c.index = i;
      c.needed = 1;
      c.h_factor = c.v_factor = 1;
      c.scaled_block = 8;
      c.width_blocks = width_blocks;
      c.height_blocks = height_blocks;
      c.mcu_width = c.mcu_height = c.mcu_blocks = 1;
      c.mcu_width_samples = 8;
      c.last_col_blocks = c.last_row_blocks = 1;
      // The quantizers run from 2 to 6 and are never zero, which smoothing requires. They differ
      // between the positions tested, for example 2 at 0, 3 at 1, 5 at 8 and 6 at 9, so that using
      // a wrong table entry shows up.
      for (int k = 0; k < 64; ++k) qtables[i].values[k] = static_cast<uint16_t>(2 + k % 5);
      c.latched_qtable = &qtables[i];
      o.scan_components[i] = &c;
      // Sixteen rows per component, enough for an iMCU row with vertical factor 2. The recording
      // kernel writes no samples, so the rows serve only as addresses.
      plane_data.emplace_back(width_blocks * 8 * 8 * 2);
      plane_rows.emplace_back();
      for (int r = 0; r < 16; ++r)
        plane_rows.back().push_back(plane_data.back().data() + r * width_blocks * 8);
    }
    // Collected after all rows have been pushed, because a row list may move its storage while it
    // grows.
    for (auto& r : plane_rows) planes.push_back(r.data());
    o.scan_component_count = count;
    o.mcus_per_row = width_blocks;
    o.blocks_per_mcu = count;
    // One block per component, in component order; the 4:2:0 test replaces this layout.
    for (int b = 0; b < count; ++b) o.mcu_block_component[b] = b;
    entropy.decode_mcu_blocks = fake_decode;
    o.entropy = &entropy;
    for (int i = 0; i < MAX_COMPONENTS; ++i) idct.idct_method[i] = record_kernel;
    o.idct = &idct;
    input.absorb_input = fake_absorb;
    input.end_input_scan = fake_end_scan;
    o.input_ctl = &input;
  }
  jpeg_decompressor* obj() { return &hand.obj; }
  static coef_fixture* self(jpeg_decompressor* obj) {
    return static_cast<coef_fixture*>(obj->user_context);
  }
  // Each decoded block gets DC = 100 x MCU number + block index.
  static bool fake_decode(jpeg_decompressor* obj, coef_block** blocks) {
    coef_fixture* f = self(obj);
    // The counter is compared before it is raised, so fail_at_call = 3 suspends the fourth call.
    // The failing call is counted too, so the retry does not fail again.
    if (f->decode_calls++ == f->fail_at_call) return false;
    // Only the DC term is written; any AC value left over from an earlier block would stay visible
    // to the tests. The numbers start at 100, and a suspended call uses one up: with fail_at_call
    // = 3 the fourth MCU gets 500, not 400.
    for (int b = 0; b < obj->blocks_per_mcu; ++b)
      (*blocks[b])[0] = static_cast<coef_t>(f->decode_calls * 100 + b);
    return true;
  }
  // Stands in for every component's kernel and keeps the call order, on which the tests rely when
  // they index calls.
  static void record_kernel(jpeg_decompressor* obj, const jpeg_component* comp, const coef_t* block,
                            sample_rows output, uint32_t column) {
    transformed t{comp->index, column, output[0], {}};
    std::copy(block, block + 64, t.block.begin());
    self(obj)->calls.push_back(t);
  }
  // Counts the request and hands it back to the coefficient buffer, so whole-image output can pull
  // in its own input and the tests can see how much it asked for.
  static int32_t fake_absorb(jpeg_decompressor* obj) {
    ++self(obj)->absorb_calls;
    return obj->coef_buffer->absorb_scan_data(obj);
  }
  static void fake_end_scan(jpeg_decompressor* obj) {
    // The next scan's data follow at once in these tests.
    ++obj->input_scan;
  }
};

TEST(DecoderCoefBuffer, SinglePassSkipsDummyBlocksAndUnneededComponents) {
  // 4:2:0 geometry: luma 3x3 blocks in 2x2 MCUs, so the last MCU column and
  // row carry dummy blocks; chroma 2x2 blocks, the second chroma not needed.
  coef_fixture f(3, 2, 2);
  jpeg_decompressor* o = f.obj();
  jpeg_component& y = f.comps[0];
  y.h_factor = y.v_factor = 2;
  y.width_blocks = y.height_blocks = 3;
  y.mcu_width = y.mcu_height = 2;
  y.mcu_blocks = 4;
  y.mcu_width_samples = 16;
  // Three blocks in MCUs of two leave one real block in the last column and in the last row.
  y.last_col_blocks = y.last_row_blocks = 1;
  f.comps[2].needed = 0;
  o->max_h_factor = o->max_v_factor = 2;
  o->imcu_rows = 2;
  o->mcus_per_row = 2;
  o->blocks_per_mcu = 6;
  const int32_t layout[6] = {0, 0, 0, 0, 1, 2};
  std::copy(layout, layout + 6, o->mcu_block_component);
  tessera::create_decoder_coef_buffer(o, false);
  EXPECT_EQ(o->coef_buffer->whole_image_arrays, nullptr);
  o->coef_buffer->begin_input_scan(o);
  o->coef_buffer->begin_output_pass(o);

  EXPECT_EQ(o->coef_buffer->decompress_rows(o, f.planes.data()), INPUT_ROW_COMPLETED);
  // First iMCU row: MCU 0 has 4 luma + 1 chroma, MCU 1 only its left column.
  int luma = 0, chroma1 = 0, chroma2 = 0;
  // Sorts the recorded calls by component; a dummy block would raise the luma count, and an
  // unneeded component the last one.
  for (auto& c : f.calls) (c.component == 0 ? luma : c.component == 1 ? chroma1 : chroma2)++;
  EXPECT_EQ(luma, 4 + 2);
  EXPECT_EQ(chroma1, 2);
  EXPECT_EQ(chroma2, 0);
  // Block placement: MCU 1's luma at column 16, rows 0 and 8.
  EXPECT_EQ(f.calls[4].component, 1);
  // Calls 0 to 3 are MCU 0's luma and call 4 its chroma, so MCU 1 starts at call 5, at 1 x 16
  // samples. Its right-hand luma blocks are dummies, so call 6 is already the second block row.
  EXPECT_EQ(f.calls[5].column, 16u);
  EXPECT_EQ(f.calls[5].row0, f.planes[0][0]);
  EXPECT_EQ(f.calls[6].row0, f.planes[0][8]);
  EXPECT_EQ(f.calls[7].column, 8u);  // chroma of MCU 1

  f.calls.clear();
  EXPECT_EQ(o->coef_buffer->decompress_rows(o, f.planes.data()), INPUT_SCAN_COMPLETED);
  // Last iMCU row: only the top block row of luma is real.
  luma = 0;
  for (auto& c : f.calls) luma += c.component == 0;
  // Two blocks from MCU 0 and one from MCU 1.
  EXPECT_EQ(luma, 2 + 1);
  EXPECT_EQ(o->output_imcu_row, 2u);
}

TEST(DecoderCoefBuffer, SuspensionResumesAtTheFailedMcu) {
  coef_fixture f(1, 5, 2);
  jpeg_decompressor* o = f.obj();
  tessera::create_decoder_coef_buffer(o, false);
  o->coef_buffer->begin_input_scan(o);
  o->coef_buffer->begin_output_pass(o);
  f.fail_at_call = 3;
  EXPECT_EQ(o->coef_buffer->decompress_rows(o, f.planes.data()), INPUT_SUSPENDED);
  // The MCUs before the failed one have already been transformed, while the input row is not
  // advanced, so the next call must continue inside the same row.
  EXPECT_EQ(f.calls.size(), 3u);
  EXPECT_EQ(o->input_imcu_row, 0u);
  EXPECT_EQ(o->coef_buffer->decompress_rows(o, f.planes.data()), INPUT_ROW_COMPLETED);
  // MCUs 0..2 are not decoded again: 5 decodes plus the one that failed.
  EXPECT_EQ(f.decode_calls, 6);
  ASSERT_EQ(f.calls.size(), 5u);
  for (uint32_t x = 0; x < 5; ++x) EXPECT_EQ(f.calls[x].column, 8 * x);
  // Each block was cleared before decoding: only DC is set.
  for (auto& c : f.calls)
    for (int k = 1; k < 64; ++k) ASSERT_EQ(c.block[k], 0);
}

// Whole-image fixture for smoothing: one component, arrays filled with DCs.
struct smooth_fixture : coef_fixture {
  // Per coefficient: -1 when nothing is known, 0 when it is exact, n when its last n bits are
  // still missing. The index is in zigzag order while blocks are in natural order, so entries 1 to
  // 5 belong to block positions 1, 8, 16, 9 and 2.
  std::array<std::array<int32_t, 64>, 1> progress{};
  smooth_fixture(uint32_t w, uint32_t h) : coef_fixture(1, w, h) {
    jpeg_decompressor* o = obj();
    o->progressive = 1;
    o->block_smoothing = 1;
    o->coef_progress = reinterpret_cast<int32_t(*)[64]>(progress.data());
    progress[0].fill(0);
    for (int k = 1; k <= 5; ++k) progress[0][k] = -1;  // nothing known of the AC terms
    tessera::create_decoder_coef_buffer(o, true);
    // Creating the buffer only requests the arrays; they have to be realized before rows() may
    // access them.
    o->allocator->realize_arrays(tessera::header_of(o));
  }
  block_rows rows(uint32_t start, uint32_t count, bool writable) {
    return obj()->allocator->access_block_array(tessera::header_of(obj()),
                                                obj()->coef_buffer->whole_image_arrays[0], start,
                                                count, writable);
  }
  void set_dc(uint32_t row, uint32_t col, coef_t dc) { rows(row, 1, true)[0][col][0] = dc; }
  // Pretends that all input has been read, with the input row past the last one and EOI seen, so
  // that output comes from the stored arrays without asking for more data. Anything a test changes
  // must be changed before this call.
  void run_output_pass() {
    jpeg_decompressor* o = obj();
    o->input_scan = o->output_scan = 1;
    o->input_imcu_row = o->imcu_rows;
    input.eoi_seen = 1;
    o->coef_buffer->begin_output_pass(o);
    for (uint32_t r = 0; r < o->imcu_rows; ++r) o->coef_buffer->decompress_rows(o, planes.data());
  }
};

// The estimate as defined: rounded num / (256 Q) with the 2^Al clamp.
int expected_estimate(int64_t num, int64_t q, int al) {
  int64_t a = num < 0 ? -num : num;
  // Adding half the divisor to the magnitude and restoring the sign later rounds both signs alike.
  // For num = -5760 and q = 3 it is (384 + 5760) / 768 = 8, giving -8.
  int64_t pred = (128 * q + a) / (256 * q);
  // With al = 2 a magnitude of 4 or more becomes 3, since a larger one would contradict the higher
  // bits, already received as zero. Values of 0 or -1 switch the clamp off.
  if (al > 0 && pred >= (int64_t{1} << al)) pred = (int64_t{1} << al) - 1;
  return static_cast<int>(num < 0 ? -pred : pred);
}

TEST(DecoderCoefBuffer, SmoothingEstimatesFromNeighbourDcs) {
  smooth_fixture f(3, 3);
  const coef_t dc[3][3] = {{10, 40, 30}, {-20, 5, 60}, {0, -35, 15}};
  for (uint32_t r = 0; r < 3; ++r)
    for (uint32_t c = 0; c < 3; ++c) f.set_dc(r, c, dc[r][c]);
  f.progress[0][3] = 2;  // coefficient 16 known but for its last 2 bits: clamp at 3
  f.run_output_pass();
  ASSERT_EQ(f.calls.size(), 9u);
  const uint16_t* q = f.qtables[0].values;
  // Calls run row by row, three per row, so call 4 is the middle block, the only one with all
  // eight neighbours.
  const transformed& centre = f.calls[4];
  const int64_t q00 = q[0];
  EXPECT_EQ(centre.block[0], 5);
  EXPECT_EQ(centre.block[1], expected_estimate(36 * q00 * (-20 - 60), q[1], -1));
  EXPECT_EQ(centre.block[8], expected_estimate(36 * q00 * (40 - -35), q[8], -1));
  EXPECT_EQ(centre.block[16], expected_estimate(9 * q00 * (40 + -35 - 2 * 5), q[16], 2));
  EXPECT_EQ(centre.block[9], expected_estimate(5 * q00 * (10 - 30 - 0 + 15), q[9], -1));
  EXPECT_EQ(centre.block[2], expected_estimate(9 * q00 * (-20 + 60 - 2 * 5), q[2], -1));
  // Guards against both sides being zero: the estimate here is -8.
  EXPECT_NE(centre.block[1], 0);
  // Corner block (0, 0): missing neighbours repeat the centre row/column.
  const transformed& corner = f.calls[0];
  EXPECT_EQ(corner.block[8], expected_estimate(36 * q00 * (10 - -20), q[8], -1));
  EXPECT_EQ(corner.block[1], expected_estimate(36 * q00 * (10 - 40), q[1], -1));
  // The arrays keep the true coefficients.
  block_rows stored = f.rows(1, 1, false);
  // The estimates go into a working copy. Stored in the arrays, they would corrupt the
  // coefficients that later scans refine.
  EXPECT_EQ(stored[0][1][1], 0);
}

TEST(DecoderCoefBuffer, SmoothingOnOneBlockWideImageHasNoHorizontalTerms) {
  smooth_fixture f(1, 3);
  f.set_dc(0, 0, 50);
  f.set_dc(1, 0, 0);
  f.set_dc(2, 0, -50);
  f.run_output_pass();
  ASSERT_EQ(f.calls.size(), 3u);
  // Left and right neighbours both repeat the centre, so the differences cancel. Vertically 50 and
  // -50 remain, and position 8 gets (640 + 7200) / 1280 = 6.
  EXPECT_EQ(f.calls[1].block[1], 0);
  EXPECT_EQ(f.calls[1].block[2], 0);
  EXPECT_NE(f.calls[1].block[8], 0);
}

TEST(DecoderCoefBuffer, SmoothingPreconditions) {
  // Each case breaks one condition on an otherwise smoothable image, and the output must then
  // carry the stored coefficients unchanged.
  struct kase {
    const char* why;
    void (*spoil)(smooth_fixture&);
  } cases[] = {
      {"no quantization table", [](smooth_fixture& f) { f.comps[0].latched_qtable = nullptr; }},
      {"zero quantizer", [](smooth_fixture& f) { f.qtables[0].values[9] = 0; }},
      {"no DC bits yet", [](smooth_fixture& f) { f.progress[0][0] = -1; }},
      {"all tested terms exact",
       [](smooth_fixture& f) {
         for (int k = 1; k <= 5; ++k) f.progress[0][k] = 0;
       }},
      {"smoothing off", [](smooth_fixture& f) { f.obj()->block_smoothing = 0; }},
      {"sequential file", [](smooth_fixture& f) { f.obj()->progressive = 0; }},
  };
  for (const kase& k : cases) {
    SCOPED_TRACE(k.why);
    smooth_fixture f(3, 2);
    // With smoothing active, the block between these two would get 15 at position 1, so the zeros
    // checked below do come from the broken condition.
    f.set_dc(0, 0, 80);
    f.set_dc(0, 2, -80);
    k.spoil(f);
    f.run_output_pass();
    ASSERT_EQ(f.calls.size(), 6u);
    for (auto& c : f.calls)
      for (int pos : {1, 8, 16, 9, 2}) EXPECT_EQ(c.block[pos], 0);
  }
}

TEST(DecoderCoefBuffer, SmoothedOutputWaitsForTheNextRowOfDcValues) {
  smooth_fixture f(2, 4);
  jpeg_decompressor* o = f.obj();
  o->input_scan = o->output_scan = 1;
  o->Ss = 0;  // a DC scan is being read
  f.input.eoi_seen = 0;
  o->coef_buffer->begin_input_scan(o);
  o->coef_buffer->begin_output_pass(o);
  // Absorbing writes DC values; output of row 0 needs input past row 1.
  EXPECT_EQ(o->coef_buffer->decompress_rows(o, f.planes.data()), INPUT_ROW_COMPLETED);
  // Row 0 is estimated from the DC values of row 1, so both rows are absorbed before it is put
  // out.
  EXPECT_EQ(o->input_imcu_row, 2u);
  EXPECT_EQ(f.absorb_calls, 2);
  // An AC scan needs only the row itself.
  o->Ss = 1;
  EXPECT_EQ(o->coef_buffer->decompress_rows(o, f.planes.data()), INPUT_ROW_COMPLETED);
  EXPECT_EQ(f.absorb_calls, 2);
}

TEST(DecoderCoefBuffer, WholeImageOutputWaitsForInputOfTheShownScan) {
  coef_fixture f(1, 2, 3);
  jpeg_decompressor* o = f.obj();
  tessera::create_decoder_coef_buffer(o, true);
  o->allocator->realize_arrays(tessera::header_of(o));
  o->input_scan = o->output_scan = 1;
  o->coef_buffer->begin_input_scan(o);
  o->coef_buffer->begin_output_pass(o);
  EXPECT_EQ(o->coef_buffer->decompress_rows(o, f.planes.data()), INPUT_ROW_COMPLETED);
  // Input and output are in the same scan, so exactly one row is absorbed for each row shown.
  EXPECT_EQ(f.absorb_calls, 1);
  ASSERT_EQ(f.calls.size(), 2u);
  // The decoder's DC values come back unchanged after passing through the whole-image arrays.
  EXPECT_EQ(f.calls[0].block[0], 100);
  EXPECT_EQ(f.calls[1].block[0], 200);
  EXPECT_EQ(o->coef_buffer->decompress_rows(o, f.planes.data()), INPUT_ROW_COMPLETED);
  EXPECT_EQ(o->coef_buffer->decompress_rows(o, f.planes.data()), INPUT_SCAN_COMPLETED);
  EXPECT_EQ(f.absorb_calls, 3);
  EXPECT_EQ(o->input_scan, 2);  // the scan ended (fake end_input_scan)
}

}  // namespace
