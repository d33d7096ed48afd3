// Raw planes of 16-bit samples into the lossless encoder
// (tessera_write_raw_data16): components at their own sampling come back
// sample for sample through tessera_read_raw_data16 and as replicated
// full-size rows, Huffman- and arithmetic-coded (the flowchart decoder of
// the test support reads the latter too); the calls refuse what they
// cannot take.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "frame/errors.h"
#include "support/arith_reference.h"
#include "support/decode_harness.h"
#include "support/lossless_codec.h"
#include "support/memory_source.h"
#include "support/test_errors.h"

namespace {

using bytes = std::vector<uint8_t>;
using tessera::msg;
using tessera_test::test_compressor;

int code_of(msg m) { return static_cast<int>(m); }

// Horizontal and vertical sampling factors of one component, relative to the largest in the image.
struct factor {
  int h, v;
};

// Component planes at their own sampling, samples of `precision` bits.
struct planar_image {
  uint32_t width, height;
  int precision;
  std::vector<factor> factors;
  std::vector<uint32_t> widths, heights;
  // One vector per component, row after row with no padding, so row y starts at y * widths[i].
  std::vector<std::vector<uint16_t>> planes;
  int hmax = 1, vmax = 1;
};

// The largest factors are found in a loop of their own, because every plane's size depends on
// them. One generator runs through all planes, so the same seed gives the same image again.
planar_image make_planes(uint32_t width, uint32_t height, int precision,
                         const std::vector<factor>& factors, uint32_t seed) {
  planar_image im{width, height, precision, factors, {}, {}, {}};
  for (const factor f : factors) {
    im.hmax = std::max(im.hmax, f.h);
    im.vmax = std::max(im.vmax, f.v);
  }
  std::mt19937 rng(seed);
  const uint32_t max = (1u << precision) - 1;
  for (const factor f : factors) {
    // Rounds up, so a partly covered last sample still counts: width 7 with factor 1 of 2 gives (7
    // + 2 - 1) / 2 = 4 samples.
    const uint32_t w = (width * uint32_t(f.h) + uint32_t(im.hmax) - 1) / uint32_t(im.hmax);
    const uint32_t h = (height * uint32_t(f.v) + uint32_t(im.vmax) - 1) / uint32_t(im.vmax);
    im.widths.push_back(w);
    im.heights.push_back(h);
    std::vector<uint16_t> plane;
    // A slope with noise, scaled to the precision: at 12 bits the step is 4095 / 97 + 1 = 43.
    // Since max is all ones, the mask wraps larger values back into range, which also puts sharp
    // jumps into the plane.
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        plane.push_back(uint16_t((x * 37 + y * 91 + rng() % 29) * (max / 97 + 1) & max));
    im.planes.push_back(plane);
  }
  return im;
}

// The tests fill this by position: {4, 0, 2, true} is predictor 4, no dropped bits, restarts every
// 2 rows, arithmetic coding.
struct coding {
  int predictor;
  int point_transform;
  int restart_rows;
  bool arithmetic;
};

// Hands over one MCU row per call, that is vmax image lines, and relies on the call to advance
// next_row. Sampling and coding choices are all set before jpeg_start_compress.
bytes encode_planes(const planar_image& im, const coding& how) {
  const int n = int(im.factors.size());
  test_compressor c(im.width, im.height, n);
  c.obj.precision = im.precision;
  c.obj.restart_rows = how.restart_rows;
  tessera_enable_lossless(&c.obj, how.predictor, how.point_transform);
  c.obj.raw_input = 1;
  c.obj.use_arithmetic = how.arithmetic;
  for (int i = 0; i < n; ++i) {
    c.obj.components[i].h_factor = im.factors[size_t(i)].h;
    c.obj.components[i].v_factor = im.factors[size_t(i)].v;
  }
  jpeg_start_compress(&c.obj, 1);
  std::vector<std::vector<const uint16_t*>> rows(static_cast<size_t>(n));
  std::vector<const uint16_t* const*> planes(static_cast<size_t>(n));
  while (c.obj.next_row < im.height) {
    // next_row counts full-size image lines, not component rows, so dividing by vmax gives the MCU
    // row.
    const uint32_t mcu_row = c.obj.next_row / uint32_t(im.vmax);
    for (int i = 0; i < n; ++i) {
      rows[size_t(i)].clear();
      for (int r = 0; r < im.factors[size_t(i)].v; ++r) {
        // Rows below the component's last are not read: point them nowhere.
        const uint32_t y = mcu_row * uint32_t(im.factors[size_t(i)].v) + uint32_t(r);
        // With 25 luma rows and v = 2, MCU row 12 asks for rows 24 and 25; row 25 does not exist
        // and becomes null.
        rows[size_t(i)].push_back(y < im.heights[size_t(i)]
                                      ? im.planes[size_t(i)].data() + y * im.widths[size_t(i)]
                                      : nullptr);
      }
      // Taken again after the pushes, since growing the vector may have moved its storage.
      planes[size_t(i)] = rows[size_t(i)].data();
    }
    // Saved first because the call changes next_row. The last call may take fewer lines: 25 lines
    // with vmax 2 end with a call that returns 1.
    const uint32_t before = c.obj.next_row;
    EXPECT_EQ(tessera_write_raw_data16(&c.obj, planes.data(), uint32_t(im.vmax)),
              std::min(uint32_t(im.vmax), im.height - before));
  }
  jpeg_finish_compress(&c.obj);
  return c.sink.data;
}

// The planes as tessera_read_raw_data16 gives them.
std::vector<std::vector<uint16_t>> decode_planes(const bytes& data, const planar_image& im) {
  tessera_test::test_decoder dec;
  jpeg_decompressor& obj = *dec.get();
  tessera_test::memory_source source(data);
  source.attach(&obj);
  jpeg_read_header(&obj, 1);
  obj.raw_output = 1;
  jpeg_start_decompress(&obj);
  const size_t n = im.factors.size();
  std::vector<std::vector<uint16_t>> out(n);
  std::vector<std::vector<uint16_t>> buffers(n);
  std::vector<std::vector<uint16_t*>> rows(n);
  std::vector<uint16_t**> planes(n);
  for (size_t i = 0; i < n; ++i) {
    // The buffers below use the expected width as their row stride, so the decoder has to agree on
    // it.
    EXPECT_EQ(obj.components[i].sampled_width, im.widths[i]);
    // Room for one MCU row of this component. Each read overwrites it, so the rows are copied out
    // before the next call.
    buffers[i].resize(size_t(im.widths[i]) * size_t(im.factors[i].v));
    for (int r = 0; r < im.factors[i].v; ++r)
      rows[i].push_back(buffers[i].data() + size_t(r) * im.widths[i]);
    planes[i] = rows[i].data();
  }
  while (obj.output_row < obj.output_height) {
    const uint32_t mcu_row = obj.output_row / uint32_t(im.vmax);
    // Unlike the write call, the count is a full vmax even for a last MCU row that reaches below
    // the image.
    EXPECT_EQ(tessera_read_raw_data16(&obj, planes.data(), uint32_t(im.vmax)), uint32_t(im.vmax));
    // Drops the rows below the component's own height, so that the result compares equal to the
    // source planes.
    for (size_t i = 0; i < n; ++i)
      for (int r = 0; r < im.factors[i].v; ++r)
        if (mcu_row * uint32_t(im.factors[i].v) + uint32_t(r) < im.heights[i])
          out[i].insert(out[i].end(), rows[i][size_t(r)], rows[i][size_t(r)] + im.widths[i]);
  }
  jpeg_finish_decompress(&obj);
  EXPECT_TRUE(dec.errors.warnings.empty());
  return out;
}

// Works on its own copy, so the caller's planes stay whole. With 2 bits, 13 becomes 12; with 0
// bits nothing changes.
std::vector<std::vector<uint16_t>> without_low_bits(std::vector<std::vector<uint16_t>> planes,
                                                    int bits) {
  for (auto& p : planes)
    for (uint16_t& v : p) v = uint16_t(v >> bits << bits);
  return planes;
}

TEST(LosslessPlanes, SubsampledPlanesComeBackSampleForSample) {
  const std::vector<std::vector<factor>> samplings = {
      {{2, 2}, {1, 1}, {1, 1}},          // 4:2:0
      {{2, 1}, {1, 1}, {1, 1}, {2, 1}},  // 4:2:2 with a fourth component
      {{1, 2}, {1, 1}},                  // vertical only
      {{3, 1}, {1, 2}},                  // factors that do not divide each other
      {{2, 2}, {2, 2}, {2, 2}},          // 12 samples an MCU: a scan each
      {{1, 1}},
  };
  for (const auto& factors : samplings) {
    // The heights are 4, 10 and 25, so depending on the sampling the last MCU column or row is
    // only partly filled.
    for (const uint32_t size : {1u, 7u, 22u}) {
      const planar_image im = make_planes(size, size + 3, 12, factors, size);
      // Each entropy coder runs once with all bits kept and once with a point transform.
      for (const coding how : {coding{1, 0, 0, false}, coding{4, 0, 2, true},
                               coding{7, 2, 1, false}, coding{5, 3, 3, true}}) {
        const bytes data = encode_planes(im, how);
        const auto want = without_low_bits(im.planes, how.point_transform);
        EXPECT_EQ(decode_planes(data, im), want) << factors.size() << " components, " << size;
        if (how.arithmetic) {
          const auto ref = tessera_test::reference_lossless_arith_decode(data);
          // Stops the test on a mismatch, since the loop below indexes ref.planes by the expected
          // count.
          ASSERT_EQ(ref.planes.size(), factors.size());
          for (size_t i = 0; i < factors.size(); ++i)
            EXPECT_EQ(ref.planes[i].samples, want[i]) << "reference, component " << i;
        }
        // Full-size rows replicate each sample over the pixels it covers.
        const auto rows = tessera_test::decode_lossless(data).image;
        // Mismatches are counted and checked once, so a broken decoder does not report every
        // pixel.
        size_t wrong = 0;
        for (uint32_t y = 0; y < im.height; ++y)
          for (uint32_t x = 0; x < im.width; ++x)
            for (size_t i = 0; i < factors.size(); ++i) {
              // Rounding down maps a pixel to the sample covering it: with factor 1 of 2, pixels 4
              // and 5 both read sample 2.
              const uint32_t sx = x * uint32_t(factors[i].h) / uint32_t(im.hmax);
              const uint32_t sy = y * uint32_t(factors[i].v) / uint32_t(im.vmax);
              wrong += rows.at(x, y, int(i)) != want[i][sy * im.widths[i] + sx];
            }
        EXPECT_EQ(wrong, 0u);
      }
    }
  }
}

TEST(LosslessPlanes, CallsRefuseWhatTheyCannotTake) {
  const planar_image im = make_planes(8, 8, 10, {{2, 2}, {1, 1}, {1, 1}}, 3);
  // With raw set, component 0 is sampled 2x2, so an MCU row spans two image lines.
  auto started = [&](test_compressor& c, bool raw) {
    c.obj.precision = 10;
    tessera_enable_lossless(&c.obj, 1, 0);
    c.obj.raw_input = raw;
    if (raw) c.obj.components[0].h_factor = c.obj.components[0].v_factor = 2;
    jpeg_start_compress(&c.obj, 1);
  };
  // Exactly one MCU row: two luma rows of 8 samples and one row of each 4-sample-wide chroma
  // plane.
  const uint16_t* y_rows[2] = {im.planes[0].data(), im.planes[0].data() + 8};
  const uint16_t* cb_rows[1] = {im.planes[1].data()};
  const uint16_t* cr_rows[1] = {im.planes[2].data()};
  const uint16_t* const* planes[3] = {y_rows, cb_rows, cr_rows};
  {
    test_compressor c(8, 8, 3);
    started(c, true);
    // One line is offered where an MCU row needs two.
    EXPECT_JPEG_ERROR(tessera_write_raw_data16(&c.obj, planes, 1), code_of(msg::buffer_too_small));
  }
  {
    test_compressor c(8, 8, 3);
    started(c, true);
    uint8_t row[8] = {};
    uint8_t* rows8[2] = {row, row};
    uint8_t** planes8[3] = {rows8, rows8, rows8};
    // Each plane has only two row pointers although 16 lines are announced, so the refusal must
    // come before any row is read.
    EXPECT_JPEG_ERROR(jpeg_write_raw_data(&c.obj, planes8, 16), code_of(msg::lossless_unsupported));
  }
  {
    test_compressor c(8, 8, 3);
    started(c, true);
    std::vector<uint16_t> wide(im.planes[0]);
    // Ten bits end at 1023. Index 9 is the second sample of the second row, so checking the first
    // row alone would miss it.
    wide[9] = 1024;  // 11 bits
    const uint16_t* wide_rows[2] = {wide.data(), wide.data() + 8};
    const uint16_t* const* bad[3] = {wide_rows, cb_rows, cr_rows};
    EXPECT_JPEG_ERROR(tessera_write_raw_data16(&c.obj, bad, 2), code_of(msg::sample_too_wide));
  }
  {
    // Planes only with raw_input; 16-bit planes only for lossless.
    test_compressor c(8, 8, 3);
    started(c, false);
    EXPECT_JPEG_ERROR(tessera_write_raw_data16(&c.obj, planes, 2), code_of(msg::bad_state));
  }
  {
    test_compressor c(8, 8, 3);
    c.obj.raw_input = 1;
    jpeg_start_compress(&c.obj, 1);
    // Lossless mode was never enabled here, so this compressor takes 8-bit planes even though
    // raw_input is set.
    EXPECT_JPEG_ERROR(tessera_write_raw_data16(&c.obj, planes, 16), code_of(msg::rows8_needed));
  }
  {
    // Rows of pixels stay at full size.
    test_compressor c(8, 8, 3);
    c.obj.precision = 10;
    tessera_enable_lossless(&c.obj, 1, 0);
    c.obj.components[1].h_factor = 2;
    // Without raw_input the larger factor is already refused at the start, before any row is
    // written.
    EXPECT_JPEG_ERROR(jpeg_start_compress(&c.obj, 1), code_of(msg::bad_sampling));
  }
}

}  // namespace
