// The rate-distortion quantizer: each block's decision is the cheapest in
// error plus lambda times bits among the values it may pick, and whole files
// written at every effort decode alike in stb_image and our decoder with the
// size, sampling and markers of the standard encoder's file (the tables and,
// for a generated progressive script, the scans are the effort's to choose),
// smaller than the standard encoder's at equal quality.
#include "encode/rd_quantizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "encode/rd_internal.h"
#include "frame/utils.h"
#include "support/encode_harness.h"
#include "support/segment_edit.h"
#include "support/test_errors.h"

namespace {

using namespace tessera_test;

// A code length for every AC symbol, as a table in use gives them.
std::vector<uint8_t> typical_ac_bits() {
  std::vector<uint8_t> bits(256);
  for (int s = 0; s < 256; s++) bits[size_t(s)] = uint8_t(2 + (s >> 4) + (s & 15) / 2);
  bits[0x00] = 4;   // end of block
  bits[0xF0] = 11;  // sixteen zeros
  return bits;
}

// The cost the quantizer minimizes, computed independently: squared error in
// steps, weighted, plus lambda times the bits of the sequential AC coding.
double block_cost(const coef_t* raw, const uint16_t* steps, const float* weights,
                  const std::vector<uint8_t>& bits, double lambda, const coef_t* q) {
  double error = 0, rate = 0;
  int run = 0, last = 0;
  for (int k = 1; k < BLOCK_AREA; k++) {
    const int n = tessera::natural_order[k];
    const double e = std::fabs(raw[n] / (8.0 * steps[n])) - std::abs(q[n]);
    error += weights[n] * e * e;
    if (q[n] == 0) {
      run++;
      continue;
    }
    for (; run > 15; run -= 16) rate += bits[0xF0];
    const int size = std::bit_width(unsigned(std::abs(q[n])));
    rate += bits[size_t(run << 4 | size)] + size;
    run = 0;
    last = k;
  }
  if (last < BLOCK_AREA - 1) rate += bits[0x00];
  return error + lambda * rate;
}

struct block_case {
  const char* name;
  int spread;  // magnitude of the raw coefficients before the fall-off
  int step;
};

// Random blocks whose coefficients fall off with frequency, like a photo's.
std::vector<coef_t> random_block(const block_case& c, uint32_t& state) {
  std::vector<coef_t> raw(BLOCK_AREA);
  for (int i = 0; i < BLOCK_AREA; i++) {
    state = state * 1103515245u + 12345u;
    const int r = int(state >> 16 & 0x7FFF) % (2 * c.spread + 1) - c.spread;
    raw[size_t(i)] = coef_t(r / (1 + (i / 8 + i % 8)));
  }
  return raw;
}

const block_case kBlocks[] = {
    {"coarse steps", 900, 40},
    {"fine steps", 900, 3},
    {"flat block", 20, 16},
    {"busy block", 6000, 10},
};

// Without a price for bits every value is a nearest one (either at a tie).
TEST(RdQuantizeBlock, NoPriceForBitsMeansNearestValues) {
  const std::vector<uint8_t> bits = typical_ac_bits();
  uint32_t state = 7;
  for (const block_case& c : kBlocks) {
    SCOPED_TRACE(c.name);
    std::vector<uint16_t> steps(BLOCK_AREA, uint16_t(c.step));
    std::vector<float> weights(BLOCK_AREA, 1.0F);
    for (int trial = 0; trial < 50; trial++) {
      const std::vector<coef_t> raw = random_block(c, state);
      coef_t q[BLOCK_AREA];
      tessera::rd_quantize_block(raw.data(), steps.data(), weights.data(), bits.data(), 0.0F, q);
      for (int i = 0; i < BLOCK_AREA; i++) {
        const double x = std::abs(raw[size_t(i)]) / (8.0 * c.step);
        ASSERT_LE(std::fabs(x - std::abs(q[i])), 0.5 + 1e-6) << "coefficient " << i;
        if (q[i] != 0) {
          EXPECT_EQ(q[i] < 0, raw[size_t(i)] < 0);
        }
      }
    }
  }
}

// Against the nearest values and random mixes of the candidates (nearest,
// one less, zero), the decision never costs more.
TEST(RdQuantizeBlock, NoCandidateMixCostsLess) {
  const std::vector<uint8_t> bits = typical_ac_bits();
  uint32_t state = 99;
  for (const block_case& c : kBlocks)
    for (float lambda : {0.05F, 0.2F, 1.0F}) {
      SCOPED_TRACE(testing::Message() << c.name << " lambda " << lambda);
      std::vector<uint16_t> steps(BLOCK_AREA);
      std::vector<float> weights(BLOCK_AREA);
      for (int i = 0; i < BLOCK_AREA; i++) {
        steps[size_t(i)] = uint16_t(c.step + i / 8 + i % 8);
        weights[size_t(i)] = 1.0F / float(1 + i % 3);
      }
      for (int trial = 0; trial < 40; trial++) {
        const std::vector<coef_t> raw = random_block(c, state);
        coef_t q[BLOCK_AREA];
        tessera::rd_quantize_block(raw.data(), steps.data(), weights.data(), bits.data(), lambda,
                                   q);
        const double chosen = block_cost(raw.data(), steps.data(), weights.data(), bits, lambda, q);
        for (int mix = 0; mix < 30; mix++) {
          coef_t other[BLOCK_AREA];
          other[0] = q[0];
          for (int i = 1; i < BLOCK_AREA; i++) {
            const int divisor = 8 * steps[size_t(i)];
            const int nearest = (std::abs(raw[size_t(i)]) + divisor / 2) / divisor;
            state = state * 1103515245u + 12345u;
            const int pick = mix == 0 ? 0 : int(state >> 16) % 3;
            const int v = pick == 0 ? nearest : pick == 1 ? std::max(nearest - 1, 0) : 0;
            other[i] = coef_t(raw[size_t(i)] < 0 ? -v : v);
          }
          ASSERT_LE(
              chosen,
              block_cost(raw.data(), steps.data(), weights.data(), bits, lambda, other) + 1e-3);
        }
      }
    }
}

// The cost the decision with a progressive script's rates minimizes,
// computed independently: per band, the zero runs from the band's start and
// its own code lengths on the values shifted by the point transform, a
// correction bit per refinement for each, the end-of-band run's share where
// the band ends early and the break where it codes anything; values the
// shift makes zero at a refinement symbol, their sign and corrections.
double banded_cost(const coef_t* raw, const uint16_t* steps, const float* weights,
                   const tessera::rd_scan_rates& scan, double lambda, const coef_t* q) {
  double error = 0, rate = 0;
  for (int b = 0; b < scan.band_count; b++) {
    const tessera::rd_band_rates& band = scan.bands[b];
    const int al = band.point_transform;
    int run = 0, last = band.ss - 1;
    for (int k = band.ss; k <= band.se; k++) {
      const int n = tessera::natural_order[k];
      const double e = std::fabs(raw[n] / (8.0 * steps[n])) - std::abs(q[n]);
      error += weights[n] * e * e;
      const int m = std::abs(q[n]) >> al;
      if (m == 0) {
        if (q[n] != 0)
          rate += double(scan.refinement_symbol_bits) +
                  double(std::bit_width(unsigned(std::abs(q[n]))));
        run++;
        continue;
      }
      if (last == band.ss - 1) rate += band.break_bits;
      for (; run > 15; run -= 16) rate += band.rates.bits[0xF0];
      const int size = std::bit_width(unsigned(m));
      rate += double(band.rates.bits[size_t(run << 4 | size)]) + size + al;
      run = 0;
      last = k;
    }
    if (last < band.se) rate += band.end_bits;
  }
  return error + lambda * rate;
}

// With the rates of a script's bands (one band, or a split, at point
// transforms 0 to 2), neither another candidate (nearest, one less, zero)
// for one value nor a random mix of them costs less than the decision.
TEST(RdQuantizeBlock, InBandsNoCandidateMixCostsLess) {
  const std::vector<uint8_t> bits = typical_ac_bits();
  struct bands_case {
    int split;  // last coefficient of the low band, 63 for one band
    int al;
  };
  const bands_case cases[] = {{63, 0}, {5, 0}, {2, 1}, {9, 2}};
  uint32_t state = 3;
  for (const bands_case& bc : cases)
    for (const block_case& c : kBlocks) {
      SCOPED_TRACE(testing::Message() << c.name << " split " << bc.split << " al " << bc.al);
      tessera::rd_scan_rates scan{};
      scan.refinement_symbol_bits = 3.5F;
      scan.band_count = bc.split < 63 ? 2 : 1;
      for (int b = 0; b < scan.band_count; b++) {
        tessera::rd_band_rates& band = scan.bands[b];
        band.ss = b == 0 ? 1 : bc.split + 1;
        band.se = b == 0 ? bc.split : 63;
        band.point_transform = bc.al;
        band.end_bits = b == 0 ? 4.0F : 0.2F;
        band.break_bits = b == 0 ? 0.3F : 6.0F;
        std::vector<uint8_t> own = bits;
        for (int s = 1; s < 256; s++) own[size_t(s)] = uint8_t(own[size_t(s)] + b);
        tessera::make_rates(own.data(), &band.rates);
      }
      std::vector<uint16_t> steps(BLOCK_AREA, uint16_t(c.step));
      std::vector<float> weights(BLOCK_AREA, 1.0F);
      for (int trial = 0; trial < 30; trial++) {
        const std::vector<coef_t> raw = random_block(c, state);
        coef_t q[BLOCK_AREA];
        tessera::rd_quantize_block_in_bands(raw.data(), steps.data(), weights.data(), scan, 0.1F,
                                            q);
        const double chosen = banded_cost(raw.data(), steps.data(), weights.data(), scan, 0.1, q);
        // No change of one value, nor of the mixes, does better.
        for (int i = 1; i < BLOCK_AREA; i++) {
          const int divisor = 8 * c.step;
          const int nearest = (std::abs(raw[size_t(i)]) + divisor / 2) / divisor;
          for (int v : {nearest, nearest - 1, 0}) {
            if (v < 0) continue;
            coef_t other[BLOCK_AREA];
            std::copy(q, q + BLOCK_AREA, other);
            other[i] = coef_t(raw[size_t(i)] < 0 ? -v : v);
            ASSERT_LE(
                chosen,
                banded_cost(raw.data(), steps.data(), weights.data(), scan, 0.1, other) + 1e-3)
                << "coefficient " << i << " at " << v;
          }
        }
        for (int mix = 0; mix < 30; mix++) {
          coef_t other[BLOCK_AREA];
          other[0] = q[0];
          for (int i = 1; i < BLOCK_AREA; i++) {
            const int divisor = 8 * c.step;
            const int nearest = (std::abs(raw[size_t(i)]) + divisor / 2) / divisor;
            state = state * 1103515245u + 12345u;
            const int pick = mix == 0 ? 0 : int(state >> 16) % 3;
            const int v = pick == 0 ? nearest : pick == 1 ? std::max(nearest - 1, 0) : 0;
            other[i] = coef_t(raw[size_t(i)] < 0 ? -v : v);
          }
          ASSERT_LE(chosen,
                    banded_cost(raw.data(), steps.data(), weights.data(), scan, 0.1, other) + 1e-3);
        }
      }
    }
}

// A value at the high band's first coefficient is coded with a zero run
// from the band's start, cheaply; it stays when coding anything in that
// band costs nothing more, and gives way when it breaks a costly run of
// blocks that end early.
TEST(RdQuantizeBlock, InBandsRunsStartAtTheBandAndBreakingARunCosts) {
  const std::vector<uint8_t> bits = typical_ac_bits();
  std::vector<uint16_t> steps(BLOCK_AREA, 10);
  std::vector<float> weights(BLOCK_AREA, 1.0F);
  std::vector<coef_t> raw(BLOCK_AREA, 0);
  for (int k = 0; k <= 9; k++) raw[size_t(tessera::natural_order[k])] = 400;  // 5 steps
  const int first_high = tessera::natural_order[10];
  raw[size_t(first_high)] = 72;  // 0.9 step
  for (float breaking : {0.0F, 6.0F}) {
    SCOPED_TRACE(testing::Message() << "break " << breaking);
    tessera::rd_scan_rates scan{};
    scan.refinement_symbol_bits = 3.5F;
    scan.band_count = 2;
    for (int b = 0; b < 2; b++) {
      tessera::rd_band_rates& band = scan.bands[b];
      band.ss = b == 0 ? 1 : 10;
      band.se = b == 0 ? 9 : 63;
      band.end_bits = 0.2F;
      band.break_bits = b == 0 ? 0.0F : breaking;
      tessera::make_rates(bits.data(), &band.rates);
    }
    coef_t q[BLOCK_AREA];
    tessera::rd_quantize_block_in_bands(raw.data(), steps.data(), weights.data(), scan, 0.1F, q);
    EXPECT_EQ(q[tessera::natural_order[9]], 5);
    EXPECT_EQ(q[first_high], breaking > 0 ? 0 : 1);
  }
}

TEST(RdQuantizeBlock, LoneTrailingValueGivesWayToEndOfBlock) {
  const std::vector<uint8_t> bits = typical_ac_bits();
  std::vector<uint16_t> steps(BLOCK_AREA, 10);
  std::vector<float> weights(BLOCK_AREA, 1.0F);
  std::vector<coef_t> raw(BLOCK_AREA, 0);
  raw[0] = 800;
  raw[1] = 400;  // 5 steps: kept
  raw[63] = 60;  // 0.75 step, after a long run of zeros
  coef_t q[BLOCK_AREA];
  tessera::rd_quantize_block(raw.data(), steps.data(), weights.data(), bits.data(), 0.1F, q);
  EXPECT_EQ(q[0], 10);
  EXPECT_EQ(q[1], 5);
  EXPECT_EQ(q[63], 0);
}

// The DC decision's cost, computed independently: squared error in steps
// over each block's lambda, plus the bits of each difference from the block
// before (from zero where a restart interval starts), at the point
// transform.
double dc_sequence_cost(const std::vector<coef_t>& raw, const std::vector<float>& lambdas,
                        uint32_t interval, int step, const uint8_t* bits, int al,
                        const coef_t* values) {
  double cost = 0;
  int previous = 0;
  for (size_t i = 0; i < raw.size(); i++) {
    if (i == 0 || (interval > 0 && i % interval == 0)) previous = 0;
    const double e = raw[i] / (8.0 * step) - values[i];
    const int shifted = values[i] >> al;
    const int size = std::bit_width(unsigned(std::abs(shifted - previous)));
    cost += e * e / lambdas[i] + bits[size] + size;
    previous = shifted;
  }
  return cost;
}

// Along a sequence of blocks, with and without restarts and at a point
// transform, no choice among each block's two nearest values costs less
// than the decision (every choice tried), and each value is one of them.
TEST(RdDcTrellis, NoSequenceCostsLess) {
  struct dc_case {
    uint32_t interval;
    int al;
  };
  const dc_case cases[] = {{0, 0}, {4, 0}, {3, 1}, {1, 0}};
  const uint8_t bits[16] = {2, 3, 3, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const int step = 6;
  const uint32_t count = 12;
  uint32_t state = 5;
  for (const dc_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "interval " << c.interval << " al " << c.al);
    for (int trial = 0; trial < 30; trial++) {
      // A slow drift around a level, each block up to two steps off it.
      std::vector<coef_t> raw(count);
      std::vector<float> lambdas(count);
      int level = 8 * step * 20;
      for (uint32_t i = 0; i < count; i++) {
        state = state * 1103515245u + 12345u;
        level += int(state >> 16 & 0xFF) % (8 * step) - 4 * step;
        raw[i] = coef_t(level + int(state >> 24) % (16 * step) - 8 * step);
        lambdas[i] = 0.05F + 0.05F * float(state >> 28);
      }
      std::vector<int16_t> lower(count);
      std::vector<uint8_t> choice(count);
      std::vector<coef_t> decided(count);
      tessera::rd_decide_dc_sequence(raw.data(), lambdas.data(), count, c.interval, uint16_t(step),
                                     bits, c.al, lower.data(), choice.data(), decided.data());
      std::vector<coef_t> floors(count);
      for (uint32_t i = 0; i < count; i++) {
        floors[i] = coef_t(std::floor(raw[i] / (8.0 * step)));
        ASSERT_GE(decided[i], floors[i]) << "block " << i;
        ASSERT_LE(decided[i], floors[i] + 1) << "block " << i;
      }
      const double chosen =
          dc_sequence_cost(raw, lambdas, c.interval, step, bits, c.al, decided.data());
      std::vector<coef_t> other(count);
      for (uint32_t mask = 0; mask < (1u << count); mask++) {
        for (uint32_t i = 0; i < count; i++) other[i] = coef_t(floors[i] + (mask >> i & 1));
        ASSERT_LE(
            chosen,
            dc_sequence_cost(raw, lambdas, c.interval, step, bits, c.al, other.data()) + 1e-3);
      }
    }
  }
}

encode_options options_for(const sampling& s, bool progressive, int effort) {
  encode_options o = options_for_sampling(s);
  o.quality = 80;
  o.optimize = true;
  o.progressive = progressive;
  o.effort = effort;
  o.after_start = [](jpeg_compressor* obj) {
    const uint8_t note[] = "kept as written";
    jpeg_write_marker(obj, 0xFE, note, sizeof note);
    const std::vector<uint8_t> profile = sample_profile(300);
    tessera_write_icc_profile(obj, profile.data(), profile.size());
  };
  return o;
}

// Every segment but the Huffman tables, of the quantization tables only
// their slots and precision, and for sequential files the number of scans.
std::vector<std::vector<uint8_t>> frame_and_markers(const std::vector<uint8_t>& jpeg,
                                                    bool progressive) {
  std::vector<std::vector<uint8_t>> out;
  const split_jpeg parts = split_segments(jpeg);
  for (const jpeg_segment& s : parts.segments) {
    if (s.marker == 0xC4) continue;
    out.push_back({s.marker});
    if (s.marker == 0xDB) {
      for (size_t i = 0; i < s.payload.size(); i += 1 + (s.payload[i] >> 4 ? 128 : 64))
        out.back().push_back(s.payload[i]);
      continue;
    }
    out.back().insert(out.back().end(), s.payload.begin(), s.payload.end());
  }
  if (!progressive) {
    int scans = 0;
    for (size_t i = 0; i + 1 < parts.rest.size(); i++)
      if (parts.rest[i] == 0xFF && parts.rest[i + 1] == 0xDA) scans++;
    out.push_back({uint8_t(scans)});
  }
  return out;
}

// stb_image and our decoder read the file to the same pixels, within the
// two IDCTs' rounding (more where 4:4:0 chroma is upsampled differently).
void expect_decoders_agree(const std::vector<uint8_t>& jpeg, const sampling& s) {
  const plain_image theirs = stb_decode(jpeg, s.gray ? 1 : 3);
  oracle_decode_options d;
  d.out_space = s.gray ? CS_GRAY : CS_RGB;
  const plain_image ours = decode_with_tessera(jpeg, d).image;
  ASSERT_EQ(ours.pixels.size(), theirs.pixels.size());
  EXPECT_GE(psnr(ours.pixels.data(), theirs.pixels.data(), ours.pixels.size()),
            std::string(s.name) == "440" ? 32.0 : 40.0);
}

// Every effort, sampling and mode: stb_image and our decoder read the file
// to the same pixels, within 2 dB of the standard file's PSNR against the
// source, with the standard encoder's frame and markers (and for sequential
// files its one scan).
TEST(RdEffort, FilesDecodeEverywhereAndKeepTheFrame) {
  for (const sampling& s : kSamplings)
    for (bool progressive : {false, true}) {
      const pixel_image img = s.gray ? synthetic_gray(61, 37, 5) : synthetic_bgrx(61, 37, 5);
      const std::vector<uint8_t> standard = compress_image(img, options_for(s, progressive, 0));
      const std::vector<uint8_t> source = s.gray ? img.pixels : bgrx_to_rgb(img);
      const auto source_psnr = [&source](const plain_image& d) {
        return psnr(d.pixels.data(), source.data(), source.size());
      };
      const double standard_psnr = source_psnr(stb_decode(standard, s.gray ? 1 : 3));
      for (int effort = 1; effort <= TESSERA_MAX_EFFORT; effort++) {
        SCOPED_TRACE(testing::Message() << s.name << (progressive ? " progressive" : " sequential")
                                        << " effort " << effort);
        const std::vector<uint8_t> jpeg = compress_image(img, options_for(s, progressive, effort));
        EXPECT_EQ(frame_and_markers(jpeg, progressive), frame_and_markers(standard, progressive));
        const plain_image theirs = stb_decode(jpeg, s.gray ? 1 : 3);
        ASSERT_EQ(theirs.width, img.width);
        ASSERT_EQ(theirs.height, img.height);
        // The quality keeps its meaning; both decoders agree.
        EXPECT_GE(source_psnr(theirs), standard_psnr - 2.0);
        expect_decoders_agree(jpeg, s);
      }
    }
}

// Effort 0 set by hand is the encoder that never heard of effort, in every
// mode; tuning alone changes nothing at effort 0.
TEST(RdEffort, LevelZeroIsTheStandardEncoder) {
  const pixel_image img = synthetic_bgrx(45, 29, 3);
  for (bool optimize : {false, true})
    for (bool progressive : {false, true}) {
      encode_options o;
      o.optimize = optimize;
      o.progressive = progressive;
      const std::vector<uint8_t> plain = compress_image(img, o);
      o.effort = 0;
      o.tune = TESSERA_TUNE_PSNR;
      EXPECT_EQ(compress_image(img, o), plain);
    }
}

// Tuning for PSNR weighs every coefficient alike: a different decision, a
// file that still decodes near the source.
TEST(RdEffort, TuningChangesTheDecisionsOnly) {
  const pixel_image img = synthetic_bgrx(64, 48, 9);
  encode_options o;
  o.effort = 2;
  o.tune = TESSERA_TUNE_SSIM;
  const std::vector<uint8_t> ssim = compress_image(img, o);
  o.tune = TESSERA_TUNE_PSNR;
  const std::vector<uint8_t> mse = compress_image(img, o);
  EXPECT_NE(ssim, mse);
  const std::vector<uint8_t> rgb = bgrx_to_rgb(img);
  for (const auto* jpeg : {&ssim, &mse}) {
    const plain_image d = stb_decode(*jpeg, 3);
    ASSERT_EQ(d.pixels.size(), rgb.size());
    EXPECT_GE(psnr(d.pixels.data(), rgb.data(), rgb.size()), 25.0);
  }
}

TEST(RdEffort, OutOfRangeSettingsAreRefused) {
  struct {
    const char* name;
    int effort, tune, code;
  } cases[] = {
      {"effort -1", -1, TESSERA_TUNE_SSIM, 140},
      {"effort above the highest", TESSERA_MAX_EFFORT + 1, TESSERA_TUNE_SSIM, 140},
      {"unknown tune", 1, 7, 141},
  };
  const pixel_image img = synthetic_bgrx(8, 8, 1);
  // A table slot out of range is refused before any block is decided.
  try {
    encode_options o;
    o.effort = 1;
    o.progressive = true;
    o.before_start = [](jpeg_compressor* obj) { obj->components[2].ac_slot = 7; };
    compress_image(img, o);
    ADD_FAILURE() << "a bad AC table slot was accepted";
  } catch (const jpeg_error& e) {
    EXPECT_EQ(e.code, 50);  // "Huffman table 0x%02x was not defined"
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    encode_options o;
    o.effort = c.effort;
    o.tune = c.tune;
    try {
      compress_image(img, o);
      ADD_FAILURE() << "accepted";
    } catch (const jpeg_error& e) {
      EXPECT_EQ(e.code, c.code);
    }
  }
}

}  // namespace

