// Unit tests of the progressive Huffman decoder, driven directly through the
// entropy_decoder interface on hand-made bit streams.
#include "decode/progressive_huff_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "decode/huff_decoder.h"
#include "decode/marker_reader.h"
#include "frame/utils.h"
#include "support/memory_source.h"
#include "support/test_errors.h"

namespace {

using tessera_test::memory_source;
using tessera_test::suspending_source;
using tessera_test::test_error_handler;

// Writes an entropy-coded segment: bits most significant first, a zero byte
// stuffed after every 0xFF, one-bits to fill the last byte.
struct bit_writer {
  std::vector<uint8_t> bytes;
  uint32_t acc = 0;
  int count = 0;

  void put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; i--) {
      acc = (acc << 1) | ((value >> i) & 1u);
      if (++count == 8) {
        bytes.push_back(static_cast<uint8_t>(acc));
        if (acc == 0xFF) bytes.push_back(0);
        acc = 0;
        count = 0;
      }
    }
  }
  void flush() {
    if (count != 0) put(0x7F, 8 - count);
  }
  void marker(uint8_t code) {
    flush();
    bytes.push_back(0xFF);
    bytes.push_back(code);
  }
  // The tables below give every symbol an 8-bit code equal to the symbol.
  void symbol(int s) { put(static_cast<uint32_t>(s), 8); }
  static int size_of(int v) {
    int a = v < 0 ? -v : v, s = 0;
    while (a) {
      s++;
      a >>= 1;
    }
    return s;
  }
  // The s low bits that code v (negative values as v + 2^s - 1).
  void value(int v, int s) {
    if (s) put(static_cast<uint32_t>(v < 0 ? v + (1 << s) - 1 : v), s);
  }
  void dc(int diff) {
    int s = size_of(diff);
    symbol(s);
    value(diff, s);
  }
  void ac(int run, int v) {
    int s = size_of(v);
    symbol((run << 4) | s);
    value(v, s);
  }
  void eob(int r, int extra = 0) {
    symbol(r << 4);
    if (r) put(static_cast<uint32_t>(extra), r);
  }
};

// A decompressor set up by hand as the input controller would leave it at
// the start of a scan, with tables in which symbol = 8-bit code.
struct prog_fixture {
  test_error_handler handler;
  jpeg_decompressor obj{};
  jpeg_component comps[3]{};
  std::vector<coef_block> blocks;

  explicit prog_fixture(int components, int block_count = 8) : blocks(block_count) {
    obj.error_handler = handler.get();
    jpeg_create_decompress(&obj);
    obj.component_count = components;
    obj.components = comps;
    for (int c = 0; c < components; c++) {
      comps[c].index = c;
      comps[c].id = c + 1;
      comps[c].h_factor = comps[c].v_factor = 1;
      comps[c].needed = 1;
    }
    jpeg_huff_table* dc = jpeg_alloc_huff_table(reinterpret_cast<jpeg_object_header*>(&obj));
    std::memset(dc->bits, 0, sizeof dc->bits);
    dc->bits[8] = 16;
    for (int i = 0; i < 16; i++) dc->values[i] = static_cast<uint8_t>(i);
    jpeg_huff_table* ac = jpeg_alloc_huff_table(reinterpret_cast<jpeg_object_header*>(&obj));
    std::memset(ac->bits, 0, sizeof ac->bits);
    ac->bits[8] = 255;  // every byte but 0xFF (an all-ones code is not allowed)
    for (int i = 0; i < 255; i++) ac->values[i] = static_cast<uint8_t>(i);
    obj.dc_huff_tables[0] = dc;
    obj.ac_huff_tables[0] = ac;
    for (auto& b : blocks) std::memset(b, 0, sizeof b);
    tessera::create_prog_huff_decoder(&obj);
  }
  ~prog_fixture() { jpeg_destroy_decompress(&obj); }

  // Scan header fields as the marker reader and input controller set them.
  void start_scan(std::initializer_list<int> scan_comps, int ss, int se, int ah, int al) {
    obj.scan_component_count = static_cast<int32_t>(scan_comps.size());
    obj.blocks_per_mcu = 0;
    int i = 0;
    for (int c : scan_comps) {
      obj.scan_components[i] = &comps[c];
      obj.mcu_block_component[obj.blocks_per_mcu++] = i++;
    }
    obj.Ss = ss;
    obj.Se = se;
    obj.Ah = ah;
    obj.Al = al;
    obj.pending_marker = 0;
    obj.marker_reader->expected_restart = 0;
    obj.entropy->setup_pass(&obj);
  }

