// Sequential Huffman encoder: table building, optimal tables, the coding of
// DC and AC values, byte stuffing, restarts and suspension.
#include "encode/huff_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "frame/utils.h"
#include "support/encode_harness.h"
#include "support/entropy_bits.h"
#include "support/entropy_reference.h"
#include "support/memory_sink.h"
#include "support/test_errors.h"

namespace {

using namespace tessera;
using tessera_test::jpeg_error;

// A grayscale compressor with the standard tables, one component per scan,
// one block per MCU, and the Huffman encoder created.
struct huff_fixture {
  jpeg_compressor obj{};
  tessera_test::test_error_handler handler;
  tessera_test::memory_sink sink{16};

  huff_fixture() {
    obj.error_handler = handler.get();
    jpeg_create_compress(&obj);
    obj.image_width = 8;
    obj.image_height = 8;
    obj.input_channels = 1;
    obj.input_color_space = CS_GRAY;
    jpeg_set_defaults(&obj);
    sink.attach(&obj);
    // No compression master runs here, so the scan description it would normally compute is filled
    // in by hand. The encoder needs the scan components, the block count and the component of each
    // block.
    obj.scan_component_count = 1;
    obj.scan_components[0] = &obj.components[0];
    obj.blocks_per_mcu = 1;
    obj.mcu_block_component[0] = 0;
    create_huffman_encoder(&obj);
  }
  ~huff_fixture() { jpeg_destroy_compress(&obj); }

  // The cast holds because create_huffman_encoder installed the object behind obj.entropy.
  huff_encoder* enc() { return static_cast<huff_encoder*>(obj.entropy); }

