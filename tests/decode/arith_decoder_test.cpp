// The arithmetic decoder and encoder against an independent decoder written
// from the flowcharts (tests/support/arith_reference), against their Huffman
// twins, through a source that suspends before every byte, and with the
// conditioning tables of DAC segments.
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "decode/arith_decision.h"
#include "frame/arith_codes.h"
#include "support/arith_reference.h"
#include "support/decode_harness.h"
#include "support/encode_harness.h"
#include "support/transcode_harness.h"
#include "tessera/tessera.h"

namespace {

using namespace tessera_test;
using bytes = std::vector<uint8_t>;

size_t count_marker(const bytes& jpeg, uint8_t code) {
  size_t n = 0;
  for (size_t i = 2; i + 1 < jpeg.size(); i++) n += jpeg[i] == 0xFF && jpeg[i + 1] == code;
  return n;
}

struct arith_case {
  const char* name;
  int h0, v0;
  bool gray;
  bool progressive;
  uint32_t restart_interval;
  int quality;
  // Conditioning of slots 0 and 1: L, U, Kx (0 = the default).
  int lower, upper, kx;
};

const arith_case kCases[] = {
    {"4:2:0 sequential", 2, 2, false, false, 0, 75, 0, 0, 0},
    {"4:2:2 sequential, restarts", 2, 1, false, false, 5, 90, 0, 0, 0},
    {"4:4:4 progressive", 1, 1, false, true, 0, 75, 0, 0, 0},
    {"4:2:0 progressive, restarts", 2, 2, false, true, 3, 60, 0, 0, 0},
    {"gray sequential, restart every MCU", 1, 1, true, false, 1, 95, 0, 0, 0},
    {"gray progressive", 1, 1, true, true, 0, 98, 0, 0, 0},
    {"4:4:0, conditioning L 2 U 6 Kx 12", 1, 2, false, false, 2, 85, 2, 6, 12},
    {"4:1:1 progressive, conditioning L 0 U 0 Kx 1", 4, 1, false, true, 0, 80, 0, 0, 1},
    {"4:2:0 high quality, conditioning L 5 U 15 Kx 63", 2, 2, false, false, 0, 100, 5, 15, 63},
};

bytes compress_case(const arith_case& c, bool arithmetic) {
  encode_options o;
  o.h0 = c.h0;
  o.v0 = c.v0;
  o.progressive = c.progressive;
  o.restart_interval = c.restart_interval;
  o.quality = c.quality;
  o.arithmetic = arithmetic;
  o.optimize = true;
  if (c.gray) {
    o.input_space = CS_GRAY;
    o.file_space = CS_GRAY;
  }
  if (c.kx != 0) {
    o.before_start = [c](jpeg_compressor* obj) {
      for (int slot = 0; slot < 2; slot++) {
        obj->arith_dc_lower[slot] = static_cast<uint8_t>(c.lower);
        obj->arith_dc_upper[slot] = static_cast<uint8_t>(c.upper);
        obj->arith_ac_kx[slot] = static_cast<uint8_t>(c.kx);
      }
    };
  }
  return compress_image(c.gray ? synthetic_gray(75, 53, 7) : synthetic_bgrx(75, 53, 7), o);
}

TEST(ArithCoding, ReferenceDecoderAndHuffmanTwinAgree) {
  for (const arith_case& c : kCases) {
    SCOPED_TRACE(c.name);
    const bytes arith = compress_case(c, true);
    const bytes huffman = compress_case(c, false);
    ASSERT_EQ(count_marker(arith, c.progressive ? 0xCA : 0xC9), 1u);
    EXPECT_EQ(count_marker(arith, 0xCC) != 0,
              c.kx != 0 && !(c.lower == 0 && c.upper == 1 && c.kx == 5));
    const coef_image ours = read_coefficient_image(arith);
    expect_same_coefficients(reference_arith_decode(arith), ours);
    expect_same_coefficients(read_coefficient_image(huffman), ours);
    for (uint32_t denominator : {1u, 4u, 8u}) {
      decode_options o;
      o.scale_denominator = denominator;
      const decoded_image a = decode_memory(arith, o);
      const decoded_image h = decode_memory(huffman, o);
      EXPECT_TRUE(a.pixels == h.pixels) << "twins decode differently at 1/" << denominator;
      EXPECT_TRUE(a.warning_codes.empty());
    }
  }
}

TEST(ArithCoding, ReferenceDecodesCorpusTranscodes) {
  for (const char* file : {"jpeg/tower_progressive.jpg", "jpeg/video-001.cmyk.jpeg",
                           "jpeg/video-001.q50.411.progressive.jpeg"}) {
    SCOPED_TRACE(file);
    const bytes source = read_corpus_file(file);
    for (bool progressive : {false, true}) {
      transcode_request request;
      request.configure_destination = [progressive](jpeg_compressor* dst) {
        dst->use_arithmetic = 1;
        dst->restart_interval = 11;
        if (progressive) jpeg_simple_progression(dst);
      };
      const bytes arith = transcode_jpeg(source, request);
      expect_same_coefficients(reference_arith_decode(arith), read_coefficient_image(source));
    }
  }
}

TEST(ArithCoding, SuspendingSourceByteAtATime) {
  for (const arith_case& c : {kCases[1], kCases[3], kCases[6]}) {
    SCOPED_TRACE(c.name);
    const bytes arith = compress_case(c, true);
    const decoded_image one_shot = decode_memory(arith);
    decode_options buffered;
    buffered.buffered = true;
    for (const decode_options& o : {decode_options{}, buffered}) {
      const decoded_image byte_wise = decode_suspending(arith, o);
      EXPECT_TRUE(byte_wise.pixels == one_shot.pixels);
      EXPECT_TRUE(byte_wise.warning_codes.empty());
      EXPECT_GE(byte_wise.suspensions, static_cast<long>(arith.size()) - 2);
    }
  }
}

// Fill bytes (0xFF) before a marker take buffered bytes but no coded data:
// a source that holds many of them and then suspends in their midst must
// find the MCU's state saved, however many bytes it held.
TEST(ArithCoding, SuspendingAmidFillBytes) {
  const struct {
    const char* name;
    arith_case c;
    int before;  // the marker the fill bytes go before: its 1-based occurrence
    uint8_t marker;
  } cases[] = {
      {"before EOI", kCases[5], 1, 0xD9},
      {"before the next scan", kCases[2], 3, 0xDA},
      {"before a restart marker", kCases[4], 5, 0xD3},
  };
  constexpr size_t kFill = 8192;  // beyond what a block of one MCU can use
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    bytes jpeg = compress_case(t.c, true);
    size_t at = 0;
    for (int seen = 0; at + 1 < jpeg.size(); at++)
      if (jpeg[at] == 0xFF && jpeg[at + 1] == t.marker && ++seen == t.before) break;
    ASSERT_LT(at + 1, jpeg.size());
    jpeg.insert(jpeg.begin() + static_cast<std::ptrdiff_t>(at), kFill, 0xFF);
    const decoded_image whole = decode_memory(jpeg);
    EXPECT_TRUE(whole.warning_codes.empty());
    // Every byte up to the end of the run but a few, then one at a time.
    const decoded_image split = decode_suspending(jpeg, {}, at + kFill - 64);
    EXPECT_TRUE(split.pixels == whole.pixels);
    EXPECT_EQ(split.warning_codes, whole.warning_codes);
    EXPECT_GT(split.suspensions, 0);
  }
}

