// Inverse-DCT kernel table: every slot of every CPU level against the
// portable slot, byte for byte, on random, sparse and extreme blocks and
// multiplier tables, at unaligned output positions; and the DC-only shortcut
// of every slot against the kernel's full arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "decode/idct.h"
#include "dsp/idct.h"
#include "dsp/kernel_twins.h"
#include "support/image_oracle.h"
#include "support/memory_source.h"
#include "support/test_errors.h"

namespace {

using tessera::idct_fn;
using tessera::idct_kernels;

enum class table_kind { plain, fast, floating };

struct slot_info {
  idct_fn idct_kernels::*slot;
  const char* name;
  int size;
  table_kind kind;
};

// Every slot of the table; the assertion below makes a new slot fail to
// compile until it is listed here (and so tested).
const slot_info kSlots[] = {
    {&idct_kernels::accurate_8x8, "accurate_8x8", 8, table_kind::plain},
    {&idct_kernels::fast_8x8, "fast_8x8", 8, table_kind::fast},
    {&idct_kernels::float_8x8, "float_8x8", 8, table_kind::floating},
    {&idct_kernels::reduced_4x4, "reduced_4x4", 4, table_kind::plain},
    {&idct_kernels::reduced_2x2, "reduced_2x2", 2, table_kind::plain},
    {&idct_kernels::reduced_1x1, "reduced_1x1", 1, table_kind::plain},
};
static_assert(sizeof(idct_kernels) == std::size(kSlots) * sizeof(idct_fn));

idct_kernels table_for(uint32_t flags) {
  idct_kernels t{};
  tessera::init_idct_kernels(&t, flags);
  return t;
}

// The range-limit mapping the kernels index: m & 1023 read as a signed
// 10-bit value, plus 128, clamped.
const uint8_t* range_limit() {
  static const std::array<uint8_t, 1024> table = [] {
    std::array<uint8_t, 1024> t{};
    for (int m = 0; m < 1024; ++m)
      t[m] = static_cast<uint8_t>(std::clamp((m < 512 ? m : m - 1024) + 128, 0, 255));
    return t;
  }();
  return table.data();
}

// The multiplier table of a slot's kind from 64 quantization values, built as
// the inverse DCT manager builds it.
struct multipliers {
  alignas(32) std::array<int32_t, 64> ints{};
  alignas(32) std::array<float, 64> floats{};
  void build(const std::array<int32_t, 64>& q) {
    for (int i = 0; i < 64; ++i) {
      ints[i] = q[i];
      floats[i] = static_cast<float>(q[i] * tessera::float_idct_factors[i / 8] *
                                     tessera::float_idct_factors[i % 8]);
    }
  }
  std::array<int32_t, 64> fast_from(const std::array<int32_t, 64>& q) const {
    std::array<int32_t, 64> m{};
    for (int i = 0; i < 64; ++i)
      m[i] = static_cast<int32_t>((int64_t{q[i]} * tessera::fast_idct_scales[i] + 2048) >> 12);
    return m;
  }
};

// An output area with odd row stride and a guard pattern around it, so
// unaligned rows are exercised and any byte written outside the square shows.
struct output_area {
  static constexpr int kStride = 83;
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kStride * 10, 0xA5);
  std::vector<uint8_t*> rows;
  explicit output_area(int first_row_offset) {
    for (int r = 0; r < 8; ++r) rows.push_back(bytes.data() + kStride * (r + 1) + first_row_offset);
  }
};

// Runs one slot on one block at a column; returns the whole area.
std::vector<uint8_t> run(idct_fn kernel, const int16_t* block, const void* mult, uint32_t column) {
  static output_area area(3);  // reused: the guard pattern is restored first
  std::fill(area.bytes.begin(), area.bytes.end(), uint8_t{0xA5});
  kernel(block, mult, range_limit(), area.rows.data(), column);
  return area.bytes;
}