  // Decodes `mcus` MCUs of `per_mcu` consecutive blocks each, retrying
  // every MCU whose decode suspends.
  long decode(int mcus, int per_mcu = 1) {
    long suspensions = 0;
    for (int m = 0; m < mcus; m++) {
      coef_block* ptrs[MAX_MCU_BLOCKS];
      for (int b = 0; b < per_mcu; b++) ptrs[b] = &blocks[static_cast<size_t>(m * per_mcu + b)];
      while (!obj.entropy->decode_mcu_blocks(&obj, ptrs)) {
        if (++suspensions > 100000) return -1;
      }
    }
    return suspensions;
  }
};

// Natural position of zigzag index k.
int nat(int k) { return tessera::natural_order[k]; }

TEST(ProgressiveHuffDecoder, DcFirstAccumulatesPredictorsAndShiftsByAl) {
  prog_fixture f(3);
  bit_writer w;
  for (int d : {5, -3, 7, 1, 2, -8}) w.dc(d);
  w.marker(0xD9);
  memory_source src(w.bytes);
  src.attach(&f.obj);
  f.start_scan({0, 1, 2}, 0, 0, 0, 1);
  ASSERT_EQ(f.decode(2, 3), 0);
  const int expected[6] = {10, -6, 14, 12, -2, -2};
  for (int b = 0; b < 6; b++) EXPECT_EQ(f.blocks[static_cast<size_t>(b)][0], expected[b]) << b;
  EXPECT_TRUE(f.handler.warnings.empty());
  for (int c = 0; c < 3; c++) EXPECT_EQ(f.obj.coef_progress[c][0], 1);
}

TEST(ProgressiveHuffDecoder, DcRefinementOrsOneBitPerBlock) {
  prog_fixture f(1);
  f.start_scan({0}, 0, 0, 0, 1);  // records Al = 1 for coefficient 0
  bit_writer w;
  w.put(0b1011, 4);
  w.marker(0xD9);
  memory_source src(w.bytes);
  src.attach(&f.obj);
  const int before[4] = {4, -4, 0, 6};
  for (int b = 0; b < 4; b++) f.blocks[static_cast<size_t>(b)][0] = static_cast<coef_t>(before[b]);
  f.start_scan({0}, 0, 0, 1, 0);
  ASSERT_EQ(f.decode(4), 0);
  const int expected[4] = {5, -4, 1, 7};
  for (int b = 0; b < 4; b++) EXPECT_EQ(f.blocks[static_cast<size_t>(b)][0], expected[b]) << b;
  EXPECT_TRUE(f.handler.warnings.empty());
}

TEST(ProgressiveHuffDecoder, AcFirstStoresRunsAndSkipsEndOfBandRuns) {
  prog_fixture f(1, 8);
  f.start_scan({0}, 0, 0, 0, 0);
  bit_writer w;
  w.ac(0, 3);
  w.ac(2, -1);
  w.eob(0);
  w.eob(2, 1);
  w.symbol(0xF0);
  w.ac(0, -2);
  w.symbol(0xF0);  // k18..k33 zero
  w.symbol(0xF0);  // k34..k49 zero
  w.ac(13, 1);     // k63 = 1
  w.eob(0);        // block 7: empty
  w.marker(0xD9);
  memory_source src(w.bytes);
  src.attach(&f.obj);
  f.start_scan({0}, 1, 63, 0, 1);
  ASSERT_EQ(f.decode(8), 0);
  EXPECT_EQ(f.blocks[0][nat(1)], 6);
  EXPECT_EQ(f.blocks[0][nat(4)], -2);
  for (int b = 1; b <= 5; b++)
    for (int k = 0; k < 64; k++) EXPECT_EQ(f.blocks[static_cast<size_t>(b)][k], 0) << b << " " << k;
  EXPECT_EQ(f.blocks[6][nat(17)], -4);
  EXPECT_EQ(f.blocks[6][nat(63)], 2);
  int nonzero = 0;
  for (auto& b : f.blocks)
    for (int k = 0; k < 64; k++) nonzero += b[k] != 0;
  EXPECT_EQ(nonzero, 4);
  EXPECT_TRUE(f.handler.warnings.empty());
}