  // Encodes blocks given as (zigzag position, value) lists, one MCU each.
  std::vector<uint8_t> encode(const std::vector<std::vector<std::pair<int, int>>>& blocks,
                              bool gather = false) {
    // Runs one complete pass. When gathering, close_pass turns the counts into tables and the sink
    // gets nothing; otherwise it pads and writes the last byte.
    obj.entropy->setup_pass(&obj, gather);
    for (const auto& list : blocks) {
      coef_block block = {};
      // The lists use zigzag positions, while a coefficient block is stored row by row.
      for (auto [k, v] : list) block[natural_order[k]] = coef_t(v);
      coef_block* ptr = &block;
      // This sink does not suspend, so a refused MCU is a failure here rather than a reason to
      // retry.
      EXPECT_TRUE(obj.entropy->encode_mcu_blocks(&obj, &ptr));
    }
    obj.entropy->close_pass(&obj);
    return sink.bytes();
  }
};

using tessera_test::bits_of;
using tessera_test::unstuffed_bits;

// Expected stream: the given bits, then 1-bits up to a byte boundary.
std::string padded(std::string bits) {
  while (bits.size() % 8 != 0) bits += '1';
  return bits;
}

// Canonical codes count upwards within a length and are shifted left by one when the length grows,
// so they follow from the table's counts and symbol order alone. After 110 comes 1110, then 11110.
TEST(HuffEncodeTable, StandardTablesGiveTheirCanonicalCodes) {
  huff_fixture f;
  huff_encode_table* dc = nullptr;
  huff_encode_table* ac = nullptr;
  build_huff_encode_table(&f.obj, true, 0, &dc);
  build_huff_encode_table(&f.obj, false, 0, &ac);
  const char* dc_codes[12] = {"00",   "010",   "011",    "100",     "101",      "110",
                              "1110", "11110", "111110", "1111110", "11111110", "111111110"};
  for (int s = 0; s < 12; s++) EXPECT_EQ(bits_of(dc, s), dc_codes[s]) << s;
  // A length of 0 marks a symbol without a code. The standard DC table ends at class 11.
  EXPECT_EQ(dc->length_of[12], 0);
  // An AC symbol holds the run of zeros in its upper four bits and the size class of the value in
  // its lower four. 0x11 is one zero and then a value of class 1, 0x00 ends the block, and 0xF0
  // stands for sixteen zeros.
  EXPECT_EQ(bits_of(ac, 0x00), "1010");
  EXPECT_EQ(bits_of(ac, 0x01), "00");
  EXPECT_EQ(bits_of(ac, 0x02), "01");
  EXPECT_EQ(bits_of(ac, 0x11), "1100");
  EXPECT_EQ(bits_of(ac, 0xF0), "11111111001");
  EXPECT_EQ(bits_of(ac, 0xFA), "1111111111111110");
  EXPECT_EQ(ac->length_of[0x0B], 0);  // classes stop at 10
}

// Each definition breaks one rule. 250 codes of 16 bits on top of the standard 12 exceed 256, and
// only two codes of one bit exist, so three cannot be assigned.
TEST(HuffEncodeTable, RejectsBadDefinitions) {
  struct {
    const char* what;
    void (*spoil)(jpeg_huff_table*);
    int32_t code;
  } cases[] = {
      {"more than 256 codes", [](jpeg_huff_table* t) { t->bits[16] = 250; }, 8},
      {"too many codes of one length", [](jpeg_huff_table* t) { t->bits[1] = 3; }, 8},
      {"DC symbol above 15", [](jpeg_huff_table* t) { t->values[0] = 16; }, 8},
      {"symbol listed twice", [](jpeg_huff_table* t) { t->values[1] = t->values[0]; }, 8},
  };
  for (const auto& c : cases) {
    // Spoiling changes the compressor's own table, so each case starts with a new fixture.
    huff_fixture f;
    c.spoil(f.obj.dc_huff_tables[0]);
    huff_encode_table* table = nullptr;
    SCOPED_TRACE(c.what);
    EXPECT_JPEG_ERROR(build_huff_encode_table(&f.obj, true, 0, &table), c.code);
  }
  huff_fixture f;
  huff_encode_table* table = nullptr;
  // Slot 4 lies outside the four table slots, whereas slot 2 below is a valid number that the
  // defaults leave empty. Both give the same error.
  EXPECT_JPEG_ERROR(build_huff_encode_table(&f.obj, true, 4, &table), 50);
  EXPECT_JPEG_ERROR(build_huff_encode_table(&f.obj, false, 2, &table), 50);
  // An AC table may use every symbol up to 255.
  f.obj.ac_huff_tables[0]->values[0] = 0xFF;
  // 0xFF and 0xFE do not occur in the standard AC table, so replacing two symbols creates no
  // duplicates.
  f.obj.ac_huff_tables[0]->values[1] = 0xFE;
  EXPECT_NO_THROW(build_huff_encode_table(&f.obj, false, 0, &table));
}

TEST(HuffEncoder, CodesDcAndAcValues) {
  huff_fixture f;
  huff_encode_table* ac = nullptr;
  build_huff_encode_table(&f.obj, false, 0, &ac);
  const std::string eob = "1010";
  // A value is sent as the code of its size class followed by that many bits; a negative v of
  // class n is sent as v + 2^n - 1. So -3 is class 2 with 00, and AC -2 is class 2 with 01.
  // Position 21 follows 20 zeros: one 0xF0 for sixteen, then 0x41 for the remaining four. Position
  // 63 follows 62 zeros, three times sixteen plus 14, hence 0xE1. No end-of-block code follows
  // when the last position is non-zero.
  struct {
    const char* what;
    std::vector<std::pair<int, int>> block;
    std::string bits;
  } cases[] = {
      {"empty block", {}, "00" + eob},
      {"DC +1",
       {{0, 1}},
       "010"
       "1" +
           eob},
      {"DC -1",
       {{0, -1}},
       "010"
       "0" +
           eob},
      {"DC -3",
       {{0, -3}},
       "011"
       "00" +
           eob},
      {"DC 2047",
       {{0, 2047}},
       "111111110"
       "11111111111" +
           eob},
      {"DC -2047",
       {{0, -2047}},
       "111111110"
       "00000000000" +
           eob},
      {"AC 1 then -2",
       {{1, 1}, {2, -2}},
       "00"
       "00"
       "1"
       "01"
       "01" +
           eob},
      {"run of 20 zeros", {{21, 1}}, "00" + bits_of(ac, 0xF0) + bits_of(ac, 0x41) + "1" + eob},
      {"last position only",
       {{63, 1}},
       "00" + bits_of(ac, 0xF0) + bits_of(ac, 0xF0) + bits_of(ac, 0xF0) + bits_of(ac, 0xE1) + "1"},
      {"AC 1023",
       {{1, 1023}, {63, -1}},
       "00" + bits_of(ac, 0x0A) + "1111111111" + bits_of(ac, 0xF0) + bits_of(ac, 0xF0) +
           bits_of(ac, 0xF0) + bits_of(ac, 0xD1) + "0"},
  };
  for (const auto& c : cases) {
    // A new encoder per case, so that the DC predictor starts at 0 and the sink is empty.
    huff_fixture g;
    SCOPED_TRACE(c.what);
    EXPECT_EQ(unstuffed_bits(g.encode({c.block})), padded(c.bits));
  }
}

// 2047 is the largest DC difference of class 11 and 1023 the largest AC value of class 10. Each
// value here is one past its limit, in both signs and at the first and last AC positions tried.
TEST(HuffEncoder, ValuesOutOfRangeAreRejected) {
  for (auto block : std::vector<std::vector<std::pair<int, int>>>{
           {{0, 2048}}, {{0, -2048}}, {{5, 1024}}, {{63, -1024}}}) {
    huff_fixture f;
    EXPECT_JPEG_ERROR(f.encode({block}), 6);
    huff_fixture g;
    // The statistics pass applies the same limits, so bad data is reported before any byte has
    // been written.
    EXPECT_JPEG_ERROR(g.encode({block}, true), 6);
  }
}

TEST(HuffEncoder, PredictsDcAndStuffsFfBytes) {
  huff_fixture f;
  // 2047 codes as 111111110 + eleven 1-bits: the first byte is 0xFF.
  const std::vector<uint8_t> out = f.encode({{{0, 2047}}, {{0, 2047}}});
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[1], 0x00);
  // No restart markers are in use, so a 0xFF byte can only be entropy-coded data and has to be
  // followed by a zero byte.
  for (size_t i = 0; i + 1 < out.size(); i++)
    if (out[i] == 0xFF) {
      EXPECT_EQ(out[i + 1], 0x00) << i;
    }
  // The second block repeats the DC: difference 0.
  EXPECT_EQ(unstuffed_bits(out), padded("111111110"
                                        "11111111111"
                                        "1010"
                                        "00"
                                        "1010"));
}