const void* table_of(const slot_info& s, const std::array<int32_t, 64>& ints,
                     const std::array<int32_t, 64>& fast, const std::array<float, 64>& floats) {
  switch (s.kind) {
    case table_kind::fast:
      return fast.data();
    case table_kind::floating:
      return floats.data();
    default:
      return ints.data();
  }
}

// Compares every slot of every SIMD level with the portable slot on one block
// and quantization table; returns false after the first difference.
bool twins_agree(const std::vector<std::pair<std::string, idct_kernels>>& levels,
                 const idct_kernels& portable, const std::array<int16_t, 64>& block,
                 const std::array<int32_t, 64>& q, uint32_t column, const std::string& what) {
  multipliers m;
  m.build(q);
  const auto fast = m.fast_from(q);
  for (const slot_info& s : kSlots) {
    const void* mult = table_of(s, m.ints, fast, m.floats);
    const auto want = run(portable.*s.slot, block.data(), mult, column);
    for (const auto& [name, table] : levels) {
      const auto got = run(table.*s.slot, block.data(), mult, column);
      if (got != want) {
        ADD_FAILURE() << s.name << " at " << name << " differs: " << what << " column " << column;
        return false;
      }
    }
  }
  return true;
}

std::vector<std::pair<std::string, idct_kernels>> simd_tables() {
  std::vector<std::pair<std::string, idct_kernels>> out;
  for (const auto& level : tessera_test::simd_levels())
    out.emplace_back(level.name, table_for(level.flags));
  return out;
}

TEST(IdctTwins, EverySlotMatchesThePortableKernelOnRandomAndExtremeBlocks) {
  const auto levels = simd_tables();
  if (levels.empty()) GTEST_SKIP() << "no SIMD level on this processor";
  const idct_kernels portable = table_for(0);
  std::mt19937 rng(2024);
  std::uniform_int_distribution<int> small(-60, 60), any(-32768, 32767), pos(0, 63);
  std::uniform_int_distribution<int> q_small(1, 80), q_any(0, 65535 * 2);
  const uint32_t columns[] = {0, 1, 5, 8, 13};
  std::uniform_int_distribution<int> edge(16000, 16384);
  // Position i lies in rows and columns 0..n - 1.
  auto in_corner = [](int i, int n) { return i / 8 < n && i % 8 < n; };
  for (int trial = 0; trial < 7500; ++trial) {
    // Sparse typical blocks, blocks with zero columns or rows, and values
    // whose products wrap in 32 bits.
    std::array<int16_t, 64> block{};
    const int shape = trial % 15;
    for (int i = 0; i < 64; ++i) {
      int v = 0;
      switch (shape) {
        case 0:
          v = pos(rng) < 12 ? small(rng) : 0;
          break;
        case 1:
          v = i % 8 == 3 || i < 8 ? small(rng) : 0;
          break;
        case 2:
          v = i / 8 == 5 || i % 8 == 0 ? small(rng) : 0;
          break;
        case 3:
          v = any(rng);
          break;
        case 4:
          v = pos(rng) < 3 ? any(rng) : 0;
          break;
        case 5:
          v = i == 0 ? any(rng) : 0;
          break;
        case 6:
          v = i < 8 ? any(rng) : 0;
          break;
        case 7:
          v = i / 8 == 4 || i % 8 == 4 || i == 0 ? small(rng) : 0;
          break;  // row/col 4
        case 8:
          v = (i / 8) % 2 == 0 && (i % 8) % 2 == 0 ? small(rng) : 0;
          break;  // even only
        // Dequantized values at the edge of 16 bits (q = 1 or 2 below):
        // the narrow paths must hand over to the 32-bit ones exactly there.
        case 9:
          v = pos(rng) < 20 ? any(rng) : 0;
          break;
        // Coefficients in rows and columns 0..3 (11, 12) or 0 and 1 (13, 14)
        // only, typical and extreme.
        case 11:
        case 13:
          v = in_corner(i, shape == 11 ? 4 : 2) && pos(rng) < 32 ? small(rng) : 0;
          break;
        case 12:
        case 14:
          v = in_corner(i, shape == 12 ? 4 : 2) ? any(rng) : 0;
          break;
        default:
          v = pos(rng) < 10 ? (pos(rng) < 32 ? edge(rng) : -edge(rng)) : 0;
          break;
      }
      block[i] = static_cast<int16_t>(v);
    }
    std::array<int32_t, 64> q{};
    for (int i = 0; i < 64; ++i) {
      // Extreme 2x2 blocks alternate between wrapping products and the edge
      // of 16 bits.
      if (shape == 3 || shape == 4 || shape == 6 || (shape == 14 && (trial / 15) % 2 == 0)) {
        q[i] = q_any(rng);
      } else if (shape == 9 || shape == 10 || shape == 12 || shape == 14) {
        q[i] = 1 + (trial / 15) % 2;
      } else {
        q[i] = q_small(rng);
      }
    }
    if (!twins_agree(levels, portable, block, q, columns[(trial / 15) % 5],
                     "trial " + std::to_string(trial) + " shape " + std::to_string(shape)))
      return;
  }

  // Extreme blocks: all zero, all max, all min, alternating extremes, and
  // +-2047 DC, with the smallest and largest quantization values.
  std::vector<std::array<int16_t, 64>> blocks(10);
  blocks[1].fill(32767);
  blocks[2].fill(-32768);
  for (int i = 0; i < 64; ++i) blocks[3][i] = static_cast<int16_t>(i % 2 ? 32767 : -32768);
  blocks[4][0] = 2047;
  blocks[5][0] = -2047;
  // With q = 2 or 3 these dequantize to exactly 32768, -32768, -32769 or
  // -32770: at and just outside the edge of 16 bits.
  blocks[6].fill(16384);
  for (int i = 0; i < 64; ++i) blocks[7][i] = static_cast<int16_t>(i % 3 ? 16384 : -16384);
  blocks[8][0] = blocks[8][9] = blocks[8][63] = -16385;
  blocks[8][1] = 16383;
  blocks[9].fill(-10923);  // q = 3: -32769
  for (size_t b = 0; b < blocks.size(); ++b)
    for (int32_t qv : {0, 1, 2, 3, 255, 65535, 131070}) {
      std::array<int32_t, 64> q;
      q.fill(qv);
      ASSERT_TRUE(twins_agree(levels, portable, blocks[b], q, 3,
                              "extreme block " + std::to_string(b) + " q " + std::to_string(qv)));
    }
}