namespace {

// The named table sets: "standard" is what jpeg_set_quality scales, the
// perceptual set differs in luminance only, unknown names and slots give
// nothing.
TEST(RdQuantTables, NamedSets) {
  jpeg_compressor obj{};
  test_error_handler handler;
  obj.error_handler = handler.get();
  jpeg_create_compress(&obj);
  obj.input_channels = 3;
  obj.input_color_space = CS_RGB;
  jpeg_set_defaults(&obj);
  jpeg_set_quality(&obj, 50, 1);
  for (int slot = 0; slot < 2; slot++) {
    const uint32_t* standard = tessera_quant_table("standard", slot);
    const uint32_t* perceptual = tessera_quant_table("perceptual", slot);
    ASSERT_NE(standard, nullptr);
    ASSERT_NE(perceptual, nullptr);
    int differ = 0;
    for (int i = 0; i < BLOCK_AREA; i++) {
      EXPECT_EQ(standard[i], obj.quant_tables[slot]->values[i]) << slot << " " << i;
      EXPECT_GE(perceptual[i], 1u);
      differ += standard[i] != perceptual[i];
    }
    EXPECT_EQ(differ > 0, slot == 0);
  }
  EXPECT_EQ(tessera_quant_table("standard", 3), tessera_quant_table("standard", 1));
  EXPECT_EQ(tessera_quant_table("jnd", 0), nullptr);
  EXPECT_EQ(tessera_quant_table(nullptr, 0), nullptr);
  EXPECT_EQ(tessera_quant_table("standard", QUANT_SLOTS), nullptr);
  EXPECT_EQ(tessera_quant_table("standard", -1), nullptr);
  jpeg_destroy_compress(&obj);
}

}  // namespace