TEST(HuffEncoder, RestartMarkersEveryIntervalResetPrediction) {
  huff_fixture f;
  f.obj.restart_interval = 2;
  const std::vector<std::pair<int, int>> five = {{0, 5}};
  // Per interval: DC 5 from 0 (100 101), EOB, DC 5 again (00), EOB.
  const std::vector<uint8_t> expected = {0x96, 0x8A, 0xFF, 0xD0, 0x96,
                                         0x8A, 0xFF, 0xD1, 0x96, 0xBF};
  // Two blocks fill exactly 16 bits, 100101 1010 00 1010, which is 96 8A, so no padding precedes
  // the markers. The fifth block is alone: 100101 1010 and six padding bits give 96 BF. It again
  // codes 5 and not 0, because the marker reset the prediction.
  EXPECT_EQ(f.encode({five, five, five, five, five}), expected);
}

TEST(HuffEncoder, RestartNumbersCycleThroughEight) {
  huff_fixture f;
  f.obj.restart_interval = 1;
  std::vector<std::vector<std::pair<int, int>>> blocks(11);
  const std::vector<uint8_t> out = f.encode(blocks);
  std::vector<int> markers;
  for (size_t i = 0; i + 1 < out.size(); i++)
    if (out[i] == 0xFF && out[i + 1] != 0) markers.push_back(out[i + 1] - 0xD0);
  // Eleven MCUs with an interval of 1 give ten markers, since none follows the last MCU. The
  // number wraps from 7 to 0.
  EXPECT_EQ(markers, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 0, 1}));
}

