// Per-kernel speed: every slot of every kernel family on a typical workload
// (rows of a 2560-pixel-wide image, a stripe of blocks), at the portable
// level and at each level the machine has that replaced the slot. Per slot:
// the portable time per call and, per level, portable time / level time.
//   codec_bench kernels [runs (default 7)] [part of a family or slot name]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "decode/idct.h"
#include "dsp/color_decode.h"
#include "dsp/color_encode.h"
#include "dsp/cpu.h"
#include "dsp/downsample.h"
#include "dsp/entropy_prep.h"
#include "dsp/fdct.h"
#include "dsp/idct.h"
#include "dsp/kernel_levels.h"
#include "dsp/pixel_pack.h"
#include "dsp/upsample.h"

namespace {

using namespace tessera;

constexpr uint32_t kWidth = 2560;         // samples of a full-resolution row
constexpr uint32_t kBlocks = kWidth / 8;  // blocks of a stripe
// One timed run covers this many calls; the printed portable time is divided by it again, and in
// the ratios it cancels out.
constexpr int kRepeats = 64;              // calls per timed run

// Inputs shared by every workload: random samples (wide enough for the
// smoothing filters' neighbours), sparse coefficient blocks as photos give
// them, and the conversion tables.
struct workload_data {
  // Each buffer holds 4 * 2560 + 64 = 10304 bytes: a row of four-byte pixels (10240), the 16 bytes
  // that row() skips in front, and 48 spare bytes behind. A case that reads more or starts further
  // in must stay within that.
  std::vector<uint8_t> rows[4];
  std::vector<uint8_t> out, out2;
  std::vector<int16_t> blocks;
  int32_t quant[64], fast_mult[64];
  float float_mult[64];
  uint8_t limit[1024];
  uint8_t clamp[1024];  // the color tables' range limit, indexed from -384
  int32_t red[256], blue[256], green_cr[256], green_cb[256];
  // Holds the addresses of arrays in this same object, so a copied workload_data would still point
  // into the old one; the cases take it by reference.
  ycc_tables tables{};
  std::vector<int32_t> encode_tables;
  fdct_int_divisors divisors{};
  float reciprocals[64];
  coef_block coefs[kBlocks];
  // One workspace per block of the stripe, so the in-place transforms of a
  // run are independent calls rather than one chain through memory.
  std::vector<int32_t> workspaces;
  std::vector<float> float_workspaces;
  workload_data() {
    // The fixed seed gives the same inputs in each run of the program, so times of different
    // builds can be compared. One generator feeds all buffers in turn, so an added draw changes
    // the data filled after it.
    std::mt19937 rng(7);
    for (auto& r : rows) {
      r.resize(4 * kWidth + 64);
      for (auto& v : r) v = static_cast<uint8_t>(rng());
    }
    out.resize(4 * kWidth + 64);
    out2.resize(4 * kWidth + 64);
    blocks.resize(64 * kBlocks);
    for (size_t i = 0; i < blocks.size(); ++i) {
      const size_t k = i % 64;
      // Position 0 gets -100 to 99, positions 1 to 19 get -10 to 10 about one time in three, and
      // the rest stay 0, which leaves about six nonzero values besides the first. The casts to int
      // come before the subtraction because rng() is unsigned.
      blocks[i] =
          static_cast<int16_t>(k == 0                       ? static_cast<int>(rng() % 200) - 100
                               : (k < 20 && rng() % 3 == 0) ? static_cast<int>(rng() % 21) - 10
                                                            : 0);
    }
    for (int i = 0; i < 64; ++i) {
      quant[i] = 2 + i / 4;
      // Adding 2048, half of 4096, before the shift by 12 rounds to the nearest integer instead of
      // down. The product is taken in 64 bits to keep it from overflowing ahead of the shift.
      fast_mult[i] = static_cast<int32_t>((int64_t{quant[i]} * fast_idct_scales[i] + 2048) >> 12);
      float_mult[i] =
          static_cast<float>(quant[i] * float_idct_factors[i / 8] * float_idct_factors[i % 8]);
      reciprocals[i] = 1.0f / static_cast<float>(8 * quant[i]);
    }
    for (int m = 0; m < 1024; ++m) {
      // Reads m as a 10-bit two's complement number, adds 128 and clamps to a byte: m = 0 gives
      // 128, 127 to 511 give 255, 512 to 896 give 0, and 1023 stands for -1 and gives 127.
      const int v = (m < 512 ? m : m - 1024) + 128;
      limit[m] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
    workspaces.resize(64 * kBlocks);
    float_workspaces.resize(64 * kBlocks);
    for (size_t i = 0; i < workspaces.size(); ++i) {
      // Starts in the range of 8-bit samples with 128 subtracted, as a forward DCT takes them; the
      // float workspace begins with the same values.
      workspaces[i] = static_cast<int32_t>(rng() % 256) - 128;
      float_workspaces[i] = static_cast<float>(workspaces[i]);
    }
    fill_ycc_tables(red, blue, green_cr, green_cb);
    for (int i = 0; i < 1024; ++i)
      clamp[i] = static_cast<uint8_t>(i < 384 ? 0 : i > 639 ? 255 : i - 384);
    // The limit pointer is set 384 entries in, so indexes -384 to 639 stay inside clamp: -5
    // reaches entry 379 and gives 0, 300 reaches entry 684 and gives 255.
    tables = {red, blue, green_cr, green_cb, clamp + 384};
    encode_tables.resize(8 * 256);
    fill_color_encode_tables(encode_tables.data());
    int32_t d[64];
    for (int i = 0; i < 64; ++i) d[i] = 8 * quant[i];
    build_fdct_int_divisors(&divisors, d);
  }
  const uint8_t* row(int i, size_t offset = 16) const { return rows[i].data() + offset; }
};

// bench_family pairs case s with entry s of slot_pointers(), so a family's cases must be listed in
// the order of its table's slots, with none left out in between. A case out of order would still
// run its own kernel, but the test for a replaced slot would look at another one and time or skip
// the wrong levels.
template <class Table>
struct slot_case {
  const char* name;
  std::function<void(const Table&, workload_data&)> run;
};

// Times each slot at the portable level and at every level that replaced it.
template <class Table, class Init>
void bench_family(const char* family, Init init, const std::vector<slot_case<Table>>& cases,
                  workload_data& data, int runs, const char* filter) {
  std::vector<std::pair<std::string, Table>> tables;
  Table portable{};
  // Flags of 0 ask for no CPU feature, which leaves the portable kernels. This entry has to be
  // first, since the loop over the tables takes its time as the base of the ratios.
  init(&portable, 0u);
  tables.emplace_back("portable", portable);
  for (const tessera_test::cpu_level& level : tessera_test::simd_levels()) {
    Table t{};
    init(&t, level.flags);
    tables.emplace_back(level.name, t);
  }
  for (size_t s = 0; s < cases.size(); ++s) {
    const std::string full = std::string(family) + " " + cases[s].name;
    // A case-sensitive search in the family and slot name together: "h2v1" picks cases from both
    // upsample and downsample, "idct fast" picks a single one.
    if (filter != nullptr && full.find(filter) == std::string::npos) continue;
    double portable_seconds = 0;
    std::printf("%-36s", full.c_str());
    for (size_t l = 0; l < tables.size(); ++l) {
      const void* here = tessera_test::slot_pointers(tables[l].second)[s];
      // Compared with the level just before, not with portable: when two successive levels share a
      // kernel, the second prints "-" instead of timing the same function again. Level 0 is
      // exempt, so portable_seconds is set before a ratio needs it.
      if (l > 0 && here == tessera_test::slot_pointers(tables[l - 1].second)[s]) {
        std::printf("  %8s %6s", tables[l].first.c_str(), "-");
        continue;
      }
      const double seconds = tessera_bench::best_seconds(runs, [&] {
        for (int i = 0; i < kRepeats; ++i) cases[s].run(tables[l].second, data);
      });
      if (l == 0) {
        portable_seconds = seconds;
        // A call here is one call of run; for a case that loops over blocks that is the whole pass
        // of 320 kernel calls. A best run of 0.00064 s prints as 10.00 us, and a level that takes
        // 0.00016 s then prints as 4.00x.
        std::printf("  %9.2f us", 1e6 * seconds / kRepeats);
      } else {
        std::printf("  %8s %5.2fx", tables[l].first.c_str(), portable_seconds / seconds);
      }
    }
    std::printf("\n");
  }
}

void idct_cases(workload_data& d, int runs, const char* filter) {
  // Builds a case from a slot. `which` picks the multiplier table: 1 for fast_mult, 2 for
  // float_mult, otherwise quant. It has to fit the transform, because the table is passed as const
  // void* and a wrong pairing still compiles.
  auto over_blocks = [](idct_fn idct_kernels::*slot, int which) {
    return [slot, which](const idct_kernels& k, workload_data& w) {
      uint8_t* rows[8];
      // Rows lie 8 * 320 / 2 = 1280 bytes apart, so the eight take 10240 bytes and fit in out.
      for (int r = 0; r < 8; ++r) rows[r] = w.out.data() + r * 8 * kBlocks / 2;
      const void* mult = which == 1   ? static_cast<const void*>(w.fast_mult)
                         : which == 2 ? static_cast<const void*>(w.float_mult)
                                      : static_cast<const void*>(w.quant);
      // The column wraps at 1280: block 159 goes to column 1272 and block 160 back to 0. The
      // second half of the stripe overwrites the first, which keeps each block inside its rows.
      for (uint32_t b = 0; b < kBlocks; ++b)
        (k.*slot)(w.blocks.data() + 64 * b, mult, w.limit + 128, rows, (b * 8) % (4 * kBlocks));
    };
  };
  bench_family<idct_kernels>("idct", init_idct_kernels,
                             {{"accurate_8x8", over_blocks(&idct_kernels::accurate_8x8, 0)},
                              {"fast_8x8", over_blocks(&idct_kernels::fast_8x8, 1)},
                              {"float_8x8", over_blocks(&idct_kernels::float_8x8, 2)},
                              {"reduced_4x4", over_blocks(&idct_kernels::reduced_4x4, 0)},
                              {"reduced_2x2", over_blocks(&idct_kernels::reduced_2x2, 0)},
                              {"reduced_1x1", over_blocks(&idct_kernels::reduced_1x1, 0)}},
                             d, runs, filter);
}

void color_decode_cases(workload_data& d, int runs, const char* filter) {
  auto row = [](color_row_fn color_decode_kernels::*slot) {
    return [slot](const color_decode_kernels& k, workload_data& w) {
      const uint8_t* planes[4] = {w.row(0), w.row(1), w.row(2), w.row(3)};
      (k.*slot)(&w.tables, planes, w.out.data(), kWidth);
    };
  };
  using K = color_decode_kernels;
  bench_family<K>("color_decode", init_color_decode_kernels,
                  {{"ycc_to_bgrx", row(&K::ycc_to_bgrx)},
                   {"ycck_to_cmyk", row(&K::ycck_to_cmyk)},
                   {"gray_to_bgrx", row(&K::gray_to_bgrx)},
                   {"interleave_3", row(&K::interleave_3)},
                   {"interleave_4", row(&K::interleave_4)}},
                  d, runs, filter);
}

void upsample_cases(workload_data& d, int runs, const char* filter) {
  using K = upsample_kernels;
  // Has to stay constexpr: the lambdas below use it without capturing it.
  constexpr uint32_t half = kWidth / 2;
  bench_family<K>(
      "upsample", init_upsample_kernels,
      {{"fancy_h2v1",
        [](const K& k, workload_data& w) { k.fancy_h2v1(w.row(0), w.out.data(), half); }},
       {"fancy_h2v2",
        [](const K& k, workload_data& w) { k.fancy_h2v2(w.row(0), w.row(1), w.out.data(), half); }},
       {"replicate_h2",
        [](const K& k, workload_data& w) { k.replicate_h2(w.row(0), w.out.data(), kWidth); }},
       {"merged_h2v1",
        [](const K& k, workload_data& w) {
          k.merged_h2v1(&w.tables, w.row(0), w.row(1), w.row(2), w.out.data(), kWidth);
        }},
       {"merged_h2v2",
        [](const K& k, workload_data& w) {
          // Two luma rows go in and two pixel rows come out, hence out2; the time per call covers
          // twice the pixels of merged_h2v1.
          k.merged_h2v2(&w.tables, w.row(0), w.row(3), w.row(1), w.row(2), w.out.data(),
                        w.out2.data(), kWidth);
        }},
       {"fancy_h2v1_bgrx",
        [](const K& k, workload_data& w) {
          const uint8_t* chroma[4] = {w.row(1), w.row(1), w.row(2), w.row(2)};
          k.fancy_h2v1_bgrx(&w.tables, w.row(0), chroma, w.out.data(), kWidth, half);
        }},
       {"fancy_h2v2_bgrx",
        [](const K& k, workload_data& w) {
          // Row 0 is taken by the luma, which leaves three rows for four entries, so row 3 serves
          // again from offset 100, where its samples differ from those of the second entry.
          const uint8_t* chroma[4] = {w.row(1), w.row(3), w.row(2), w.row(3, 100)};
          k.fancy_h2v2_bgrx(&w.tables, w.row(0), chroma, w.out.data(), kWidth, half);
        }}},
      d, runs, filter);
}

void color_encode_cases(workload_data& d, int runs, const char* filter) {
  using K = color_encode_kernels;
  auto row = [](color_encode_row K::*slot) {
    return [slot](const K& k, workload_data& w) {
      sample_t* planes[4] = {w.out.data(), w.out.data() + kWidth, w.out.data() + 2 * kWidth,
                             w.out.data() + 3 * kWidth};
      (k.*slot)(w.encode_tables.data(), w.row(0), planes, kWidth);
    };
  };
  bench_family<K>("color_encode", init_color_encode_kernels,
                  {{"bgrx_to_ycc", row(&K::bgrx_to_ycc)},
                   {"bgrx_to_gray", row(&K::bgrx_to_gray)},
                   {"cmyk_to_ycck", row(&K::cmyk_to_ycck)},
                   {"deinterleave3", row(&K::deinterleave3)},
                   {"deinterleave4", row(&K::deinterleave4)},
                   {"extract_channel",
                    [](const K& k, workload_data& w) {
                      k.extract_channel(w.row(0), w.out.data(), kWidth, 1, 4);
                    }}},
                  d, runs, filter);
}

void downsample_cases(workload_data& d, int runs, const char* filter) {
  using K = downsample_kernels;
  auto row = [](downsample_row K::*slot, uint32_t cols) {
    return [slot, cols](const K& k, workload_data& w) {
      // The kernel gets rows + 1, so a smoothing filter finds a row above at index -1 and one
      // below a pair of rows at index 2. Neighbours to the left come from the 16 bytes that row()
      // leaves in front.
      const sample_t* rows[4] = {w.row(0), w.row(1), w.row(2), w.row(3)};
      (k.*slot)(rows + 1, w.out.data(), cols, 30);
    };
  };
  bench_family<K>("downsample", init_downsample_kernels,
                  {{"h2v1", row(&K::h2v1, kWidth / 2)},
                   {"h2v2", row(&K::h2v2, kWidth / 2)},
                   {"smooth_h2v2", row(&K::smooth_h2v2, kWidth / 2)},
                   {"smooth_fullsize", row(&K::smooth_fullsize, kWidth)}},
                  d, runs, filter);
}

void fdct_cases(workload_data& d, int runs, const char* filter) {
  using K = fdct_kernels;
  auto stripe = [](fdct_int_blocks K::*slot) {
    return [slot](const K& k, workload_data& w) {
      const sample_t* rows[8];
      // Four buffers serve as eight rows: rows r and r + 4 share a buffer but start 32 bytes
      // apart, so their samples differ. The last row starts at 56, and its 2560 samples end well
      // inside the buffer.
      for (int r = 0; r < 8; ++r) rows[r] = w.rows[r % 4].data() + 8 * r;
      (k.*slot)(rows, 0, w.coefs, kBlocks, &w.divisors);
    };
  };
  bench_family<K>("fdct", init_fdct_kernels,
                  {{"llm_int",
                    [](const K& k, workload_data& w) {
                      for (uint32_t b = 0; b < kBlocks; ++b)
                        k.llm_int(w.workspaces.data() + 64 * b);
                    }},
                   {"aan_int",
                    [](const K& k, workload_data& w) {
                      for (uint32_t b = 0; b < kBlocks; ++b)
                        k.aan_int(w.workspaces.data() + 64 * b);
                    }},
                   {"aan_float",
                    [](const K& k, workload_data& w) {
                      for (uint32_t b = 0; b < kBlocks; ++b)
                        k.aan_float(w.float_workspaces.data() + 64 * b);
                    }},
                   {"quantize_int",
                    [](const K& k, workload_data& w) {
                      for (uint32_t b = 0; b < kBlocks; ++b)
                        k.quantize_int(w.workspaces.data() + 64 * b, w.coefs[b], &w.divisors);
                    }},
                   {"llm_int_blocks", stripe(&K::llm_int_blocks)},
                   {"aan_int_blocks", stripe(&K::aan_int_blocks)},
                   {"aan_float_blocks",
                    [](const K& k, workload_data& w) {
                      const sample_t* rows[8];
                      for (int r = 0; r < 8; ++r) rows[r] = w.rows[r % 4].data() + 8 * r;
                      // Takes float reciprocals where the integer kernels take the divisors, so it
                      // cannot go through `stripe` and repeats the row setup.
                      k.aan_float_blocks(rows, 0, w.coefs, kBlocks, w.reciprocals);
                    }}},
                  d, runs, filter);
}

void entropy_prep_cases(workload_data& d, int runs, const char* filter) {
  using K = entropy_prep_kernels;
  bench_family<K>("entropy_prep", init_entropy_prep_kernels,
                  {{"zigzag_nonzero",
                    [](const K& k, workload_data& w) {
                      uint64_t sum = 0;
                      for (uint32_t b = 0; b < kBlocks; ++b)
                        sum += k.zigzag_nonzero(w.blocks.data() + 64 * b, 0);
                      // Storing the sum makes the kernel's results count as used.
                      w.out[0] = static_cast<uint8_t>(sum);
                    }},
                   {"zigzag_refine_masks",
                    [](const K& k, workload_data& w) {
                      // Has no starting value: the kernel must fill both words for each block
                      // before they enter the sum.
                      uint64_t masks[2], sum = 0;
                      for (uint32_t b = 0; b < kBlocks; ++b) {
                        k.zigzag_refine_masks(w.blocks.data() + 64 * b, 1, masks);
                        sum += masks[0] ^ masks[1];
                      }
                      w.out[0] = static_cast<uint8_t>(sum);
                    }}},
                  d, runs, filter);
}

void pixel_pack_cases(workload_data& d, int runs, const char* filter) {
  using K = pixel_pack_kernels;
  auto row = [](pack_row_fn K::*slot) {
    return [slot](const K& k, workload_data& w) { (k.*slot)(w.row(0), w.out.data(), kWidth); };
  };
  bench_family<K>("pixel_pack", init_pixel_pack_kernels,
                  {{"bgrx_to_rgb", row(&K::bgrx_to_rgb)},
                   {"bgrx_to_bgr", row(&K::bgrx_to_bgr)},
                   {"rgb_to_bgrx", row(&K::rgb_to_bgrx)},
                   {"bgr_to_bgrx", row(&K::bgr_to_bgrx)},
                   {"bgra_to_bgrx", row(&K::bgra_to_bgrx)},
                   {"cmyk_to_bgrx", row(&K::cmyk_to_bgrx)}},
                  d, runs, filter);
}

}  // namespace

int run_kernel_cases(int argc, char** argv) {
  // atoi gives 0 for text that is no number, which becomes 1 run. The filter is read only from the
  // second argument, so a lone word in first place filters nothing and each case is timed with a
  // single run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const char* filter = argc > 2 ? argv[2] : nullptr;
  std::printf("per call: portable time; per level that replaced the slot, portable / level\n");
  workload_data data;
  idct_cases(data, runs, filter);
  color_decode_cases(data, runs, filter);
  upsample_cases(data, runs, filter);
  fdct_cases(data, runs, filter);
  color_encode_cases(data, runs, filter);
  downsample_cases(data, runs, filter);
  entropy_prep_cases(data, runs, filter);
  pixel_pack_cases(data, runs, filter);
  return 0;
}