TEST(IdctTwins, DcOnlyShortcutGivesTheFullKernelsBytesAtEveryLevel) {
  // A DC-only block takes the shortcut; the same block with one AC
  // coefficient whose multiplier is 0 has identical dequantized values but
  // goes through the full arithmetic. Both must give the same square, for
  // every DC value a block can carry and a spread of quantization values.
  std::vector<std::pair<std::string, idct_kernels>> levels = simd_tables();
  levels.emplace_back("portable", table_for(0));
  const int32_t qs[] = {1, 2, 3, 5, 8, 16, 57, 99, 255, 1000, 32767, 65535};
  for (const auto& [name, table] : levels)
    for (const slot_info& s : kSlots)
      for (int32_t qv : qs) {
        std::array<int32_t, 64> q;
        q.fill(qv);
        q[9] = 0;
        q[63] = 0;
        multipliers m;
        m.build(q);
        const auto fast = m.fast_from(q);
        const void* mult = table_of(s, m.ints, fast, m.floats);
        for (int dc = -2048; dc <= 2047; ++dc) {
          std::array<int16_t, 64> flat{}, full{};
          flat[0] = full[0] = static_cast<int16_t>(dc);
          full[9] = 1;
          full[63] = -1;
          const auto a = run(table.*s.slot, flat.data(), mult, 7);
          const auto b = run(table.*s.slot, full.data(), mult, 7);
          ASSERT_EQ(a, b) << s.name << " at " << name << " dc " << dc << " q " << qv;
        }
      }
  // And every quantization value with the largest DC magnitudes, where the
  // products wrap.
  for (const auto& [name, table] : levels)
    for (const slot_info& s : kSlots)
      for (int32_t qv = 0; qv <= 65535; qv += 97)
        for (int dc : {-32768, -2048, -1, 1, 2047, 32767}) {
          std::array<int32_t, 64> q;
          q.fill(qv);
          q[63] = 0;
          multipliers m;
          m.build(q);
          const auto fast = m.fast_from(q);
          const void* mult = table_of(s, m.ints, fast, m.floats);
          std::array<int16_t, 64> flat{}, full{};
          flat[0] = full[0] = static_cast<int16_t>(dc);
          full[63] = 5;
          ASSERT_EQ(run(table.*s.slot, flat.data(), mult, 1),
                    run(table.*s.slot, full.data(), mult, 1))
              << s.name << " at " << name << " dc " << dc << " q " << qv;
        }
}