namespace {

// iMCU rows transformed on several threads decide the same values: the
// file is the one of a single thread at every effort, in both modes.
TEST(RdEffort, SameBytesOnAnyNumberOfThreads) {
  const pixel_image img = synthetic_bgrx(203, 157, 4);
  for (bool progressive : {false, true})
    for (int effort = 1; effort <= TESSERA_MAX_EFFORT; effort++) {
      SCOPED_TRACE(testing::Message() << "effort " << effort << " progressive " << progressive);
      encode_options o;
      o.progressive = progressive;
      o.effort = effort;
      const std::vector<uint8_t> one = compress_image(img, o);
      o.threads = 4;
      EXPECT_EQ(compress_image(img, o), one);
    }
}

// Where the DC values are decided along the blocks (effort 3), restart
// intervals in blocks and in rows and the blocks that pad MCUs keep every
// file what the decoders read alike, at the standard file's quality.
TEST(RdEffort, DcAcrossBlocksWithRestarts) {
  for (const char* name : {"gray", "420", "411"}) {
    const sampling& s =
        *std::find_if(std::begin(kSamplings), std::end(kSamplings),
                      [name](const sampling& k) { return k.name == std::string(name); });
    const pixel_image img = s.gray ? synthetic_gray(77, 45, 6) : synthetic_bgrx(77, 45, 6);
    const std::vector<uint8_t> source = s.gray ? img.pixels : bgrx_to_rgb(img);
    for (bool progressive : {false, true})
      for (int restart : {0, 3, -1}) {
        SCOPED_TRACE(testing::Message() << name << (progressive ? " progressive" : " sequential")
                                        << " restart " << restart);
        encode_options o = options_for(s, progressive, 0);
        if (restart > 0) o.restart_interval = uint32_t(restart);
        if (restart < 0) o.restart_rows = 1;
        const plain_image standard = stb_decode(compress_image(img, o), s.gray ? 1 : 3);
        o.effort = 3;
        const std::vector<uint8_t> jpeg = compress_image(img, o);
        const plain_image theirs = stb_decode(jpeg, s.gray ? 1 : 3);
        ASSERT_EQ(theirs.pixels.size(), source.size());
        EXPECT_GE(psnr(theirs.pixels.data(), source.data(), source.size()),
                  psnr(standard.pixels.data(), source.data(), source.size()) - 2.0);
        expect_decoders_agree(jpeg, s);
      }
  }
}

}  // namespace

