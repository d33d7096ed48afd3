// Progressive Huffman encoder: DC point transform, end-of-band runs,
// buffered correction bits, restarts and the statistics pass.
#include "encode/progressive_encoder.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>
#include <vector>

#include "frame/utils.h"
#include "support/entropy_bits.h"
#include "support/entropy_reference.h"
#include "support/memory_sink.h"
#include "support/test_errors.h"

namespace {

using namespace tessera;

struct prog_fixture {
  jpeg_compressor obj{};
  tessera_test::test_error_handler handler;
  tessera_test::memory_sink sink{64};

  prog_fixture(int ss, int se, int ah, int al) {
    obj.error_handler = handler.get();
    jpeg_create_compress(&obj);
    obj.image_width = 8;
    obj.image_height = 8;
    obj.input_channels = 1;
    obj.input_color_space = CS_GRAY;
    jpeg_set_defaults(&obj);
    sink.attach(&obj);
    obj.scan_component_count = 1;
    obj.scan_components[0] = &obj.components[0];
    obj.blocks_per_mcu = 1;
    obj.mcu_block_component[0] = 0;
    obj.Ss = ss;
    obj.Se = se;
    obj.Ah = ah;
    obj.Al = al;
    create_progressive_encoder(&obj);
  }
  ~prog_fixture() { jpeg_destroy_compress(&obj); }

  progressive_encoder* enc() { return static_cast<progressive_encoder*>(obj.entropy); }

