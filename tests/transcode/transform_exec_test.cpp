// Lossless transforms end to end: each transform's decoded pixels against the
// same transform applied to the source's decoded pixels (whole-iMCU images,
// odd sizes with and without trimming), the edge rules of partial iMCUs at
// the coefficient level, inverse pairs, grayscale reduction, and stb_image
// as an independent reader of a transformed file.
#include "transcode/transform_exec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/decode_runner.h"
#include "support/encode_harness.h"
#include "support/memory_sink.h"
#include "support/memory_source.h"
#include "support/test_errors.h"
#include "support/transcode_harness.h"
#include "support/transform_oracle.h"
#include "tessera/tessera.h"

namespace {

using namespace tessera_test;

struct raster {
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 0;
  std::vector<uint8_t> pixels;
  const uint8_t* at(uint32_t x, uint32_t y) const {
    return pixels.data() + (static_cast<size_t>(y) * width + x) * static_cast<size_t>(channels);
  }
};

bool transposes(transform_kind op) { return tessera_test::transform_transposes(op); }

// Decodes in the file's own color space (YCbCr stays YCbCr), with the float
// inverse DCT and box upsampling: both commute exactly with mirroring, since
// negating coefficients negates every intermediate float value exactly and
// replicating chroma samples is symmetric.
raster decode_plain(const std::vector<uint8_t>& jpeg) {
  decode_request request;
  request.configure = [](jpeg_decompressor* d) {
    d->output_color_space = d->file_color_space;
    d->dct_method = DCT_FLOAT;
    d->fancy_upsampling = 0;
  };
  const decode_result result = decode_jpeg(jpeg, request);
  return raster{result.width, result.height, result.channels, result.pixels};
}

// The transform applied to the top-left `width` x `height` of `src`.
raster transform_pixels(const raster& src, transform_kind op, uint32_t width, uint32_t height) {
  raster out;
  out.channels = src.channels;
  out.width = transposes(op) ? height : width;
  out.height = transposes(op) ? width : height;
  out.pixels.resize(static_cast<size_t>(out.width) * out.height *
                    static_cast<size_t>(out.channels));
  for (uint32_t y = 0; y < out.height; y++) {
    for (uint32_t x = 0; x < out.width; x++) {
      const auto [sx, sy] = tessera_test::transform_source(op, width, height, x, y);
      std::copy_n(src.at(sx, sy), src.channels,
                  out.pixels.begin() + static_cast<long>((static_cast<size_t>(y) * out.width + x) *
                                                         static_cast<size_t>(out.channels)));
    }
  }
  return out;
}

struct difference {
  int max = 0;
  size_t count = 0;
};

difference compare(const raster& a, const raster& b) {
  difference d;
  for (size_t i = 0; i < a.pixels.size(); i++) {
    const int delta = std::abs(int(a.pixels[i]) - int(b.pixels[i]));
    d.max = std::max(d.max, delta);
    if (delta != 0) d.count++;
  }
  return d;
}

const transform_kind kAllTransforms[] = {
    TRANSFORM_MIRROR_H,  TRANSFORM_MIRROR_V,   TRANSFORM_TRANSPOSE, TRANSFORM_TRANSVERSE,
    TRANSFORM_ROTATE_90, TRANSFORM_ROTATE_180, TRANSFORM_ROTATE_270};

struct image_case {
  const char* name;
  bool gray;
  int h0, v0;
  uint32_t width, height;
};

std::vector<uint8_t> make_source(const image_case& c) {
  encode_options o;
  o.input_space = c.gray ? CS_GRAY : CS_RGB;
  o.file_space = c.gray ? CS_GRAY : CS_YCC;
  o.h0 = c.h0;
  o.v0 = c.v0;
  o.quality = 90;
  return compress_image(
      c.gray ? synthetic_gray(c.width, c.height, 5) : synthetic_bgrx(c.width, c.height, 5), o);
}

// Whole-iMCU images: every transform is the pixel transform. The mirrors
// and the 180-degree turn are exact. A transposed block is inverse
// transformed with its row and column passes exchanged relative to the
// source block, so a float sum could round to the other side of .5: those
// transforms may differ by 1 in rare samples (none on these images).
TEST(TransformPixels, WholeImcuImagesMatchPixelTransforms) {
  const image_case cases[] = {{"420", false, 2, 2, 64, 48},
                              {"422", false, 2, 1, 48, 40},
                              {"411", false, 4, 1, 64, 24},
                              {"gray", true, 1, 1, 40, 24}};
  for (const image_case& c : cases) {
    const std::vector<uint8_t> source = make_source(c);
    const raster original = decode_plain(source);
    for (transform_kind op : kAllTransforms) {
      SCOPED_TRACE(std::string(c.name) + " transform " + std::to_string(op));
      transcode_request request;
      request.operation = op;
      const raster result = decode_plain(transcode_jpeg(source, request));
      const raster expected = transform_pixels(original, op, original.width, original.height);
      ASSERT_EQ(result.width, expected.width);
      ASSERT_EQ(result.height, expected.height);
      const difference d = compare(result, expected);
      if (transposes(op)) {
        EXPECT_LE(d.max, 1);
        EXPECT_LE(d.count, result.pixels.size() / 200);
      } else {
        EXPECT_EQ(d.max, 0);
      }
    }
  }
}

// 100 x 76 in 4:2:0 (iMCUs of 16 x 16). With trim_edges every transform
// drops the partial iMCUs it would have to move and is then the pixel
// transform of the kept part; a transpose keeps everything.
TEST(TransformPixels, OddSizeWithTrimming) {
  const image_case c{"420 odd", false, 2, 2, 100, 76};
  const std::vector<uint8_t> source = make_source(c);
  const raster original = decode_plain(source);
  struct expected_size {
    transform_kind op;
    uint32_t width, height;
  };
  const expected_size sizes[] = {{TRANSFORM_MIRROR_H, 96, 76},   {TRANSFORM_MIRROR_V, 100, 64},
                                 {TRANSFORM_TRANSPOSE, 76, 100}, {TRANSFORM_TRANSVERSE, 64, 96},
                                 {TRANSFORM_ROTATE_90, 64, 100}, {TRANSFORM_ROTATE_180, 96, 64},
                                 {TRANSFORM_ROTATE_270, 76, 96}};
  for (const expected_size& s : sizes) {
    SCOPED_TRACE("transform " + std::to_string(s.op));
    transcode_request request;
    request.operation = s.op;
    request.trim_edges = true;
    const raster result = decode_plain(transcode_jpeg(source, request));
    ASSERT_EQ(result.width, s.width);
    ASSERT_EQ(result.height, s.height);
    const uint32_t kept_w = transposes(s.op) ? s.height : s.width;
    const uint32_t kept_h = transposes(s.op) ? s.width : s.height;
    const difference d = compare(result, transform_pixels(original, s.op, kept_w, kept_h));
    EXPECT_LE(d.max, transposes(s.op) ? 1 : 0);
    EXPECT_LE(d.count, result.pixels.size() / 200);
  }
}

// Without trimming a left-right mirror keeps the width: the whole iMCU
// columns are mirrored among themselves and the partial right column keeps
// its content and place. A transpose needs no trimming at all.
TEST(TransformPixels, OddSizeWithoutTrimming) {
  const image_case c{"420 odd", false, 2, 2, 100, 76};
  const std::vector<uint8_t> source = make_source(c);
  const raster original = decode_plain(source);

  transcode_request mirror;
  mirror.operation = TRANSFORM_MIRROR_H;
  const raster mirrored = decode_plain(transcode_jpeg(source, mirror));
  ASSERT_EQ(mirrored.width, 100u);
  ASSERT_EQ(mirrored.height, 76u);
  raster expected = original;
  for (uint32_t y = 0; y < 76; y++)
    for (uint32_t x = 0; x < 96; x++)
      std::copy_n(original.at(95 - x, y), 3,
                  expected.pixels.begin() + static_cast<long>((size_t{y} * 100 + x) * 3));
  EXPECT_EQ(compare(mirrored, expected).max, 0);

  transcode_request transpose;
  transpose.operation = TRANSFORM_TRANSPOSE;
  const raster transposed = decode_plain(transcode_jpeg(source, transpose));
  const difference d =
      compare(transposed, transform_pixels(original, TRANSFORM_TRANSPOSE, 100, 76));
  EXPECT_LE(d.max, 1);
  EXPECT_LE(d.count, transposed.pixels.size() / 200);
}

// ---- Coefficient level ----

// The rule for one destination block of an untrimmed transform, written
// from the edge table: which source block, and what is done to it.
struct expectation {
  uint32_t column, row;
  tessera::block_op op;
};

expectation expected_source(transform_kind kind, uint32_t x, uint32_t y, uint32_t W, uint32_t H) {
  using tessera::block_op;
  const bool in_x = x < W, in_y = y < H;
  switch (kind) {
    case TRANSFORM_MIRROR_H:
      return in_x ? expectation{W - 1 - x, y, block_op::mirror_x}
                  : expectation{x, y, block_op::copy};
    case TRANSFORM_MIRROR_V:
      return in_y ? expectation{x, H - 1 - y, block_op::mirror_y}
                  : expectation{x, y, block_op::copy};
    case TRANSFORM_TRANSPOSE:
      return {y, x, block_op::transpose};
    case TRANSFORM_TRANSVERSE:
      if (in_x && in_y) return {H - 1 - y, W - 1 - x, block_op::transpose_mirror_xy};
      if (in_y) return {H - 1 - y, x, block_op::transpose_mirror_y};
      if (in_x) return {y, W - 1 - x, block_op::transpose_mirror_x};
      return {y, x, block_op::transpose};
    case TRANSFORM_ROTATE_90:
      return in_x ? expectation{y, W - 1 - x, block_op::transpose_mirror_x}
                  : expectation{y, x, block_op::transpose};
    case TRANSFORM_ROTATE_180:
      if (in_x && in_y) return {W - 1 - x, H - 1 - y, block_op::mirror_xy};
      if (in_y) return {x, H - 1 - y, block_op::mirror_y};
      if (in_x) return {W - 1 - x, y, block_op::mirror_x};
      return {x, y, block_op::copy};
    case TRANSFORM_ROTATE_270:
      return in_y ? expectation{H - 1 - y, x, block_op::transpose_mirror_y}
                  : expectation{y, x, block_op::transpose};
    default:
      return {x, y, block_op::copy};
  }
}

// The block operation written out independently of the library's kernel.
void reference_op(tessera::block_op op, const int16_t* s, int16_t* d) {
  const int k = static_cast<int>(op);
  const bool transpose = k >= 4;
  const bool flip_x = (k & 3) == 1 || (k & 3) == 3;
  const bool flip_y = (k & 3) == 2 || (k & 3) == 3;
  for (int u = 0; u < 8; u++) {
    for (int v = 0; v < 8; v++) {
      int value = transpose ? s[v * 8 + u] : s[u * 8 + v];
      if ((flip_x && v % 2 == 1) != (flip_y && u % 2 == 1)) value = -value;
      d[u * 8 + v] = static_cast<int16_t>(value);
    }
  }
}

// Partial iMCUs without trimming, every transform, 4:2:0 and 4:2:2 at odd
// sizes: each destination block is the edge table's source block with the
// table's operation. (A 100-wide 4:2:0 image also stays 100 wide under a
// left-right mirror, with no workspace.)
TEST(TransformCoefficients, EdgeRulesWithoutTrimming) {
  const image_case cases[] = {{"420", false, 2, 2, 100, 76}, {"422", false, 2, 1, 41, 27}};
  for (const image_case& c : cases) {
    const std::vector<uint8_t> source = make_source(c);
    const coef_image src = read_coefficient_image(source);
    for (transform_kind op : kAllTransforms) {
      SCOPED_TRACE(std::string(c.name) + " transform " + std::to_string(op));
      transcode_request request;
      request.operation = op;
      const coef_image dst = read_coefficient_image(transcode_jpeg(source, request));
      ASSERT_EQ(dst.width, transposes(op) ? src.height : src.width);
      ASSERT_EQ(dst.height, transposes(op) ? src.width : src.height);
      int max_h = 1, max_v = 1;
      for (const auto& comp : dst.components) {
        max_h = std::max(max_h, comp.h);
        max_v = std::max(max_v, comp.v);
      }
      for (size_t ci = 0; ci < dst.components.size(); ci++) {
        const auto& d = dst.components[ci];
        const auto& s = src.components[ci];
        EXPECT_EQ(d.h, transposes(op) ? s.v : s.h);
        const uint32_t W =
            dst.width / (8u * static_cast<uint32_t>(max_h)) * static_cast<uint32_t>(d.h);
        const uint32_t H =
            dst.height / (8u * static_cast<uint32_t>(max_v)) * static_cast<uint32_t>(d.v);
        std::array<uint16_t, 64> quant = s.quant;
        if (transposes(op))
          for (int u = 0; u < 8; u++)
            for (int v = 0; v < 8; v++) quant[size_t(u * 8 + v)] = s.quant[size_t(v * 8 + u)];
        EXPECT_EQ(d.quant, quant);
        for (uint32_t y = 0; y < d.height_blocks; y++) {
          for (uint32_t x = 0; x < d.width_blocks; x++) {
            const expectation e = expected_source(op, x, y, W, H);
            ASSERT_LT(e.column, s.width_blocks);
            ASSERT_LT(e.row, s.height_blocks);
            int16_t want[64];
            reference_op(e.op, s.block(e.column, e.row), want);
            ASSERT_TRUE(std::equal(want, want + 64, d.block(x, y)))
                << "component " << ci << " block " << x << "," << y;
          }
        }
      }
    }
  }
}

// Inverse pairs give the source back exactly: mirror left-right twice
// (partial edges included), rotate 90 then 270 on whole iMCUs.
TEST(TransformCoefficients, InversePairsRestoreTheSource) {
  const std::vector<uint8_t> odd = make_source({"420", false, 2, 2, 100, 76});
  transcode_request mirror;
  mirror.operation = TRANSFORM_MIRROR_H;
  const std::vector<uint8_t> twice = transcode_jpeg(transcode_jpeg(odd, mirror), mirror);
  EXPECT_TRUE(read_coefficient_image(twice).components[0].coefs ==
              read_coefficient_image(odd).components[0].coefs);

  const std::vector<uint8_t> whole = make_source({"422", false, 2, 1, 64, 48});
  transcode_request r90, r270;
  r90.operation = TRANSFORM_ROTATE_90;
  r270.operation = TRANSFORM_ROTATE_270;
  const coef_image back = read_coefficient_image(transcode_jpeg(transcode_jpeg(whole, r90), r270));
  const coef_image original = read_coefficient_image(whole);
  ASSERT_EQ(back.components.size(), original.components.size());
  for (size_t c = 0; c < back.components.size(); c++) {
    EXPECT_TRUE(back.components[c].coefs == original.components[c].coefs) << c;
    EXPECT_EQ(back.components[c].quant, original.components[c].quant);
    EXPECT_EQ(back.components[c].h, original.components[c].h);
  }
}

// A progressive source (whose arrays the decoder fills scan by scan) and a
// progressive destination give the same transformed coefficients as the
// sequential path.
TEST(TransformCoefficients, ProgressiveSourceAndDestination) {
  const std::vector<uint8_t> sequential = make_source({"420", false, 2, 2, 100, 76});
  transcode_request to_progressive;
  to_progressive.configure_destination = [](jpeg_compressor* c) { jpeg_simple_progression(c); };
  const std::vector<uint8_t> progressive = transcode_jpeg(sequential, to_progressive);
  for (transform_kind op : {TRANSFORM_ROTATE_270, TRANSFORM_MIRROR_H, TRANSFORM_TRANSVERSE}) {
    SCOPED_TRACE(op);
    transcode_request plain, both;
    plain.operation = both.operation = op;
    both.configure_destination = to_progressive.configure_destination;
    const coef_image a = read_coefficient_image(transcode_jpeg(sequential, plain));
    const coef_image b = read_coefficient_image(transcode_jpeg(progressive, both));
    EXPECT_TRUE(b.progressive);
    ASSERT_EQ(a.components.size(), b.components.size());
    for (size_t c = 0; c < a.components.size(); c++)
      EXPECT_TRUE(a.components[c].coefs == b.components[c].coefs) << c;
  }
}

// W = 1 under a left-right mirror: the single block only has its odd
// columns negated. An image narrower than one iMCU (W = 0) is unchanged.
TEST(TransformCoefficients, NarrowImagesUnderMirror) {
  struct narrow {
    bool gray;
    uint32_t width;
    bool negated;
  };
  const narrow cases[] = {{true, 8, true}, {true, 13, true}, {false, 12, false}};
  for (const narrow& n : cases) {
    const std::vector<uint8_t> source =
        make_source({"narrow", n.gray, n.gray ? 1 : 2, n.gray ? 1 : 2, n.width, 16});
    transcode_request mirror;
    mirror.operation = TRANSFORM_MIRROR_H;
    const coef_image src = read_coefficient_image(source);
    const coef_image dst = read_coefficient_image(transcode_jpeg(source, mirror));
    const auto& s = src.components[0];
    const auto& d = dst.components[0];
    int16_t want[64];
    reference_op(n.negated ? tessera::block_op::mirror_x : tessera::block_op::copy, s.block(0, 0),
                 want);
    EXPECT_TRUE(std::equal(want, want + 64, d.block(0, 0))) << n.width;
    if (!n.negated) {
      EXPECT_TRUE(s.coefs == d.coefs);
    }
  }
}

// ---- Grayscale reduction ----

// A YCbCr source reduced to its luminance, with and without a transform:
// the result decodes to the source's Y plane (transformed).
TEST(TransformGrayscale, LuminanceOnly) {
  const image_case c{"420", false, 2, 2, 64, 48};
  const std::vector<uint8_t> source = make_source(c);
  const raster ycc = decode_plain(source);
  raster luma{ycc.width, ycc.height, 1, {}};
  for (size_t i = 0; i < ycc.pixels.size(); i += 3) luma.pixels.push_back(ycc.pixels[i]);
  for (transform_kind op : {TRANSFORM_NONE, TRANSFORM_ROTATE_90, TRANSFORM_MIRROR_H}) {
    SCOPED_TRACE(op);
    transcode_request request;
    request.operation = op;
    request.to_grayscale = true;
    const std::vector<uint8_t> result = transcode_jpeg(source, request);
    const coef_image coefs = read_coefficient_image(result);
    ASSERT_EQ(coefs.components.size(), 1u);
    EXPECT_EQ(coefs.space, CS_GRAY);
    EXPECT_EQ(coefs.components[0].h, 1);
    const raster gray = decode_plain(result);
    ASSERT_EQ(gray.channels, 1);
    const difference d = compare(gray, transform_pixels(luma, op, luma.width, luma.height));
    EXPECT_LE(d.max, transposes(op) ? 1 : 0);
    EXPECT_LE(d.count, gray.pixels.size() / 200);
  }
}

// ---- Independent reader ----

// stb_image reads a rotated 4:4:4 file as the rotated source image. stb's
// integer inverse DCT rounds after each pass, so a transposed block (whose
// passes run in the other order) may come out one level off in places: at
// most 1 in the luminance stb decodes alone, at most 3 in RGB, where a
// chroma sample's step of 1 becomes up to 2 through the 1.402 and 1.772
// conversion factors and adds to the luminance's. Without transposition the
// rounding is symmetric and the images agree exactly.
TEST(TransformStb, RotatedFileDecodesAsRotatedImage) {
  const std::vector<uint8_t> source = make_source({"444", false, 1, 1, 48, 32});
  for (transform_kind op : {TRANSFORM_ROTATE_90, TRANSFORM_ROTATE_180, TRANSFORM_TRANSVERSE}) {
    transcode_request request;
    request.operation = op;
    const std::vector<uint8_t> result = transcode_jpeg(source, request);
    for (int channels : {1, 3}) {
      SCOPED_TRACE("transform " + std::to_string(op) + " channels " + std::to_string(channels));
      const plain_image before = stb_decode_jpeg(source, channels);
      const plain_image after = stb_decode_jpeg(result, channels);
      ASSERT_FALSE(after.empty());
      const raster expected =
          transform_pixels(raster{before.width, before.height, channels, before.pixels}, op,
                           before.width, before.height);
      ASSERT_EQ(after.width, expected.width);
      ASSERT_EQ(after.height, expected.height);
      const difference d =
          compare(raster{after.width, after.height, channels, after.pixels}, expected);
      EXPECT_LE(d.max, !transposes(op) ? 0 : channels == 1 ? 1 : 3);
      EXPECT_LE(d.count, after.pixels.size() / 10);
    }
  }
}

}  // namespace