// Three blocks refined from Al = 1 to Al = 0 over the band 1..8: new values
// after runs of still-zero coefficients, correction bits for the nonzero
// ones passed, and an EOB run that carries corrections into the next block.
struct refinement_case {
  std::vector<uint8_t> stream;
  static constexpr int kBlocks = 3;
  int before[kBlocks][9] = {
      {0, 4, 0, -2, 0, 0, 6, 0, 0}, {0, 0, -4, 0, 0, 0, 0, 0, 2}, {0, 0, 0, 0, 0, 0, 0, 0, 0}};
  int after[kBlocks][9] = {
      {0, 5, 0, -3, 1, 0, 6, -1, 0}, {0, 0, -5, 0, 0, 0, 0, 0, 2}, {0, 1, 0, 0, 0, 0, 0, 0, 0}};
  refinement_case() {
    bit_writer w;
    // Block 0: one zero (k2) is skipped to put +1 at k4, passing k1 and k3.
    w.symbol(0x11);
    w.put(1, 1);  // sign: positive
    w.put(1, 1);  // k1: 4 -> 5
    w.put(1, 1);  // k3: -2 -> -3
    // One zero (k5) skipped to put -1 at k7, passing k6.
    w.symbol(0x11);
    w.put(0, 1);     // sign: negative
    w.put(0, 1);     // k6 stays 6
    w.eob(1, 0);     // run of 2: the rest of block 0 (k8 zero: no bits) and block 1
    w.put(1, 1);     // block 1, k2: -4 -> -5
    w.put(0, 1);     // block 1, k8 stays 2
    w.symbol(0x01);  // block 2: +1 at k1
    w.put(1, 1);
    w.eob(0);
    w.marker(0xD9);
    stream = w.bytes;
  }
  void load(prog_fixture& f) const {
    for (int b = 0; b < kBlocks; b++)
      for (int k = 0; k < 9; k++)
        f.blocks[static_cast<size_t>(b)][nat(k)] = static_cast<coef_t>(before[b][k]);
  }
  void check(const prog_fixture& f) const {
    for (int b = 0; b < kBlocks; b++) {
      for (int k = 0; k < 9; k++)
        EXPECT_EQ(f.blocks[static_cast<size_t>(b)][nat(k)], after[b][k]) << b << " " << k;
      for (int k = 9; k < 64; k++) EXPECT_EQ(f.blocks[static_cast<size_t>(b)][nat(k)], 0);
    }
  }
};

void prime_band(prog_fixture& f) {
  f.start_scan({0}, 0, 0, 0, 0);
  f.start_scan({0}, 1, 8, 0, 1);
}

TEST(ProgressiveHuffDecoder, AcRefinementAddsValuesAndCorrectionBits) {
  refinement_case rc;
  prog_fixture f(1, refinement_case::kBlocks);
  prime_band(f);
  rc.load(f);
  memory_source src(rc.stream);
  src.attach(&f.obj);
  f.start_scan({0}, 1, 8, 1, 0);
  ASSERT_EQ(f.decode(refinement_case::kBlocks), 0);
  rc.check(f);
  EXPECT_TRUE(f.handler.warnings.empty());
}

// Every byte costs a suspension, so each MCU is abandoned after it has made
// new coefficients and added correction bits, then decoded again.
TEST(ProgressiveHuffDecoder, AcRefinementRetriedAfterSuspensionMatchesUninterrupted) {
  refinement_case rc;
  prog_fixture f(1, refinement_case::kBlocks);
  prime_band(f);
  rc.load(f);
  suspending_source src(rc.stream);
  src.attach(&f.obj);
  f.start_scan({0}, 1, 8, 1, 0);
  EXPECT_GT(f.decode(refinement_case::kBlocks), 3);
  rc.check(f);
}

