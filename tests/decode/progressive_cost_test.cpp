// Progressive files of a few hundred kilobytes over a 16384x16384 frame,
// whose cost once followed the declared size times the scans instead of
// their data: end-of-band runs over empty blocks, AC refinements of nothing,
// DC refinements without data, a DC scan alone. Each is read to its
// coefficients, which must come out exactly as coded; the work budget
// refuses a file beyond it and lets a real one through.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/decode_harness.h"
#include "support/encode_harness.h"
#include "support/jpeg_builder.h"
#include "support/memory_source.h"

namespace tessera_test {
namespace {

constexpr int kSize = 16384;
constexpr uint32_t kBlocks = kSize / 8;  // per row and per column
constexpr uint32_t kRun = 32767;         // the longest end-of-band run
constexpr int32_t kWorkLimitExceeded = 131;

// Tables of three codes: DC 0 '0', 1 '10'; AC EOB14 (0xE0) '0', run 0
// size 1 '10', EOB '110'.
std::vector<uint8_t> tiny_tables() {
  std::vector<uint8_t> p;
  for (int cls = 0; cls < 2; cls++) {
    p.push_back(static_cast<uint8_t>(cls << 4));
    for (int len = 1; len <= 16; len++) p.push_back(len <= (cls == 0 ? 2 : 3) ? 1 : 0);
    if (cls == 0)
      p.insert(p.end(), {0x00, 0x01});
    else
      p.insert(p.end(), {0xE0, 0x01, 0x00});
  }
  return p;
}

// SOF2 of kSize x kSize with `components` components (ids 1..n, 1x1).
jpeg_builder frame(int components) {
  jpeg_builder b;
  b.soi().dqt_flat(0, 1);
  std::vector<builder_component> comps;
  for (int id = 1; id <= components; id++) comps.push_back({id, 1, 1, 0});
  b.sof(0xC2, kSize, kSize, comps).segment(0xC4, tiny_tables());
  return b;
}

std::vector<int> ids_of(int components) {
  std::vector<int> ids;
  for (int id = 1; id <= components; id++) ids.push_back(id);
  return ids;
}

// A DC first scan of every component (Al = 1) without any data.
void empty_dc_scan(jpeg_builder& b, int components) {
  b.sos(ids_of(components), std::vector<int>(size_t(components), 0), 0, 0, 0x01);
}

// An AC scan of component 1 (band 1..63) made of end-of-band runs of kRun
// blocks over the whole component. `first_block` writes what the block that
// starts each run holds before the run's symbol (or after it, for a
// refinement: `after_run`).
void run_scan(jpeg_builder& b, int ah_al, const std::function<void(bit_writer&)>& first_block,
              const std::function<void(bit_writer&)>& after_run) {
  b.sos({1}, {0}, 1, 63, ah_al);
  bit_writer w(b.bytes);
  for (uint32_t start = 0; start < kBlocks * kBlocks; start += kRun) {
    first_block(w);
    w.put(0, 1);              // EOB14
    w.put(kRun - 16384, 14);  // the run's length beyond 2^14
    after_run(w);
  }
  w.flush();
}

// The coefficient at natural position `k` of block (row, col) of component c.
int16_t coefficient(jpeg_decompressor* d, virt_block_array* arrays, int c, uint32_t row,
                    uint32_t col, int k) {
  jpeg_object_header* h = reinterpret_cast<jpeg_object_header*>(d);
  block_rows rows = h->allocator->access_block_array(h, arrays[c], row, 1, 0);
  return rows[0][col][k];
}

// Run starts fall every kRun blocks in raster order.
bool starts_run(uint32_t row, uint32_t col) { return (row * kBlocks + col) % kRun == 0; }

struct cost_case {
  const char* name;
  int components;
  std::function<void(jpeg_builder&)> scans;
  // Natural position 0 (DC) or 1 of the component's blocks, as coded.
  std::function<int(int c, uint32_t row, uint32_t col)> expected;
  int position;
};

void PrintTo(const cost_case& c, std::ostream* os) { *os << c.name; }

std::vector<cost_case> cost_cases() {
  std::vector<cost_case> cases;
  // A DC scan, an AC first scan with a value of 1 (Al 1) at each run start,
  // then 998 refinement scans whose runs each carry one correction bit, 1
  // from scan 10 on: those blocks end at 3, every other block at 0.
  cases.push_back({"ac_refinement_runs", 1,
                   [](jpeg_builder& b) {
                     empty_dc_scan(b, 1);
                     run_scan(
                         b, 0x01, [](bit_writer& w) { w.put(0b101, 3); }, [](bit_writer&) {});
                     for (int scan = 0; scan < 998; scan++)
                       run_scan(
                           b, 0x10, [](bit_writer&) {},
                           [scan](bit_writer& w) { w.put(scan >= 10 ? 1 : 0, 1); });
                   },
                   [](int, uint32_t row, uint32_t col) { return starts_run(row, col) ? 3 : 0; },
                   1});
  // A DC scan and 999 AC first scans of runs, each storing -1 (Al 0) at the
  // run starts.
  cases.push_back({"ac_first_runs", 1,
                   [](jpeg_builder& b) {
                     empty_dc_scan(b, 1);
                     for (int scan = 0; scan < 999; scan++)
                       run_scan(
                           b, 0x00, [](bit_writer& w) { w.put(0b100, 3); }, [](bit_writer&) {});
                   },
                   [](int, uint32_t row, uint32_t col) { return starts_run(row, col) ? -1 : 0; },
                   1});
  // YCbCr: a DC scan, then 999 DC refinements; the first gives the first
  // MCU's three blocks their bit (1, as Al is 0), the others hold no data.
  cases.push_back({"dc_refinements", 3,
                   [](jpeg_builder& b) {
                     empty_dc_scan(b, 3);
                     for (int scan = 0; scan < 999; scan++) {
                       b.sos({1, 2, 3}, {0, 0, 0}, 0, 0, 0x10);
                       if (scan == 0) {
                         bit_writer w(b.bytes);
                         w.put(0b111, 3);
                         w.put(0, 5);
                       }
                     }
                   },
                   [](int, uint32_t row, uint32_t col) { return row == 0 && col == 0 ? 1 : 0; },
                   0});
  // YCbCr: nothing but a DC scan without data.
  cases.push_back({"dc_scan_alone", 3, [](jpeg_builder& b) { empty_dc_scan(b, 3); },
                   [](int, uint32_t, uint32_t) { return 0; }, 0});
  return cases;
}

std::vector<uint8_t> make_file(const cost_case& c) {
  jpeg_builder b = frame(c.components);
  c.scans(b);
  b.eoi();
  return b.bytes;
}

class ProgressiveCost : public ::testing::TestWithParam<cost_case> {};

TEST_P(ProgressiveCost, CoefficientsComeOutAsCoded) {
  const cost_case& c = GetParam();
  const std::vector<uint8_t> jpeg = make_file(c);
  EXPECT_LT(jpeg.size(), 500u * 1000);
  test_decoder dec;
  memory_source src(jpeg);
  src.attach(dec.get());
  ASSERT_EQ(jpeg_read_header(dec.get(), 1), HEADER_IMAGE_FOUND);
  // Well within the default budget: the runs pass over empty blocks.
  tessera_set_max_work(dec.get(), TESSERA_DEFAULT_MAX_WORK);
  virt_block_array* arrays = jpeg_read_coefficients(dec.get());
  ASSERT_NE(arrays, nullptr);
  // Every block of the first two rows, the last row, and the blocks around
  // every run start in between.
  int checked = 0;
  for (int comp = 0; comp < c.components; comp++) {
    auto check = [&](uint32_t row, uint32_t col) {
      ASSERT_EQ(coefficient(dec.get(), arrays, comp, row, col, c.position),
                c.expected(comp, row, col))
          << "component " << comp << " block " << row << "," << col;
      checked++;
    };
    for (uint32_t row : {0u, 1u, kBlocks - 1})
      for (uint32_t col = 0; col < kBlocks; col++) check(row, col);
    for (uint32_t start = 0; start < kBlocks * kBlocks; start += kRun)
      for (uint32_t at = start > 0 ? start - 1 : 0; at <= start + 1; at++)
        check(at / kBlocks, at % kBlocks);
  }
  EXPECT_GT(checked, 0);
  jpeg_finish_decompress(dec.get());
}

INSTANTIATE_TEST_SUITE_P(Files, ProgressiveCost, ::testing::ValuesIn(cost_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// The budget counts the blocks actually decoded: the refinement file decodes
// one block per run and scan (about 130 thousand), so a smaller budget stops
// it, with the count and the limit in the message.
TEST(WorkBudget, RefusesBeyondTheLimit) {
  const std::vector<uint8_t> jpeg = make_file(cost_cases()[0]);
  test_decoder dec;
  memory_source src(jpeg);
  src.attach(dec.get());
  jpeg_read_header(dec.get(), 1);
  tessera_set_max_work(dec.get(), 50000);
  EXPECT_JPEG_ERROR_TEXT(jpeg_read_coefficients(dec.get()), kWorkLimitExceeded,
                         "Work limit exceeded: 50001 blocks decoded, the limit is 50000");
}

// Restart intervals of one MCU whose data are all missing: every scan's data
// end at the next scan header, so every later interval finds that header
// where its restart marker should be. Huffman and arithmetic coded, the
// scans add nothing after their first block, and the file decodes within a
// budget of one scan's blocks (it once cost every block of every scan,
// about a minute for a 13-kilobyte file under the default budget).
TEST(WorkBudget, ScansWhoseDataEndedPassOverTheirRestartIntervals) {
  for (int sof : {0xC2, 0xCA}) {
    SCOPED_TRACE(sof);
    jpeg_builder b;
    b.soi().dqt_flat(0, 1).dri(1).sof(sof, kSize, kSize, {{1, 1, 1, 0}});
    if (sof == 0xC2) b.segment(0xC4, tiny_tables());
    b.sos({1}, {0}, 0, 0, 0x01);
    for (int scan = 0; scan < 20; scan++) {
      b.sos({1}, {0}, 1, 63, 0x01);
      b.sos({1}, {0}, 0, 0, 0x10);
    }
    b.eoi();
    test_decoder dec;
    memory_source src(b.bytes);
    src.attach(dec.get());
    ASSERT_EQ(jpeg_read_header(dec.get(), 1), HEADER_IMAGE_FOUND);
    tessera_set_max_work(dec.get(), uint64_t{kBlocks} * kBlocks);
    virt_block_array* arrays = jpeg_read_coefficients(dec.get());
    ASSERT_NE(arrays, nullptr);
    // The first block is decoded from zero bits (which an arithmetic decoder
    // may read as values); the blocks after it are left as they were.
    for (uint32_t at : {1u, kBlocks, kBlocks * kBlocks - 1})
      for (int k : {0, 1})
        EXPECT_EQ(coefficient(dec.get(), arrays, 0, at / kBlocks, at % kBlocks, k), 0) << at;
    jpeg_finish_decompress(dec.get());
  }
}

// A real progressive image decodes the same within a budget of its own size
// (blocks times the scans that code them) and not below it.
TEST(WorkBudget, RealImageWithinItsBudget) {
  encode_options o;
  o.progressive = true;
  const std::vector<uint8_t> jpeg = compress_image(synthetic_bgrx(96, 64, 3), o);
  const decoded_image reference = decode_memory(jpeg);
  decode_options roomy;
  roomy.max_work = TESSERA_DEFAULT_MAX_WORK;
  EXPECT_EQ(decode_memory(jpeg, roomy).pixels, reference.pixels);
  decode_options tight;
  tight.max_work = 100;
  EXPECT_JPEG_ERROR(decode_memory(jpeg, tight), kWorkLimitExceeded);
}

}  // namespace
}  // namespace tessera_test