// Damage the decoder cannot see as such decodes to the end: a segment that
// runs out early and an impossible value each give one warning and zero
// coefficients until the next restart marker.
TEST(ArithCoding, DamagedSegmentsWarnAndRecoverAtRestarts) {
  arith_case c = kCases[1];
  c.restart_interval = 2;
  const bytes good = compress_case(c, true);
  const decoded_image reference = decode_memory(good);
  std::vector<size_t> rst;
  for (size_t i = 0; i + 1 < good.size(); i++)
    if (good[i] == 0xFF && good[i + 1] >= 0xD0 && good[i + 1] <= 0xD7) rst.push_back(i);
  ASSERT_GT(rst.size(), 6u);
  // Cut most of the segment before the fourth restart marker.
  bytes cut(good.begin(), good.begin() + static_cast<long>(rst[2] + 4));
  cut.insert(cut.end(), good.begin() + static_cast<long>(rst[3]), good.end());
  const decoded_image out = decode_memory(cut);
  EXPECT_EQ(out.pixels.size(), reference.pixels.size());
  ASSERT_FALSE(out.warning_codes.empty());
  EXPECT_EQ(out.warning_codes[0], 117);  // premature end of data segment
  // The rows after the damaged interval's MCU row are intact again.
  const size_t row = static_cast<size_t>(reference.width) * 4;
  const size_t tail = reference.pixels.size() - 16 * row;
  EXPECT_TRUE(std::equal(out.pixels.begin() + static_cast<long>(tail), out.pixels.end(),
                         reference.pixels.begin() + static_cast<long>(tail)));
}