// A refinement finds a block's nonzero coefficients from the masks its AC
// scans keep when the coefficient buffer announces the blocks (as it does
// in whole-image decoding), and from the coefficients themselves when not:
// both read the same. A first scan at Al = 13 stores 8 << 13, which wraps
// to zero, at k1 of block 0: the mask marks k1 but the refinement must
// treat it as zero. Block 1 holds nothing and lies inside an end-of-band
// run, so the announced decode passes over it without a call.
TEST(ProgressiveHuffDecoder, AcRefinementOverAnnouncedBlocksMatchesUnannounced) {
  bit_writer first;
  first.ac(0, 8);  // block 0, k1: 8 << 13 wraps to 0
  first.ac(1, 1);  // k3 = 8192
  first.eob(0);
  first.eob(0);    // block 1: empty
  first.ac(1, 1);  // block 2, k2 = 8192
  first.eob(0);
  first.marker(0xD9);
  bit_writer refine;
  refine.symbol(0x01);  // block 0: +4096 at k1, the first zero
  refine.put(1, 1);
  refine.eob(1, 0);  // run of 2: the rest of block 0 and block 1
  refine.put(1, 1);  // k3: 8192 -> 12288
  refine.eob(0);     // block 2
  refine.put(1, 1);  // k2: 8192 -> 12288
  refine.marker(0xD9);

  for (const bool announced : {false, true}) {
    SCOPED_TRACE(announced ? "announced" : "unannounced");
    prog_fixture f(1, 3);
    f.comps[0].width_blocks = 3;
    f.comps[0].height_blocks = 1;
    f.obj.mcus_per_row = 3;
    f.obj.mcu_rows_in_scan = 1;
    int passed_over = 0;
    // The coefficient buffer's loop over one block row.
    auto decode_row = [&] {
      for (uint32_t x = 0; x < 3; x++) {
        if (announced && f.obj.entropy->pass_blocks != nullptr) {
          const uint32_t passed = f.obj.entropy->pass_blocks(&f.obj, 0, x, 3 - x);
          passed_over += static_cast<int>(passed);
          x += passed;
          if (x == 3) break;
        }
        coef_block* ptrs[1] = {&f.blocks[x]};
        ASSERT_TRUE(f.obj.entropy->decode_mcu_blocks(&f.obj, ptrs));
      }
    };
    f.start_scan({0}, 0, 0, 0, 0);
    memory_source first_src(first.bytes);
    first_src.attach(&f.obj);
    f.start_scan({0}, 1, 8, 0, 13);
    decode_row();
    EXPECT_EQ(f.blocks[0][nat(1)], 0);
    EXPECT_EQ(f.blocks[0][nat(3)], 8192);
    passed_over = 0;
    memory_source refine_src(refine.bytes);
    refine_src.attach(&f.obj);
    f.start_scan({0}, 1, 8, 13, 12);
    decode_row();
    EXPECT_EQ(passed_over, announced ? 1 : 0);
    int expected[3][64] = {};
    expected[0][nat(1)] = 4096;
    expected[0][nat(3)] = 12288;
    expected[2][nat(2)] = 12288;
    for (int b = 0; b < 3; b++)
      for (int k = 0; k < 64; k++)
        EXPECT_EQ(f.blocks[static_cast<size_t>(b)][k], expected[b][k]) << b << " " << k;
  }
}

TEST(ProgressiveHuffDecoder, RestartEndsEndOfBandRunAndResetsPredictor) {
  prog_fixture f(1, 4);
  f.start_scan({0}, 0, 0, 0, 0);
  bit_writer w;
  w.eob(3, 1);  // a run of 9 blocks, longer than the interval of 2
  w.marker(0xD0);
  w.ac(0, 1);  // block 2 (after the restart) has data of its own
  w.eob(0);
  w.ac(1, -1);  // block 3: k2
  w.eob(0);
  w.marker(0xD9);
  memory_source src(w.bytes);
  src.attach(&f.obj);
  f.obj.restart_interval = 2;
  f.start_scan({0}, 1, 63, 0, 0);
  ASSERT_EQ(f.decode(4), 0);
  for (int k = 0; k < 64; k++) EXPECT_EQ(f.blocks[0][k] | f.blocks[1][k], 0);
  EXPECT_EQ(f.blocks[2][nat(1)], 1);
  EXPECT_EQ(f.blocks[3][nat(2)], -1);
  EXPECT_TRUE(f.handler.warnings.empty());
}

TEST(ProgressiveHuffDecoder, DcPredictorsRestartAtZero) {
  prog_fixture f(1, 4);
  bit_writer w;
  w.dc(10);
  w.dc(1);
  w.marker(0xD0);
  w.dc(3);
  w.dc(-1);
  w.marker(0xD9);
  memory_source src(w.bytes);
  src.attach(&f.obj);
  f.obj.restart_interval = 2;
  f.start_scan({0}, 0, 0, 0, 0);
  ASSERT_EQ(f.decode(4), 0);
  const int expected[4] = {10, 11, 3, 2};
  for (int b = 0; b < 4; b++) EXPECT_EQ(f.blocks[static_cast<size_t>(b)][0], expected[b]);
}

TEST(ProgressiveHuffDecoder, TruncatedScanWarnsOnceAndLeavesLaterBlocksAlone) {
  prog_fixture f(1, 4);
  f.start_scan({0}, 0, 0, 0, 0);
  bit_writer w;
  w.ac(0, 200);
  w.eob(0);
  w.symbol(0x02);  // block 1 needs two value bits that never come
  w.marker(0xD9);  // (byte-aligned: no padding bits either)
  memory_source src(w.bytes);
  src.attach(&f.obj);
  f.start_scan({0}, 1, 63, 0, 0);
  ASSERT_EQ(f.decode(4), 0);
  EXPECT_EQ(f.blocks[0][nat(1)], 200);
  int warnings = 0;
  for (const auto& m : f.handler.warnings) warnings += m.code == 117;
  EXPECT_EQ(warnings, 1);
  for (int k = 0; k < 64; k++) EXPECT_EQ(f.blocks[2][k] | f.blocks[3][k], 0);
}