  void feed(const std::vector<std::pair<int, int>>& list, int times = 1) {
    coef_block block = {};
    for (auto [k, v] : list) block[natural_order[k]] = coef_t(v);
    coef_block* ptr = &block;
    for (int i = 0; i < times; i++) EXPECT_TRUE(obj.entropy->encode_mcu_blocks(&obj, &ptr));
  }
  int32_t count(int symbol) { return enc()->symbol_counts[0][symbol]; }
};

using tessera_test::bits_of;
using tessera_test::unstuffed_bits;

TEST(ProgressiveEncoder, DcFirstScanCodesPointTransformedDifferences) {
  prog_fixture f(0, 0, 0, 1);
  f.obj.entropy->setup_pass(&f.obj, false);
  f.feed({{0, -3}});  // -2: difference -2, class 2, bits 01
  f.feed({{0, 4}});   // 2: difference 4, class 3, bits 100
  f.obj.entropy->close_pass(&f.obj);
  // Standard DC codes: class 2 is 011, class 3 is 100.
  EXPECT_EQ(unstuffed_bits(f.sink.bytes()),
            "011"
            "01"
            "100"
            "100"
            "11111");
}

TEST(ProgressiveEncoder, DcRefinementSendsOneBitPerBlock) {
  prog_fixture f(0, 0, 1, 0);
  f.obj.components[0].dc_slot = 3;  // no table needed for refinement bits
  f.obj.entropy->setup_pass(&f.obj, false);
  for (int dc : {1, 2, -1, -2, 3, 0, 5, 7}) f.feed({{0, dc}});
  f.obj.entropy->close_pass(&f.obj);
  EXPECT_EQ(f.sink.bytes(), (std::vector<uint8_t>{0xAB}));  // bit 0 of each: 1 0 1 0 1 0 1 1
}

TEST(ProgressiveEncoder, EndOfBandRunsAndZeroRuns) {
  prog_fixture f(1, 63, 0, 0);
  f.obj.entropy->setup_pass(&f.obj, true);
  f.feed({}, 32767);
  EXPECT_EQ(f.count(0xE0), 1);  // the full run is forced out at once
  EXPECT_EQ(f.enc()->eob_run, 0u);
  f.feed({}, 5);
  EXPECT_EQ(f.enc()->eob_run, 5u);
  f.feed({{21, 1}});  // a coded value ends the run first: EOB2 for 5 blocks
  EXPECT_EQ(f.count(0x20), 1);
  EXPECT_EQ(f.count(0xF0), 1);  // 20 zeros: one ZRL, then run 4
  EXPECT_EQ(f.count(0x41), 1);
  EXPECT_EQ(f.enc()->eob_run, 1u);  // the zeros after it start a new run
  // Values below 2^Al vanish under the point transform.
  prog_fixture g(1, 5, 0, 2);
  g.obj.entropy->setup_pass(&g.obj, true);
  g.feed({{1, 3}, {2, -3}, {5, -4}});
  EXPECT_EQ(g.count(0x41), 1);  // -4 >> 2 = -1 after four zeros
  EXPECT_EQ(g.enc()->eob_run, 0u);
}

TEST(ProgressiveEncoder, RefinementBuffersCorrectionBitsOfZeroRuns) {
  prog_fixture f(1, 63, 1, 0);
  f.obj.entropy->setup_pass(&f.obj, true);
  f.feed({{1, 2}, {2, -3}});  // both already nonzero: no symbol, two bits
  int symbols = 0;
  for (int s = 0; s < 256; s++) symbols += f.count(s);
  EXPECT_EQ(symbols, 0);
  EXPECT_EQ(f.enc()->eob_run, 1u);
  EXPECT_EQ(f.enc()->pending_bits, 2u);
  EXPECT_EQ(f.enc()->correction_bits[0], 0);
  EXPECT_EQ(f.enc()->correction_bits[1], 1);

  // 63 correction bits per block: after 15 blocks 945 bits are pending,
  // more than 937, so the run of 16 blocks is written at once.
  std::vector<std::pair<int, int>> full;
  for (int k = 1; k < 64; k++) full.push_back({k, 2});
  f.feed(full, 14);
  EXPECT_EQ(f.enc()->pending_bits, 2u + 14 * 63);
  f.feed(full);
  EXPECT_EQ(f.count(0x40), 1);  // EOB4: 16 blocks
  EXPECT_EQ(f.enc()->eob_run, 0u);
  EXPECT_EQ(f.enc()->pending_bits, 0u);
}

TEST(ProgressiveEncoder, RefinementOutputMatchesItsSymbols) {
  // Statistics first, then the output pass with the tables built from them.
  prog_fixture f(1, 63, 1, 0);
  const std::vector<std::pair<int, int>> blocks[] = {
      {{1, 2}, {3, 1}}, {{2, -3}}, {}, {{20, -1}, {40, 5}}};
  f.obj.entropy->setup_pass(&f.obj, true);
  for (const auto& b : blocks) f.feed(b);
  f.obj.entropy->close_pass(&f.obj);
  EXPECT_TRUE(f.sink.bytes().empty());
  EXPECT_EQ(f.obj.ac_huff_tables[0]->sent, 0);
  f.obj.entropy->setup_pass(&f.obj, false);
  for (const auto& b : blocks) f.feed(b);
  f.obj.entropy->close_pass(&f.obj);
  const huff_encode_table* t = f.enc()->code_tables[0];
  // Block 1: correction bit of k=1 (0) buffered, then k=3 newly nonzero
  // (run 1: symbol 0x11, sign 1, buffered bit), then the rest: EOB run.
  // Block 2: k=2 carries bit 1 (|-3| = 3). Block 3: empty. All three join
  // the run, written before block 4's first symbol (EOB1, 3 = 11b, bits).
  // Block 4: the run of 19 zeros to k=20 is one ZRL (after the pending
  // run) and then 0x31, sign 0;
  // k=40: bit 1 of 5 buffered; the block ends the band in a run of its own.
  const std::string expected = bits_of(t, 0x11) + "1" + "0" + bits_of(t, 0x10) + "1" + "1" +
                               bits_of(t, 0xF0) + bits_of(t, 0x31) + "0" + bits_of(t, 0x00) + "1";
  std::string got = unstuffed_bits(f.sink.bytes());
  ASSERT_GE(got.size(), expected.size());
  EXPECT_EQ(got.substr(0, expected.size()), expected);
}

TEST(ProgressiveEncoder, RestartMarkersFlushTheRunAndCount) {
  prog_fixture f(1, 63, 0, 0);
  f.obj.restart_interval = 1;
  f.obj.entropy->setup_pass(&f.obj, true);
  f.feed({}, 10);
  // Every marker ends the pending run of one block: ten EOB0 symbols.
  f.obj.entropy->close_pass(&f.obj);
  f.obj.entropy->setup_pass(&f.obj, false);
  f.feed({}, 10);
  f.obj.entropy->close_pass(&f.obj);
  const std::vector<uint8_t> out = f.sink.bytes();
  std::vector<int> markers;
  for (size_t i = 0; i + 1 < out.size(); i++)
    if (out[i] == 0xFF && out[i + 1] != 0) markers.push_back(out[i + 1] - 0xD0);
  EXPECT_EQ(markers, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 0}));
}

// ---- whole scans against the plain bit-at-a-time coder ------------------

using tessera_test::fill_blocks;
using tessera_test::reference_encode;
using tessera_test::reference_scan;
using tessera_test::scan_driver;