TEST(HuffEncoder, SuspensionLeavesNoTrace) {
  huff_fixture plain;
  std::vector<std::vector<std::pair<int, int>>> blocks;
  for (int i = 0; i < 6; i++) blocks.push_back({{0, 100 * i - 250}, {1, 3}, {9, -7}, {40, 1}});
  const std::vector<uint8_t> expected = plain.encode(blocks);

  huff_fixture f;
  tessera_test::suspending_sink sink;
  sink.attach(&f.obj);
  f.obj.entropy->setup_pass(&f.obj, false);
  int refusals = 0;
  for (const auto& list : blocks) {
    coef_block block = {};
    for (auto [k, v] : list) block[natural_order[k]] = coef_t(v);
    coef_block* ptr = &block;
    // Retries one MCU until it is accepted. A refused call must not have changed anything, since
    // the caller repeats it with the same blocks: bits, predictor or sink position kept from a
    // partial attempt would be coded twice.
    for (;;) {
      const uint8_t* before_next = f.obj.sink->next_byte;
      const size_t before_left = f.obj.sink->space_left;
      // A copy of the whole encoder state, taken before each attempt for comparison after a
      // refusal.
      const huff_encoder before = *f.enc();
      if (f.obj.entropy->encode_mcu_blocks(&f.obj, &ptr)) break;
      refusals++;
      EXPECT_EQ(f.obj.sink->next_byte, before_next);
      EXPECT_EQ(f.obj.sink->space_left, before_left);
      EXPECT_EQ(f.enc()->bit_word, before.bit_word);
      EXPECT_EQ(f.enc()->bit_word_count, before.bit_word_count);
      EXPECT_EQ(f.enc()->dc_predictor[0], before.dc_predictor[0]);
      sink.drain();
    }
  }
  // close_pass has no way to be repeated, so the sink must accept everything from here on.
  sink.suspend = false;
  f.obj.entropy->close_pass(&f.obj);
  sink.drain();
  // More refusals than blocks means that some MCU was refused more than once.
  EXPECT_GT(refusals, 6);
  EXPECT_EQ(sink.data, expected);
}

TEST(HuffEncoder, SuspensionWhilePaddingIsAnError) {
  huff_fixture f;
  tessera_test::suspending_sink sink;
  sink.attach(&f.obj);
  f.obj.entropy->setup_pass(&f.obj, false);
  coef_block block = {};
  coef_block* ptr = &block;
  block[0] = 1;  // 010 1 1010: one byte, which takes the single byte of room
  while (!f.obj.entropy->encode_mcu_blocks(&f.obj, &ptr)) sink.drain();
  block[0] = 1;  // 00 1010: six bits pending
  sink.drain();
  while (!f.obj.entropy->encode_mcu_blocks(&f.obj, &ptr)) sink.drain();
  // The six pending bits, 001010, must be padded to a full byte. close_pass returns nothing that
  // would tell the caller to try again, so a sink that refuses at this point becomes an error.
  EXPECT_JPEG_ERROR(f.obj.entropy->close_pass(&f.obj), 24);
}

TEST(HuffEncoder, MissingCodesAndTablesAreReported) {
  huff_fixture empty;
  // The table is still defined, but with zero codes. Even an empty block needs the code for DC
  // class 0, so the error is a missing code and not a missing table.
  for (auto& b : empty.obj.dc_huff_tables[0]->bits) b = 0;
  EXPECT_JPEG_ERROR(empty.encode({{}}), 40);

  huff_fixture missing;
  // The standard tables fill slots 0 and 1.
  missing.obj.components[0].dc_slot = 2;
  EXPECT_JPEG_ERROR(missing.obj.entropy->setup_pass(&missing.obj, false), 50);

  huff_fixture outside;
  // Slot numbers are checked in a statistics pass too. The exception is caught by hand so that the
  // reported slot can be compared as well.
  outside.obj.components[0].ac_slot = 5;
  try {
    outside.obj.entropy->setup_pass(&outside.obj, true);
    ADD_FAILURE() << "expected message 50";
  } catch (const jpeg_error& e) {
    EXPECT_EQ(e.code, 50);
    EXPECT_EQ(e.params.i[0], 5);
  }
}