struct scan_params {
  int ss, se, ah, al;
  bool valid;
};

TEST(ProgressiveHuffDecoder, ScanParametersAreValidated) {
  const scan_params cases[] = {
      {0, 0, 0, 13, true},  {0, 0, 0, 14, false}, {0, 1, 0, 0, false}, {1, 63, 0, 0, true},
      {5, 4, 0, 0, false},  {1, 64, 0, 0, false}, {1, 63, 2, 1, true}, {1, 63, 2, 0, false},
      {0, 0, 14, 13, true}, {0, 0, 1, 1, false},  {0, 0, 3, 1, false},
  };
  for (const scan_params& c : cases) {
    prog_fixture f(1);
    if (c.valid) {
      EXPECT_NO_THROW(f.start_scan({0}, c.ss, c.se, c.ah, c.al)) << c.ss << c.se << c.ah << c.al;
    } else {
      EXPECT_JPEG_ERROR_TEXT(f.start_scan({0}, c.ss, c.se, c.ah, c.al), 16,
                             "Invalid progressive parameters Ss=" + std::to_string(c.ss) +
                                 " Se=" + std::to_string(c.se) + " Ah=" + std::to_string(c.ah) +
                                 " Al=" + std::to_string(c.al));
    }
  }
  prog_fixture f(2);
  EXPECT_JPEG_ERROR(f.start_scan({0, 1}, 1, 5, 0, 0), 16);  // AC scans carry one component
}

TEST(ProgressiveHuffDecoder, UndefinedOrOutOfRangeTableSlotIsRejected) {
  prog_fixture f(1);
  f.comps[0].dc_slot = 7;
  EXPECT_JPEG_ERROR_TEXT(f.start_scan({0}, 0, 0, 0, 0), 50, "Huffman table 0x07 was not defined");
  prog_fixture g(1);
  g.comps[0].ac_slot = 2;
  EXPECT_JPEG_ERROR(g.start_scan({0}, 1, 63, 0, 0), 50);
}

std::vector<std::string> warning_texts(const test_error_handler& h) {
  std::vector<std::string> texts;
  for (const auto& m : h.warnings)
    if (m.code == 115) texts.push_back(m.text);
  return texts;
}

TEST(ProgressiveHuffDecoder, ProgressionInconsistenciesWarnAndAreRecorded) {
  {
    prog_fixture f(2);
    bit_writer w;
    w.ac(0, 3);
    w.eob(0);
    w.marker(0xD9);
    memory_source src(w.bytes);
    src.attach(&f.obj);
    f.start_scan({1}, 1, 5, 0, 2);  // AC data for component 1 before any DC
    EXPECT_EQ(warning_texts(f.handler),
              std::vector<std::string>{
                  "Inconsistent progression sequence for component 1 coefficient 0"});
    ASSERT_EQ(f.decode(1), 0);
    EXPECT_EQ(f.blocks[0][nat(1)], 12);  // the data are stored all the same
    for (int k = 1; k <= 5; k++) EXPECT_EQ(f.obj.coef_progress[1][k], 2);
    EXPECT_EQ(f.obj.coef_progress[1][0], -1);
    EXPECT_EQ(f.obj.coef_progress[0][1], -1);
  }
  {
    prog_fixture f(1);
    f.start_scan({0}, 0, 0, 0, 0);
    f.start_scan({0}, 1, 3, 0, 2);
    f.start_scan({0}, 1, 3, 2, 1);
    EXPECT_TRUE(f.handler.warnings.empty());
    f.start_scan({0}, 1, 3, 2, 1);  // the same refinement again: Ah no longer matches
    EXPECT_EQ(warning_texts(f.handler).size(), 3u);
    f.start_scan({0}, 0, 0, 1, 0);  // DC refinement although DC is already exact
    EXPECT_EQ(warning_texts(f.handler).size(), 4u);
  }
  {
    // Spectral selection only: everything exact in the end.
    prog_fixture f(3);
    f.start_scan({0, 1, 2}, 0, 0, 0, 0);
    for (int c = 0; c < 3; c++) {
      f.start_scan({c}, 1, 5, 0, 0);
      f.start_scan({c}, 6, 63, 0, 0);
    }
    EXPECT_TRUE(f.handler.warnings.empty());
    for (int c = 0; c < 3; c++)
      for (int k = 0; k < 64; k++) EXPECT_EQ(f.obj.coef_progress[c][k], 0) << c << " " << k;
  }
}

}  // namespace