struct progressive_case {
  const char* what;
  int ss, se, ah, al;
  uint32_t restart_interval;
  int kind;  // of fill_blocks
  int mcus;
};
const progressive_case kProgressiveCases[] = {
    {"DC first", 0, 0, 0, 0, 0, 1, 40},
    {"DC first Al 2, restarts", 0, 0, 0, 2, 3, 0, 40},
    {"DC refinement", 0, 0, 1, 0, 0, 1, 40},
    {"DC refinement Al 3, restarts", 0, 0, 4, 3, 2, 2, 40},
    {"AC first", 1, 63, 0, 0, 0, 0, 300},
    {"AC first dense", 1, 63, 0, 0, 0, 1, 100},
    {"AC first low band Al 1", 1, 5, 0, 1, 0, 0, 300},
    {"AC first high band Al 2, restarts", 6, 63, 0, 2, 5, 2, 300},
    {"AC first sparse", 1, 63, 0, 0, 0, 3, 300},
    {"AC first, runs past 32767 blocks", 40, 63, 0, 2, 0, 3, 33000},
    {"AC refinement", 1, 63, 1, 0, 0, 0, 300},
    {"AC refinement, corrections over 937", 1, 63, 1, 0, 0, 1, 200},
    {"AC refinement Al 1, restarts", 1, 63, 2, 1, 2, 0, 300},
    {"AC refinement high band Al 2", 6, 63, 3, 2, 0, 2, 300},
    {"AC refinement low band, restarts", 1, 9, 1, 0, 7, 1, 300},
    {"AC refinement sparse", 1, 63, 1, 0, 0, 3, 300},
};

reference_scan progressive_scan(const progressive_case& c) {
  reference_scan s;
  s.progressive = true;
  s.ss = c.ss;
  s.se = c.se;
  s.ah = c.ah;
  s.al = c.al;
  s.restart_interval = c.restart_interval;
  if (c.ss == 0) {  // interleaved DC scan of three components
    s.mcu_block_component = {0, 0, 0, 0, 1, 2};
    s.dc_slot = {0, 1, 1};
    s.ac_slot = {0, 1, 1};
  } else {  // one chroma component: the band's table is slot 1
    s.mcu_block_component = {0};
    s.dc_slot = {1};
    s.ac_slot = {1};
  }
  fill_blocks(s, c.mcus, c.kind, uint32_t(c.ss * 1000 + c.se * 10 + c.al + c.kind));
  return s;
}

TEST(ProgressiveEncoder, ScansEqualThePlainCoderBitForBit) {
  for (const progressive_case& c : kProgressiveCases)
    for (size_t buffer : {size_t{1}, size_t{4096}}) {
      SCOPED_TRACE(testing::Message() << c.what << ", buffer " << buffer);
      const reference_scan s = progressive_scan(c);
      scan_driver d(s, 3, buffer);
      const bool dc_refinement = c.ss == 0 && c.ah != 0;
      if (!dc_refinement) d.pass(true);  // optimal tables, with the EOB-run symbols
      d.pass(false);
      const auto* enc = static_cast<progressive_encoder*>(d.obj.entropy);
      EXPECT_EQ(d.sink.bytes(), reference_encode(s, enc->code_tables, enc->code_tables).bytes);
    }
}

// Random scan parameters, contents, restart intervals and sink sizes.
TEST(ProgressiveEncoder, RandomScansEqualThePlainCoder) {
  std::mt19937 rng(2024);
  for (int trial = 0; trial < 150; trial++) {
    progressive_case c{"random", 0, 0, 0, 0, 0, 0, 40};
    if (rng() % 4 != 0) {
      c.ss = 1 + int(rng() % 63);
      c.se = c.ss + int(rng() % uint32_t(64 - c.ss));
    }
    c.al = int(rng() % 4);
    c.ah = rng() % 2 ? c.al + 1 : 0;
    c.restart_interval = rng() % 3 == 0 ? uint32_t(1 + rng() % 5) : 0;
    c.kind = int(rng() % 4);
    const size_t buffer = rng() % 2 ? 1 + rng() % 20 : 4096;
    SCOPED_TRACE(testing::Message() << "Ss " << c.ss << " Se " << c.se << " Ah " << c.ah << " Al "
                                    << c.al << " restart " << c.restart_interval << " kind "
                                    << c.kind << " buffer " << buffer);
    const reference_scan s = progressive_scan(c);
    scan_driver d(s, 3, buffer);
    if (!(c.ss == 0 && c.ah != 0)) d.pass(true);
    d.pass(false);
    const auto* enc = static_cast<progressive_encoder*>(d.obj.entropy);
    ASSERT_EQ(d.sink.bytes(), reference_encode(s, enc->code_tables, enc->code_tables).bytes);
  }
}