namespace {

// A corpus photo's centre, halved (so that it does not requantize to its
// own file's values).
pixel_image photo_fixture() {
  const std::vector<uint8_t> file = read_corpus_file("photo/evening-2560x1600-420.jpg");
  const plain_image full = decode_with_tessera(file).image;
  const uint32_t size = 192, left = full.width / 2 - size, top = full.height / 2 - size;
  plain_image half;
  half.width = half.height = size;
  half.channels = 3;
  half.pixels.resize(size_t(size) * size * 3);
  for (uint32_t y = 0; y < size; y++)
    for (uint32_t x = 0; x < size; x++)
      for (int c = 0; c < 3; c++) {
        const int sum = full.at(left + 2 * x, top + 2 * y, c) +
                        full.at(left + 2 * x + 1, top + 2 * y, c) +
                        full.at(left + 2 * x, top + 2 * y + 1, c) +
                        full.at(left + 2 * x + 1, top + 2 * y + 1, c);
        half.pixels[(size_t(y) * size + x) * 3 + size_t(c)] = uint8_t((sum + 2) / 4);
      }
  return rgb_to_bgrx(half);
}

// At every effort, in both modes, the file is smaller than every standard
// file of at least its quality (PSNR against the source, the standard files
// at qualities from 60 up): smaller at equal quality, not only at an equal
// quality number.
TEST(RdEffort, SmallerAtEqualQuality) {
  const pixel_image img = photo_fixture();
  const std::vector<uint8_t> rgb = bgrx_to_rgb(img);
  const auto quality_of = [&rgb](const std::vector<uint8_t>& jpeg) {
    const plain_image d = stb_decode(jpeg, 3);
    return psnr(d.pixels.data(), rgb.data(), rgb.size());
  };
  for (bool progressive : {false, true}) {
    std::vector<std::pair<double, size_t>> standard;  // PSNR, bytes
    for (int q = 60; q <= 98; q += 2) {
      encode_options o;
      o.quality = q;
      o.optimize = true;
      o.progressive = progressive;
      const std::vector<uint8_t> jpeg = compress_image(img, o);
      standard.emplace_back(quality_of(jpeg), jpeg.size());
    }
    for (int effort = 1; effort <= TESSERA_MAX_EFFORT; effort++) {
      SCOPED_TRACE(testing::Message() << "effort " << effort << " progressive " << progressive);
      encode_options o;
      o.quality = 75;
      o.optimize = true;
      o.progressive = progressive;
      o.effort = effort;
      const std::vector<uint8_t> jpeg = compress_image(img, o);
      const double quality = quality_of(jpeg);
      size_t smallest_as_good = SIZE_MAX;
      for (const auto& [p, bytes] : standard)
        if (p >= quality) smallest_as_good = std::min(smallest_as_good, bytes);
      ASSERT_NE(smallest_as_good, SIZE_MAX) << "no standard file reaches " << quality << " dB";
      EXPECT_LT(double(jpeg.size()), 0.97 * double(smallest_as_good)) << quality << " dB";
    }
  }
}

}  // namespace