// A restart marker missing mid-scan: the data after its place are counted
// as extraneous bytes, the marker found instead is reported, the interval
// that follows it decodes as empty, and later intervals are intact again. A
// restart number far off is taken as the one expected, with a warning.
TEST(ArithCoding, MissingOrMisnumberedRestartMarkers) {
  struct damage_case {
    const char* name;
    arith_case base;
    bool drop;  // the marker is removed; otherwise renumbered
    bool lossless;
    bool tail_intact;  // the last 16 rows decode as the undamaged file
  };
  const damage_case cases[] = {
      {"sequential, missing", kCases[1], true, false, true},
      {"sequential, misnumbered", kCases[1], false, true, true},
      {"progressive, missing", kCases[3], true, false, false},
      {"progressive, misnumbered", kCases[3], false, true, true},
  };
  for (const damage_case& c : cases) {
    SCOPED_TRACE(c.name);
    const bytes good = compress_case(c.base, true);
    const decoded_image reference = decode_memory(good);
    std::vector<size_t> rst;
    for (size_t i = 0; i + 1 < good.size(); i++)
      if (good[i] == 0xFF && good[i + 1] >= 0xD0 && good[i + 1] <= 0xD7) rst.push_back(i);
    ASSERT_GT(rst.size(), 3u);
    bytes damaged = good;
    if (c.drop)
      damaged.erase(damaged.begin() + static_cast<long>(rst[2]),
                    damaged.begin() + static_cast<long>(rst[2] + 2));
    else
      damaged[rst[2] + 1] = static_cast<uint8_t>(0xD0 + ((damaged[rst[2] + 1] + 4) & 7));
    const decoded_image out = decode_memory(damaged);
    ASSERT_EQ(out.pixels.size(), reference.pixels.size());
    // Extraneous bytes (116) before the marker found, then that marker (121).
    const std::vector<int32_t> expected =
        c.drop ? std::vector<int32_t>{116, 121} : std::vector<int32_t>{121};
    EXPECT_EQ(out.warning_codes, expected);
    EXPECT_EQ(out.pixels == reference.pixels, c.lossless);
    const size_t row = static_cast<size_t>(reference.width) * 4;
    const size_t tail = reference.pixels.size() - 16 * row;
    if (c.tail_intact) {
      EXPECT_TRUE(std::equal(out.pixels.begin() + static_cast<long>(tail), out.pixels.end(),
                             reference.pixels.begin() + static_cast<long>(tail)));
    }
  }
}

// The steps of a decision on its chain against their plain forms, for every
// Qe of the estimator and intervals across the whole range a decision sees
// (with the exchange boundary A = 2 Qe): the lower part's shift from two
// comparisons is its count of leading zeros, and the x86-64 choice of the
// part agrees with the portable one for codes at and around the boundary.
TEST(ArithDecision, PartShiftAndChoiceMatchTheirPlainForms) {
  using tessera::kArithWindowShift;
  for (const tessera::qe_state& state : tessera::kQeStates) {
    SCOPED_TRACE(state.qe);
    const uint64_t qe = uint64_t{state.qe} << kArithWindowShift;
    std::vector<uint32_t> intervals = {0x10000, 2u * state.qe - 1, 2u * state.qe,
                                       2u * state.qe + 1};
    for (uint32_t a = 0x8000; a < 0x10000; a += 37) intervals.push_back(a);
    for (const uint32_t a16 : intervals) {
      if (a16 < 0x8000 || a16 > 0x10000) continue;
      const uint64_t a = uint64_t{a16} << kArithWindowShift;
      const uint64_t lower = a - qe;
      const int32_t shift = tessera::lower_part_shift(a, qe);
      ASSERT_EQ(shift, std::countl_zero(lower) - 1) << a16;
      for (const uint64_t code : {uint64_t{0}, lower - 1, lower, lower + 1, a - 1, lower / 2}) {
        uint64_t c1 = code, c2 = code, interval1 = qe, interval2 = qe;
        int32_t n1 = 7, n2 = 7;
        const bool in_lower1 = tessera::choose_part(c1, lower, interval1, n1, shift);
        const bool in_lower2 = tessera::choose_part_portable(c2, lower, interval2, n2, shift);
        ASSERT_EQ(in_lower1, code < lower) << a16 << " " << code;
        ASSERT_EQ(in_lower1, in_lower2);
        ASSERT_EQ(c1, c2);
        ASSERT_EQ(c1, in_lower2 ? code : code - lower);
        ASSERT_EQ(interval1, interval2);
        ASSERT_EQ(interval1, in_lower2 ? lower : qe);
        ASSERT_EQ(n1, n2);
        ASSERT_EQ(n1, in_lower2 ? shift : 7);
      }
    }
  }
}

}  // namespace