TEST(ProgressiveEncoder, StatisticsEqualAPlainCount) {
  for (const progressive_case& c : kProgressiveCases) {
    if (c.ss == 0 && c.ah != 0) continue;  // DC refinement has no symbols
    SCOPED_TRACE(c.what);
    const reference_scan s = progressive_scan(c);
    scan_driver d(s, 3, 4096);
    d.pass(true, false);
    EXPECT_TRUE(d.sink.bytes().empty());
    const auto* enc = static_cast<progressive_encoder*>(d.obj.entropy);
    const tessera_test::reference_result want = reference_encode(s, nullptr, nullptr);
    // The reference has also counted the run that close_pass would end.
    // DC scans use slots 0 and 1; the band uses slot 1.
    for (int slot = c.ss == 0 ? 0 : 1; slot < 2; slot++) {
      std::vector<int64_t> got(enc->symbol_counts[slot], enc->symbol_counts[slot] + 256);
      if (slot == 1 && enc->eob_run > 0) got[size_t(std::bit_width(enc->eob_run) - 1) << 4]++;
      const auto& counts = c.ss == 0 ? want.dc_counts[size_t(slot)] : want.ac_counts[size_t(slot)];
      for (int sym = 0; sym < 256; sym++)
        EXPECT_EQ(got[size_t(sym)], counts[size_t(sym)]) << "slot " << slot << " symbol " << sym;
    }
  }
}

// DC refinement bits are raw data: a run of odd DC values is a run of
// 1-bits, so the output is long runs of stuffed 0xFF bytes, here starting
// at every bit position of the writer's word.
TEST(ProgressiveEncoder, LongRunsOfOnesAreStuffedAtEveryWordPosition) {
  for (int phase = 0; phase < 72; phase++) {
    SCOPED_TRACE(phase);
    prog_fixture f(0, 0, 1, 0);
    f.obj.entropy->setup_pass(&f.obj, false);
    std::string bits;
    for (int i = 0; i < phase; i++) bits += (i % 3 == 0) ? '1' : '0';
    for (int i = 0; i < 333; i++) bits += '1';
    bits += "0";
    for (char b : bits) f.feed({{0, b == '1' ? 1 : 2}});
    f.obj.entropy->close_pass(&f.obj);
    while (bits.size() % 8 != 0) bits += '1';
    std::vector<uint8_t> want;
    for (size_t i = 0; i < bits.size(); i += 8) {
      want.push_back(uint8_t(std::stoi(bits.substr(i, 8), nullptr, 2)));
      if (want.back() == 0xFF) want.push_back(0);
    }
    EXPECT_EQ(f.sink.bytes(), want);
  }
}

TEST(ProgressiveEncoder, Errors) {
  {
    prog_fixture f(0, 0, 0, 0);
    f.obj.entropy->setup_pass(&f.obj, true);
    EXPECT_JPEG_ERROR(f.feed({{0, 2048}}), 6);
  }
  {
    prog_fixture f(0, 0, 0, 1);  // 2048 >> 1 fits in 11 bits
    f.obj.entropy->setup_pass(&f.obj, true);
    EXPECT_NO_THROW(f.feed({{0, 2048}}));
  }
  {
    prog_fixture f(1, 63, 0, 0);
    f.obj.entropy->setup_pass(&f.obj, true);
    EXPECT_JPEG_ERROR(f.feed({{7, -1024}}), 6);
  }
  {
    prog_fixture f(1, 63, 0, 0);
    f.obj.components[0].ac_slot = 5;
    try {
      f.obj.entropy->setup_pass(&f.obj, true);
      ADD_FAILURE() << "expected message 50";
    } catch (const tessera_test::jpeg_error& e) {
      EXPECT_EQ(e.code, 50);
      EXPECT_EQ(e.params.i[0], 5);
    }
  }
  {
    prog_fixture f(1, 63, 0, 0);
    f.obj.components[0].ac_slot = 2;  // empty slot: found when the output pass builds it
    EXPECT_JPEG_ERROR(f.obj.entropy->setup_pass(&f.obj, false), 50);
  }
  {
    // The standard AC table has no EOB-run symbols: an output pass with it
    // cannot write a run of two blocks.
    prog_fixture f(1, 63, 0, 0);
    f.obj.entropy->setup_pass(&f.obj, false);
    f.feed({}, 2);
    EXPECT_JPEG_ERROR(f.obj.entropy->close_pass(&f.obj), 40);
  }
  {
    prog_fixture f(0, 0, 0, 0);
    tessera_test::suspending_sink sink;
    sink.attach(&f.obj);
    f.obj.entropy->setup_pass(&f.obj, false);
    EXPECT_JPEG_ERROR(f.feed({{0, 1000}}, 4), 24);
  }
}

}  // namespace