namespace {

struct scan_header {
  std::vector<int> components;  // their ids
  int ss, se, ah, al;
};

// The scan headers of a file in order (0xFF 0xDA appears in coded data
// only as the marker: coded 0xFF bytes are followed by 0).
std::vector<scan_header> scan_headers(const std::vector<uint8_t>& jpeg) {
  std::vector<scan_header> out;
  for (size_t i = 0; i + 4 < jpeg.size(); i++) {
    if (jpeg[i] != 0xFF || jpeg[i + 1] != 0xDA) continue;
    const uint8_t* p = &jpeg[i + 4];
    scan_header h;
    for (int c = 0; c < p[0]; c++) h.components.push_back(p[1 + 2 * c]);
    const uint8_t* q = p + 1 + 2 * p[0];
    h.ss = q[0];
    h.se = q[1];
    h.ah = q[2] >> 4;
    h.al = q[2] & 15;
    out.push_back(h);
  }
  return out;
}

// The script the search writes, for every sampling, on a photo and on a flat
// image: DC and AC never share a scan, AC scans hold one component and come
// after its DC, every bit of every coefficient is coded once from the top
// down (a first scan, then refinements of one bit each), every coefficient
// reaches bit 0; stb_image and our decoder read the file alike. The photo's
// script is not the generated one.
TEST(RdScanSearch, ScriptsObeyTheScanRules) {
  const pixel_image color_photo = photo_fixture();
  pixel_image gray_photo{color_photo.width, color_photo.height, 1, {}};
  for (size_t i = 0; i < color_photo.pixels.size(); i += 4)
    gray_photo.pixels.push_back(uint8_t((color_photo.pixels[i] + 6 * color_photo.pixels[i + 1] +
                                         3 * color_photo.pixels[i + 2] + 5) /
                                        10));
  for (const sampling& s : kSamplings) {
    const pixel_image& photo = s.gray ? gray_photo : color_photo;
    const pixel_image flat = s.gray ? synthetic_gray(40, 24, 2) : synthetic_bgrx(40, 24, 2);
    for (const pixel_image* img : {&photo, &flat}) {
      SCOPED_TRACE(testing::Message() << s.name << (img == &flat ? " flat" : " photo"));
      encode_options o = options_for_sampling(s);
      o.progressive = true;
      o.quality = 85;
      const std::vector<scan_header> generated = [&] {
        return scan_headers(compress_image(*img, o));
      }();
      o.effort = TESSERA_MAX_EFFORT;
      const std::vector<uint8_t> jpeg = compress_image(*img, o);
      const std::vector<scan_header> scans = scan_headers(jpeg);
      std::map<int, std::vector<int>> last_bit;  // per component id, per coefficient
      for (const scan_header& h : scans) {
        ASSERT_LE(h.ss, h.se);
        ASSERT_LE(h.se, 63);
        if (h.ss == 0) {
          ASSERT_EQ(h.se, 0);
        } else {
          ASSERT_EQ(h.components.size(), 1u);
        }
        for (int id : h.components) {
          std::vector<int>& bits = last_bit.try_emplace(id, 64, -1).first->second;
          if (h.ss > 0) {
            ASSERT_GE(bits[0], 0) << "AC before DC";
          }
          for (int k = h.ss; k <= h.se; k++) {
            if (bits[size_t(k)] < 0) {
              ASSERT_EQ(h.ah, 0);
            } else {
              ASSERT_TRUE(h.ah == bits[size_t(k)] && h.al == h.ah - 1);
            }
            bits[size_t(k)] = h.al;
          }
        }
      }
      ASSERT_EQ(last_bit.size(), s.gray ? 1u : 3u);
      for (const auto& [id, bits] : last_bit)
        for (int k = 0; k < 64; k++)
          EXPECT_EQ(bits[size_t(k)], 0) << "component " << id << " coefficient " << k;
      if (img == &photo) {
        const auto same = [](const scan_header& a, const scan_header& b) {
          return a.components == b.components && a.ss == b.ss && a.se == b.se && a.ah == b.ah &&
                 a.al == b.al;
        };
        EXPECT_FALSE(
            std::equal(scans.begin(), scans.end(), generated.begin(), generated.end(), same));
      }
      expect_decoders_agree(jpeg, s);
    }
  }
}

}  // namespace