TEST(HuffEncoder, StatisticsPassBuildsTablesAndWritesNothing) {
  huff_fixture f;
  std::vector<std::vector<std::pair<int, int>>> blocks;
  // The DC values repeat 0, 1, 2, so the differences are 0 at the start, then +1, +1, -2 over and
  // over.
  for (int i = 0; i < 40; i++) blocks.push_back({{0, i % 3}, {1, 1}, {30, -2}});
  EXPECT_TRUE(f.encode(blocks, true).empty());
  const jpeg_huff_table* dc = f.obj.dc_huff_tables[0];
  // A rebuilt table counts as not yet sent, so that it gets written to the file again.
  EXPECT_EQ(dc->sent, 0);
  // DC classes used: 0 (no change), 1 (+-1) and 2 (-2): three codes.
  int codes = 0;
  for (int l = 1; l <= 16; l++) codes += dc->bits[l];
  EXPECT_EQ(codes, 3);
  // The tables serve an output pass, which is smaller than with standard ones.
  const std::vector<uint8_t> optimized = f.encode(blocks);
  // A second compressor is needed because the statistics pass has replaced the tables of the first
  // one.
  huff_fixture standard;
  EXPECT_LT(optimized.size(), standard.encode(blocks).size());
}

// ---- whole scans against the plain bit-at-a-time coder ------------------

using tessera_test::fill_blocks;
using tessera_test::reference_encode;
using tessera_test::reference_scan;
using tessera_test::scan_driver;

// Describes a scan in the form shared by the reference coder and the scan driver, with luminance
// using table slot 0 and both chrominance components slot 1.
reference_scan sequential_scan(int components, uint32_t restart_interval) {
  reference_scan s;
  if (components == 3) {
    s.mcu_block_component = {0, 0, 0, 0, 1, 2};  // 4:2:0
    s.dc_slot = {0, 1, 1};
    s.ac_slot = {0, 1, 1};
  } else {
    s.mcu_block_component = {0};
    s.dc_slot = {0};
    s.ac_slot = {0};
  }
  s.restart_interval = restart_interval;
  return s;
}

size_t stuffed_bytes(const std::vector<uint8_t>& out) {
  size_t n = 0;
  // Counts 0xFF bytes followed by zero. Restart markers also start with 0xFF but have a non-zero
  // second byte, so they are left out.
  for (size_t i = 0; i + 1 < out.size(); i++) n += out[i] == 0xFF && out[i + 1] == 0;
  return n;
}

struct sequential_case {
  int components;
  uint32_t restart_interval;
  int kind;  // of fill_blocks
  size_t sink_buffer;
};
// Mixes interleaved and single-component scans, with and without restarts, and sink buffers from
// one byte up to 4096, so that flushes fall at many different positions in the coded data.
const sequential_case kSequentialCases[] = {
    {3, 0, 0, 4096}, {3, 0, 1, 1},    {3, 0, 2, 3},  {3, 2, 2, 4096}, {1, 1, 0, 7},
    {1, 0, 1, 4096}, {1, 5, 2, 1},    {1, 0, 3, 16}, {3, 3, 3, 2},    {1, 7, 1, 4096},
};

TEST(HuffEncoder, ScansEqualThePlainCoderBitForBit) {
  uint32_t seed = 1;
  for (const sequential_case& c : kSequentialCases)
    for (bool optimized : {false, true}) {
      SCOPED_TRACE(testing::Message() << "components " << c.components << " restart "
                                      << c.restart_interval << " kind " << c.kind << " buffer "
                                      << c.sink_buffer << " optimized " << optimized);
      reference_scan s = sequential_scan(c.components, c.restart_interval);
      fill_blocks(s, 50, c.kind, seed++);
      scan_driver d(s, c.components, c.sink_buffer);
      // Must precede the output pass, which then codes with the tables built from this scan's own
      // counts.
      if (optimized) d.pass(true);  // replaces the tables by optimal ones
      d.pass(false);
      // The reference coder is given the encoding tables the encoder has just used. A mismatch
      // therefore points at the coding of blocks, padding or restarts and not at the choice of
      // codes.
      const auto* enc = static_cast<huff_encoder*>(d.obj.entropy);
      const std::vector<uint8_t> want =
          reference_encode(s, enc->dc_encode_tables, enc->ac_encode_tables).bytes;
      EXPECT_EQ(d.sink.bytes(), want);
      // The 1-bit-heavy blocks do make 0xFF bytes, at all positions of a word.
      if (c.kind == 2) {
        EXPECT_GT(stuffed_bytes(want), 40u);
      }
    }
}