TEST(IdctTwins, EverySlotWritesExactlyItsSquare) {
  std::vector<std::pair<std::string, idct_kernels>> levels = simd_tables();
  levels.emplace_back("portable", table_for(0));
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> v(-200, 200);
  std::array<int32_t, 64> q;
  q.fill(3);
  multipliers m;
  m.build(q);
  const auto fast = m.fast_from(q);
  for (const auto& [name, table] : levels)
    for (const slot_info& s : kSlots)
      for (int shape = 0; shape < 2; ++shape) {  // DC-only and dense
        std::array<int16_t, 64> block{};
        for (int i = 0; i < (shape ? 64 : 1); ++i) block[i] = static_cast<int16_t>(v(rng));
        const uint32_t column = 11;
        const auto bytes =
            run(table.*s.slot, block.data(), table_of(s, m.ints, fast, m.floats), column);
        output_area fresh(3);
        for (size_t i = 0; i < bytes.size(); ++i) {
          const long offset = static_cast<long>(i) - (fresh.rows[0] - fresh.bytes.data());
          const long row = offset >= 0 ? offset / output_area::kStride : -1;
          const long col = offset >= 0 ? offset % output_area::kStride : -1;
          const bool inside = row >= 0 && row < s.size && col >= column && col < column + s.size;
          if (!inside) {
            ASSERT_EQ(bytes[i], 0xA5) << s.name << " at " << name << " wrote byte " << i;
          }
        }
      }
}

TEST(IdctTwins, LibraryRangeLimitTableIsTheMappingTheTwinsCompute) {
  // The twins compute "low 10 bits as a signed number, plus 128, clamped"
  // instead of reading the table; that must be what the library's table holds.
  auto data = tessera_test::read_corpus_file("jpeg/video-001.q50.420.jpeg");
  ASSERT_FALSE(data.empty());
  tessera_test::test_error_handler errors;
  jpeg_decompressor d{};
  d.error_handler = errors.get();
  jpeg_create_decompress(&d);
  tessera_test::memory_source src(data);
  src.attach(&d);
  jpeg_read_header(&d, 1);
  ASSERT_TRUE(jpeg_start_decompress(&d));
  const sample_t* p = d.range_limit + SAMPLE_CENTER;
  for (int m = 0; m < 1024; ++m) ASSERT_EQ(p[m], range_limit()[m]) << m;
  jpeg_abort_decompress(&d);
  jpeg_destroy_decompress(&d);
}

// The slots each level claims to replace (and so the twins the comparisons
// above test there): a level that leaves a claimed slot to the level below,
// or replaces one it does not claim, fails.
TEST(IdctTwins, EachLevelReplacesTheSlotsItClaims) {
  tessera_test::expect_levels_replace_their_claims<tessera::idct_kernels>(
      "idct", tessera::init_idct_kernels,
      {"accurate_8x8", "fast_8x8", "float_8x8", "reduced_4x4", "reduced_2x2", "reduced_1x1"},
      {{"sse41", {"accurate_8x8", "fast_8x8", "float_8x8", "reduced_4x4", "reduced_2x2"}},
       {"avx2", {"accurate_8x8", "fast_8x8", "float_8x8", "reduced_4x4", "reduced_2x2"}}});
}

}  // namespace