TEST(HuffEncoder, StatisticsEqualAPlainCount) {
  uint32_t seed = 100;
  for (const sequential_case& c : kSequentialCases) {
    SCOPED_TRACE(testing::Message() << "components " << c.components << " restart "
                                    << c.restart_interval << " kind " << c.kind);
    reference_scan s = sequential_scan(c.components, c.restart_interval);
    fill_blocks(s, 50, c.kind, seed++);
    scan_driver d(s, c.components, c.sink_buffer);
    d.pass(true, false);  // counts, not yet consumed by close_pass
    EXPECT_TRUE(d.sink.bytes().empty());
    // Without encoding tables the reference coder is used for its symbol counts alone.
    const tessera_test::reference_result want = reference_encode(s, nullptr, nullptr);
    const auto* enc = static_cast<huff_encoder*>(d.obj.entropy);
    // With one component both list entries are slot 0, as slot 1 takes no part in the scan.
    for (int slot : {0, c.components == 3 ? 1 : 0})
      for (int sym = 0; sym < 256; sym++) {
        EXPECT_EQ(enc->dc_frequencies[slot][sym], want.dc_counts[size_t(slot)][size_t(sym)])
            << "DC slot " << slot << " symbol " << sym;
        EXPECT_EQ(enc->ac_frequencies[slot][sym], want.ac_counts[size_t(slot)][size_t(sym)])
            << "AC slot " << slot << " symbol " << sym;
      }
  }
}

// A sink with room for one byte after every MCU it took, and one more each
// time it refused: every MCU is refused at each of its byte boundaries
// before it fits, and each refusal must leave the sink and the state as they
// were.
TEST(HuffEncoder, SuspensionAtEveryByteGivesTheSameScan) {
  for (int kind : {0, 2}) {
    SCOPED_TRACE(kind);
    // An interval of 4 MCUs places restart markers in the scan, so the sink also refuses in the
    // middle of padding and markers.
    reference_scan s = sequential_scan(3, 4);
    fill_blocks(s, 24, kind, 77 + uint32_t(kind));
    scan_driver plain(s, 3, 4096);
    // The expected bytes come from the same encoder with a large buffer, so the comparison
    // isolates the effect of suspension.
    plain.pass(false);
    const std::vector<uint8_t> expected = plain.sink.bytes();

    scan_driver d(s, 3, 4096);
    tessera_test::suspending_sink sink;
    sink.attach(&d.obj);
    d.obj.entropy->setup_pass(&d.obj, false);
    auto* enc = static_cast<huff_encoder*>(d.obj.entropy);
    size_t refusals = 0;
    std::vector<coef_block> blocks(6);
    coef_block* pointers[6];
    for (size_t mcu = 0; mcu < s.blocks.size() / 6; mcu++) {
      for (size_t b = 0; b < 6; b++) {
        for (int n = 0; n < 64; n++) blocks[b][n] = s.blocks[mcu * 6 + b][size_t(n)];
        // encode_mcu_blocks takes an array of block pointers, one for each of the six blocks of
        // the MCU.
        pointers[b] = &blocks[b];
      }
      for (;;) {
        const uint8_t* next = d.obj.sink->next_byte;
        const size_t left = d.obj.sink->space_left;
        const huff_encoder before = *enc;
        if (d.obj.entropy->encode_mcu_blocks(&d.obj, pointers)) break;
        refusals++;
        // ASSERT stops at the first difference; after one bad refusal all later comparisons would
        // fail as well.
        ASSERT_EQ(d.obj.sink->next_byte, next);
        ASSERT_EQ(d.obj.sink->space_left, left);
        ASSERT_EQ(enc->bit_word, before.bit_word);
        ASSERT_EQ(enc->bit_word_count, before.bit_word_count);
        for (int ci = 0; ci < 3; ci++) ASSERT_EQ(enc->dc_predictor[ci], before.dc_predictor[ci]);
        // The restart state belongs to the rollback: a counter that had already moved on would
        // shift or renumber the following markers when the MCU is retried.
        ASSERT_EQ(enc->restarts_left, before.restarts_left);
        ASSERT_EQ(enc->restart_number, before.restart_number);
        sink.drain();
      }
      // Between MCUs at most seven bits wait: the rest is in the sink.
      EXPECT_LT(enc->bit_word_count, 8);
    }
    // The final padding cannot be retried, so suspension is switched off first.
    sink.suspend = false;
    d.obj.entropy->close_pass(&d.obj);
    sink.drain();
    EXPECT_EQ(sink.data, expected);
    // Each byte but the last was a boundary the sink refused at least once.
    EXPECT_GE(refusals, expected.size() - 1);
  }
}

// Whole files: the sink's buffer size decides only where flush_buffer is
// called, never a byte of the file.
TEST(HuffEncoder, SinkBufferSizeNeverChangesTheFile) {
  // 83 x 45 is not a multiple of 8 or 16 in either direction, so partly filled blocks and MCUs at
  // the edges are included.
  const tessera_test::pixel_image img = tessera_test::synthetic_bgrx(83, 45, 5);
  struct {
    const char* what;
    int quality;
    bool optimize, progressive;
    int restart_rows;
  } cases[] = {{"baseline", 75, false, false, 0},     {"q100", 100, false, false, 0},
               {"optimized", 90, true, false, 1},     {"progressive", 75, false, true, 0},
               {"progressive q100", 100, false, true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tessera_test::encode_options o;
    o.quality = c.quality;
    o.optimize = c.optimize;
    o.progressive = c.progressive;
    o.restart_rows = c.restart_rows;
    // The large buffer gives the reference file; the loop below repeats the same options with
    // small ones.
    o.sink_buffer = 65536;
    const std::vector<uint8_t> want = tessera_test::compress_image(img, o);
    for (size_t buffer : {size_t{1}, size_t{2}, size_t{9}, size_t{17}}) {
      o.sink_buffer = buffer;
      EXPECT_EQ(tessera_test::compress_image(img, o), want) << buffer;
    }
  }
}

// ---- build_optimal_huff_table -------------------------------------------

struct optimal_result {
  // Filled from length 1 on, so element 0 counts the one-bit codes and element l - 1 those of
  // length l.
  std::vector<int> bits;  // bits[1..16]
  std::vector<int> values;
};

optimal_result optimal(std::vector<int32_t> freq) {
  huff_fixture f;
  // build_optimal_huff_table expects 257 counts: 256 symbols and one place for the pseudo-symbol
  // that reserves a code. The vector is a copy, so the caller's counts are untouched.
  freq.resize(257, 0);
  jpeg_huff_table table{};
  // Set beforehand so that the check below shows the builder clearing it.
  table.sent = 1;
  build_optimal_huff_table(&f.obj, &table, freq.data());
  EXPECT_EQ(table.sent, 0);
  optimal_result r;
  int total = 0;
  for (int l = 1; l <= 16; l++) {
    r.bits.push_back(table.bits[l]);
    total += table.bits[l];
  }
  r.values.assign(table.values, table.values + total);
  return r;
}

double kraft_sum(const optimal_result& r) {
  double sum = 0;
  // A code of length l takes 2^-l of the code space. A sum of exactly 1 would leave no code
  // unused; below 1, the all-ones code stays free. Powers of two add up without rounding here.
  for (int l = 1; l <= 16; l++) sum += r.bits[size_t(l - 1)] * std::ldexp(1.0, -l);
  return sum;
}

TEST(OptimalHuffTable, HandWorkedExamples) {
  {
    // Weights 1, 1, 2 and the pseudo-symbol 1: depths 2, 3, 1 (and 3).
    optimal_result r = optimal({1, 1, 2});
    // Symbol 1 merges with the pseudo-symbol (weight 2), symbol 0 joins that pair (3), and symbol
    // 2 comes last. The codes are 0 for symbol 2, 10 for symbol 0 and 110 for symbol 1, which
    // leaves 111 to the pseudo-symbol.
    EXPECT_EQ(r.bits, (std::vector<int>{1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(r.values, (std::vector<int>{2, 0, 1}));
  }
  {
    // Four equal weights: the highest symbol loses each tie, so symbol 3
    // ends up beside the pseudo-symbol at depth 3.
    optimal_result r = optimal({1, 1, 1, 1});
    // Symbols 0, 1 and 2 get 00, 01 and 10, symbol 3 gets 110, and 111 stays unused.
    EXPECT_EQ(r.bits, (std::vector<int>{0, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(r.values, (std::vector<int>{0, 1, 2, 3}));
  }
  {
    // One used symbol gets the single one-bit code 0.
    std::vector<int32_t> freq(257, 0);
    freq[0x37] = 500;
    optimal_result r = optimal(freq);
    // The symbol and the pseudo-symbol are the two leaves of the tree, so code 1 remains free.
    EXPECT_EQ(r.bits[0], 1);
    EXPECT_EQ(r.values, (std::vector<int>{0x37}));
  }
}

TEST(OptimalHuffTable, LimitsLengthsAndKeepsTheAllOnesCodeFree) {
  // Fibonacci weights make the deepest possible tree (depth 29 here).
  std::vector<int32_t> freq(257, 0);
  int32_t a = 1, b = 1;
  for (int s = 0; s < 30; s++) {
    // Symbols are spaced by 3, from 0 to 87, so the unused ones in between must be left out of the
    // table.
    freq[size_t(s) * 3] = a;
    const int32_t next = a + b;
    a = b;
    b = next;
  }
  optimal_result r = optimal(freq);
  int total = 0;
  for (int n : r.bits) total += n;
  EXPECT_EQ(total, 30);
  EXPECT_LT(kraft_sum(r), 1.0);
  // A more frequent symbol never gets a longer code.
  std::vector<int> length(257, 0);
  // The values are listed by increasing length, so one index running through them recovers the
  // length of each symbol.
  size_t p = 0;
  for (int l = 1; l <= 16; l++)
    for (int n = 0; n < r.bits[size_t(l - 1)]; n++) length[size_t(r.values[p++])] = l;
  EXPECT_GT(r.bits[15], 0);  // the tree was deeper than 16 and was cut there
  // Starts at 6 because symbols 0 and 3 both have weight 1, and a tie puts no order on their
  // lengths.
  for (int s = 6; s < 90; s += 3) EXPECT_LE(length[size_t(s)], length[size_t(s - 3)]) << s;

  // All 256 symbols equally often: 255 codes of 8 bits would fill the code
  // space, so some are pushed down to 9 bits.
  optimal_result all = optimal(std::vector<int32_t>(256, 10));
  EXPECT_EQ(all.values.size(), 256u);
  EXPECT_LT(kraft_sum(all), 1.0);
  // Element 7 counts the 8-bit codes and element 8 the 9-bit ones.
  EXPECT_EQ(all.bits[7] + all.bits[8], 256);

  // A generated table always builds into a valid encoding table.
  huff_fixture f;
  jpeg_huff_table* table = f.obj.ac_huff_tables[0];
  std::vector<int32_t> counts(257, 0);
  // 7919 and 1000 share no factor, so the 256 counts are all different, and symbol 0 is the one
  // with a count of zero.
  for (int s = 0; s < 256; s++) counts[size_t(s)] = (s * 7919) % 1000;
  build_optimal_huff_table(&f.obj, table, counts.data());
  huff_encode_table* enc = nullptr;
  EXPECT_NO_THROW(build_huff_encode_table(&f.obj, false, 0, &enc));
  for (int s = 1; s < 256; s++) {
    if ((s * 7919) % 1000 == 0) continue;
    EXPECT_GT(enc->length_of[s], 0) << s;
    // (1 << length) - 1 is the code of that length made of 1-bits alone. JPEG keeps it out of use,
    // so that padding with 1-bits cannot be taken for a complete code.
    EXPECT_NE(enc->code_of[s], (1u << enc->length_of[s]) - 1) << s;
  }
}

TEST(OptimalHuffTable, OverlongTreeIsReported) {
  // With the pseudo-symbol as the first 1, weights 1, 2, 3, 5, ... chain
  // every merge: 36 symbols make a tree 36 deep.
  std::vector<int32_t> freq(257, 0);
  // Starting from 1 and 2 avoids the tie at the bottom of the chain. The largest weight is
  // 24157817 and all weights sum to 63245984, so overflow plays no part in the failure.
  int32_t a = 1, b = 2;
  for (int s = 0; s < 36; s++) {
    freq[size_t(s)] = a;
    const int32_t next = a + b;
    a = b;
    b = next;
  }
  huff_fixture f;
  jpeg_huff_table table{};
  // The tree of depth 29 in the previous test could still be shortened to 16 bits, while this one
  // is refused.
  EXPECT_JPEG_ERROR(build_optimal_huff_table(&f.obj, &table, freq.data()), 39);
}

}  // namespace
